#pragma once

// pass.ini, the login file in the card's root: "serial=" on the first line, "pass=" on the
// second. The updater only ever reads it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct PassIniValues {
    std::optional<std::u16string> serial;   // none: line 1 missing or without "serial="
    std::optional<std::u16string> password; // none: line 2 missing or without "pass="
};

inline constexpr std::size_t kPassIniLineLimit = 99;
inline constexpr std::size_t kSerialBytes = 9;
inline constexpr std::size_t kPasswordBytes = 19;

// The values of a pass.ini's content. Each line is read up to 99 bytes; the prefixes count only
// at the very start of their line; line 2 is read whatever line 1 held; up to two trailing CR or
// LF are removed from a value; the serial number is its first 9 bytes, the password at most 19
// (never cutting a character in two); both are UTF-8.
PassIniValues ParsePassIni(std::string_view content);

// The values of the file at `path`; both none when it cannot be read.
PassIniValues ReadPassIni(const std::filesystem::path& path);

} // namespace korvane
