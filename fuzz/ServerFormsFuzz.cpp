// The server's request forms, its name rules and the cookie header.

#include "server/RequestForms.h"
#include "server/SessionStore.h"

#include <cstdlib>
#include <filesystem>

using namespace korvane::server;
namespace fs = std::filesystem;

namespace {

// An accepted folder stays below the folder it is taken relative to.
void CheckStaysBelow(std::string_view folder) {
    // The joined path must equal the base or go on past it after a "/": "../1000" normalizes to
    // "/data/logs/1000", which shares the prefix but has '0' next, so it aborts, and an absolute
    // folder replaces the base and fails the prefix test.
    const fs::path base = "/data/logs/100";
    const fs::path joined = (base / fs::path(folder)).lexically_normal();
    const std::string text = joined.string();
    if (text.rfind(base.string(), 0) != 0 ||
        (text.size() > base.string().size() && text[base.string().size()] != '/')) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)ParseUpdateRequest(body);
    (void)ParseLoginRequest(body);
    (void)ParseGetRequest(body);
    if (const auto registration = ParseRegistration(body)) {
        for (const std::string& field : registration.value->fields) {
            if (field.size() > kMaxRegistrationValue) {
                std::abort();
            }
        }
    }
    if (const auto folder = ParseLogDirectory(body)) {
        // An empty folder skips the name check and joins to the base itself.
        if (!folder.value->empty() && !IsSafeFolderPath(*folder.value)) {
            std::abort();
        }
        CheckStaysBelow(*folder.value);
    }
    if (IsSafeFolderPath(body)) {
        CheckStaysBelow(body);
    }
    if (IsSafeFileName(body)) {
        // A name that passes the file-name rule must be one component that neither names nor
        // leaves the folder.
        if (body.find('/') != std::string_view::npos || body == "." || body == "..") {
            std::abort();
        }
        CheckStaysBelow(body);
    }
    // Plain names are held to 1 to 64 bytes with no leading dot.
    if (IsPlainName(body) && (body.empty() || body.size() > 64 || body.front() == '.')) {
        std::abort();
    }
    const std::string id = SessionIdFromCookies(body);
    // A session id taken from the header must appear in it verbatim.
    if (!id.empty() && body.find(id) == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
