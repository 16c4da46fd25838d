/*
 * Takes apart the updater's request bodies by fixed keys and positions rather than by generic form
 * decoding. ParseUpdateRequest peels clientversion off the end, then the optional batch and notify
 * parts in reverse order, and hands the rest to SplitLogin, which ParseLoginRequest also uses.
 * ParseRegistration alone splits on "&" and "=", because its values are hexadecimal, and
 * DecodeHexField turns each value into bytes. ParseLogDirectory relies on IsSafeFolderPath, which
 * checks each component with IsSafeFileName. The constants below bound lengths in bytes.
 */
#include "server/RequestForms.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace korvane::server {

namespace {

constexpr std::size_t kMaxSerial = 64;
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMaxFolderPath = 1024;
constexpr std::size_t kMaxFileName = 255;

// The whole text must be an optional '-' and decimal digits that fit in int64. Trailing bytes such
// as "12x" fail because result.ptr must reach the end, and an overflow fails through result.ec.
// "007" gives 7 and "-1" gives -1.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.front() == '+') {
        return std::nullopt;
    }
    const auto result = std::from_chars(text.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Splits "serial=S&pwd=REST" into S and REST.
Parsed<LoginRequest> SplitLogin(std::string_view body) {
    // The first "&pwd=" after the serial ends the serial, and the password runs to the end of the
    // body, so "serial=A1&pwd=x&pwd=y" gives serial "A1" and password "x&pwd=y".
    constexpr std::string_view kSerial = "serial=";
    constexpr std::string_view kPassword = "&pwd=";
    if (body.substr(0, kSerial.size()) != kSerial) {
        return Parsed<LoginRequest>::Fail("the body does not begin with serial=");
    }
    body.remove_prefix(kSerial.size());
    const std::size_t split = body.find(kPassword);
    if (split == std::string_view::npos) {
        return Parsed<LoginRequest>::Fail("missing field pwd");
    }
    LoginRequest login{std::string(body.substr(0, split)),
                       std::string(body.substr(split + kPassword.size()))};
    // The limits apply to the raw bytes; an empty password passes here.
    if (login.serial.empty()) {
        return Parsed<LoginRequest>::Fail("empty serial number");
    }
    if (login.serial.size() > kMaxSerial) {
        return Parsed<LoginRequest>::Fail("serial number too long");
    }
    if (login.password.size() > kMaxPassword) {
        return Parsed<LoginRequest>::Fail("password too long");
    }
    return {std::move(login), {}};
}

// -1 marks a byte that is not a hexadecimal digit, in either case.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The bytes of a value written as hexadecimal digits and ended by 00, without that 00.
std::optional<std::string> DecodeHexField(std::string_view hex) {
    // At least one byte, its terminator, must be present, and the length must be even. "414200"
    // decodes to "AB", "00" to the empty string, and "4142000" is refused.
    if (hex.size() < 2 || hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    // bytes holds at least one byte here, because hex has two or more digits.
    if (bytes.back() != '\0') {
        return std::nullopt;
    }
    bytes.pop_back();
    // A zero inside the value is refused: "41004200" would leave "A", a zero byte and "B".
    if (bytes.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

Parsed<UpdateRequest> ParseUpdateRequest(std::string_view body) {
    // The client version is the last part; the optional flags stand between it and the password.
    constexpr std::string_view kVersion = "&clientversion=";
    // rfind takes the last occurrence, so a password holding "&clientversion=" still parses; the
    // version must be the whole rest of the body.
    const std::size_t versionAt = body.rfind(kVersion);
    if (versionAt == std::string_view::npos) {
        return Parsed<UpdateRequest>::Fail("missing field clientversion");
    }
    const auto version = ParseInteger(body.substr(versionAt + kVersion.size()));
    // ParseInteger accepts a sign, so "-1" is refused here.
    if (!version || *version < 0) {
        return Parsed<UpdateRequest>::Fail("clientversion is not a number");
    }
    std::string_view head = body.substr(0, versionAt);
    UpdateRequest request;
    request.clientVersion = *version;
    // Batch is peeled first because it stands after notify. For "...&batch=1&notify=1" only notify
    // is taken, and "&batch=1" stays at the end of the password.
    if (head.ends_with(kBatchPart)) {
        request.batch = true;
        head.remove_suffix(kBatchPart.size());
    }
    if (head.ends_with(kNotifyPart)) {
        request.notify = true;
        head.remove_suffix(kNotifyPart.size());
    }
    // SplitLogin also applies the serial and password limits, and its reason is passed on
    // unchanged.
    auto login = SplitLogin(head);
    if (!login) {
        return Parsed<UpdateRequest>::Fail(login.error);
    }
    request.serial = std::move(login.value->serial);
    request.password = std::move(login.value->password);
    return {std::move(request), {}};
}

Parsed<LoginRequest> ParseLoginRequest(std::string_view body) {
    return SplitLogin(body);
}

// Only -1 is allowed below zero. The upper bound is left to the caller, which checks it against
// the session's list: "f=3" gives 3, while "f=-2" and "f=" are refused.
Parsed<std::int64_t> ParseGetRequest(std::string_view body) {
    constexpr std::string_view kIndex = "f=";
    if (body.substr(0, kIndex.size()) != kIndex) {
        return Parsed<std::int64_t>::Fail("missing field f");
    }
    const auto index = ParseInteger(body.substr(kIndex.size()));
    if (!index || *index < -1) {
        return Parsed<std::int64_t>::Fail("f is not a list index");
    }
    return {*index, {}};
}

// The language stays "jp" unless lang=en is sent.
Parsed<Registration> ParseRegistration(std::string_view body) {
    Registration registration;
    // One flag per key, so a key sent twice is refused rather than overwritten.
    std::array<bool, kRegistrationKeys.size()> seen{};
    bool sawLanguage = false;
    registration.language = "jp";
    while (!body.empty()) {
        // Hexadecimal values hold neither "&" nor "=", so the generic split is safe here.
        const std::size_t end = body.find('&');
        const std::string_view item = body.substr(0, end);
        // A trailing '&' ends the loop cleanly, but "a=1&&b=2" yields an empty item without '=',
        // which is refused as malformed.
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            return Parsed<Registration>::Fail("malformed form item");
        }
        const std::string_view key = item.substr(0, equals);
        const std::string_view value = item.substr(equals + 1);
        if (key == "lang") {
            // Only "lang=en" is accepted, and only once; "lang=jp" is refused, since "jp" is
            // already the default.
            if (sawLanguage || value != "en") {
                return Parsed<Registration>::Fail("lang must be en, once, or absent");
            }
            sawLanguage = true;
            registration.language = "en";
            continue;
        }
        std::size_t index = 0;
        while (index < kRegistrationKeys.size() && kRegistrationKeys[index] != key) {
            ++index;
        }
        if (index == kRegistrationKeys.size()) {
            // The key is cut to 32 bytes so that an overlong key keeps the refusal short.
            return Parsed<Registration>::Fail("unknown field " + std::string(key.substr(0, 32)));
        }
        if (seen[index]) {
            return Parsed<Registration>::Fail("field " + std::string(key) + " sent twice");
        }
        seen[index] = true;
        auto decoded = DecodeHexField(value);
        if (!decoded) {
            return Parsed<Registration>::Fail("field " + std::string(key) +
                                              " is not hexadecimal text ended by 00");
        }
        // The limit counts the decoded bytes without the dropped terminator.
        if (decoded->size() > kMaxRegistrationValue) {
            return Parsed<Registration>::Fail("field " + std::string(key) + " too long");
        }
        registration.fields[index] = std::move(*decoded);
    }
    // Every key must have appeared, and only zip may decode to empty, sent as "00".
    for (std::size_t i = 0; i < kRegistrationKeys.size(); ++i) {
        if (!seen[i]) {
            return Parsed<Registration>::Fail("missing field " + std::string(kRegistrationKeys[i]));
        }
        if (registration.fields[i].empty() && kRegistrationKeys[i] != "zip") {
            return Parsed<Registration>::Fail("empty field " + std::string(kRegistrationKeys[i]));
        }
    }
    return {std::move(registration), {}};
}

// An empty value is accepted and means the device's top log folder; any other value must pass
// IsSafeFolderPath.
Parsed<std::string> ParseLogDirectory(std::string_view body) {
    constexpr std::string_view kDir = "dir=";
    if (body.substr(0, kDir.size()) != kDir) {
        return Parsed<std::string>::Fail("missing field dir");
    }
    // A folder name may hold "&": the value is the rest of the body.
    const std::string_view value = body.substr(kDir.size());
    if (!value.empty() && !IsSafeFolderPath(value)) {
        return Parsed<std::string>::Fail("dir is not a relative folder path");
    }
    return {std::string(value), {}};
}

// Bytes of 0x80 and above pass, so UTF-8 names are accepted; only control bytes, DEL, "/", "\" and
// ":" are refused.
bool IsSafeFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxFileName || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == ':') {
            return false;
        }
    }
    return true;
}

// A leading, doubled or trailing '/' produces an empty component, which IsSafeFileName refuses,
// and so does ".." anywhere. "a/b" passes, while "a/", "/a" and "a/../b" fail.
bool IsSafeFolderPath(std::string_view path) {
    if (path.empty() || path.size() > kMaxFolderPath) {
        return false;
    }
    while (true) {
        const std::size_t end = path.find('/');
        if (!IsSafeFileName(path.substr(0, end))) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(end + 1);
    }
}

// The cast to unsigned char keeps bytes above 0x7F out of std::isalnum's negative range. Only a
// leading dot is refused, so "a..b" passes.
bool IsPlainName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                      c == '_';
           });
}

} // namespace korvane::server
