#pragma once

#include <cstdint>

namespace korvane {

using TextId = std::int32_t;

// One entry of a text table; a table ends with the entry whose id is 0.
struct TextEntry {
    TextId id;
    const char16_t* text;
};

extern const TextEntry kEnglishTextTable[];
extern const TextEntry kJapaneseTextTable[];

} // namespace korvane
