#pragma once

// The request bodies of the updater's scripts, read as the updater writes them. The updater does
// not percent-encode its form values, so a password may hold "&" or "=" raw: the bodies are taken
// apart by the keys the updater puts in a known order, never by a generic form decoder. Each
// parser is pure; a refusal carries a short reason that is safe to send back (it never quotes a
// password).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::server {

// A parsed value, or the reason the body was refused.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;

    explicit operator bool() const { return value.has_value(); }
    static Parsed Fail(std::string reason) { return {std::nullopt, std::move(reason)}; }
};

// The optional parts between the password and the client version. The password is not encoded,
// so one that ends like them cannot be told apart from them: add-device refuses such passwords.
inline constexpr std::string_view kNotifyPart = "&notify=1";
inline constexpr std::string_view kBatchPart = "&batch=1";

// "serial=S&pwd=P[&notify=1][&batch=1]&clientversion=N"
struct UpdateRequest {
    std::string serial;
    std::string password;
    bool notify = false;
    bool batch = false;
    std::int64_t clientVersion = 0;
};
Parsed<UpdateRequest> ParseUpdateRequest(std::string_view body);

// "serial=S&pwd=P": the manual script's login; the password runs to the end of the body.
struct LoginRequest {
    std::string serial;
    std::string password;
};
Parsed<LoginRequest> ParseLoginRequest(std::string_view body);

// "f=N": an index of the session's file list, or -1 for the end of the run.
Parsed<std::int64_t> ParseGetRequest(std::string_view body);

// The registration form's keys, in the order the updater sends them.
inline constexpr std::array<std::string_view, 9> kRegistrationKeys = {
    "name", "company", "distributor", "zip", "address1", "address2", "phone", "fax", "email"};
// The longest decoded value accepted, in bytes (the updater's own buffer holds 1000).
inline constexpr std::size_t kMaxRegistrationValue = 1000;

// The nine fields decoded from hexadecimal (each sent with its terminating 00, which is dropped
// here), in the order of kRegistrationKeys, and the interface language: "en" when the form
// carried lang=en, else "jp". Every field but zip must be non-empty.
struct Registration {
    std::array<std::string, kRegistrationKeys.size()> fields;
    std::string language;
};
Parsed<Registration> ParseRegistration(std::string_view body);

// "dir=VALUE": a log folder below the device's log folder, "/"-separated. The empty value stands
// for the device's log folder itself.
Parsed<std::string> ParseLogDirectory(std::string_view body);

// True for a name that names one file in its folder: not empty, not "." or "..", no "/" or "\",
// no ":" and no control character.
bool IsSafeFileName(std::string_view name);

// True for a relative "/"-separated folder path whose every component is a safe file name.
bool IsSafeFolderPath(std::string_view path);

// True for 1 to 64 of A-Z, a-z, 0-9, ".", "-", "_", not beginning with ".": a name that may stand
// in a path or an address as it is (a serial number, the published name of the manual).
bool IsPlainName(std::string_view name);

} // namespace korvane::server
