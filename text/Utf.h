#pragma once

// Conversions between the program's UTF-16 texts and the UTF-8 of requests, files and names.

#include <string>
#include <string_view>

namespace korvane {

// UTF-8 form of a UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-16 form of a UTF-8 text; each malformed sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// UTF-16 text widened byte by byte (each byte becomes the character with that code).
std::u16string Latin1ToUtf16(std::string_view bytes);

} // namespace korvane
