#include "devicefiles/ReportStylesheet.h"

#include "platform/AtomicFile.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStylesheetName = "table.css";

// The master's bytes, or nothing when it cannot be read. A stylesheet is small: it is read once
// and written to every target from memory.
std::optional<std::string> ReadMaster(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

bool IsDotName(const fs::path& folder) {
    const fs::path last = folder.filename();
    return last == "." || last == "..";
}

void SpreadInto(const fs::path& folder, bool isReportsRoot, std::span<const std::byte> master) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code statusError;
        const fs::file_status status = entry.symlink_status(statusError);
        if (statusError) {
            continue;
        }
        if (fs::is_directory(status)) {
            SpreadInto(entry.path(), false, master);
        } else if (!isReportsRoot && fs::is_regular_file(status) &&
                   entry.path().filename() == kStylesheetName) {
            // A failed copy leaves the old file whole; the walk goes on.
            (void)ReplaceFileAtomically(entry.path(), master);
        }
        // Links are not followed: they could lead off the card or round in a loop.
    }
}

void SpreadMaster(const fs::path& reportsRoot, const fs::path& folder, const std::string& master) {
    if (IsDotName(folder)) {
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) {
        return;
    }
    std::error_code sameError;
    const bool isReportsRoot = fs::equivalent(folder, reportsRoot, sameError) && !sameError;
    SpreadInto(folder, isReportsRoot, std::as_bytes(std::span(master)));
}

} // namespace

void SpreadStylesheet(const fs::path& reportsRoot, const fs::path& folder) {
    // Without a readable master every copy would fail: nothing to walk for.
    if (const std::optional<std::string> master = ReadMaster(reportsRoot / kStylesheetName)) {
        SpreadMaster(reportsRoot, folder, *master);
    }
}

void InstallReportStylesheet(const fs::path& cardRoot) {
    const fs::path reportsRoot = cardRoot / "Reports";
    const std::optional<std::string> master = ReadMaster(reportsRoot / kStylesheetName);
    if (master) {
        SpreadMaster(reportsRoot, reportsRoot, *master);
    }
    // The device application's report folder exists afterwards in any case; each level is tried
    // on its own and an existing one is fine.
    const fs::path appReports = cardRoot / "AppData" / "QVR" / "Reports";
    std::error_code ec;
    fs::create_directory(cardRoot / "AppData", ec);
    fs::create_directory(cardRoot / "AppData" / "QVR", ec);
    fs::create_directory(appReports, ec);
    if (master) {
        (void)ReplaceFileAtomically(appReports / kStylesheetName,
                                    std::as_bytes(std::span(*master)));
    }
}

} // namespace korvane
