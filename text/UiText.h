#pragma once

// Every text the user sees, by number, from the table of the language chosen at start-up.

#include "text/TextTables.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace korvane {

// Windows language id of Japanese as used in Japan: the only id that selects the Japanese table.
inline constexpr std::uint16_t kJapaneseLanguageId = 1041;

// Chooses the active table from a Windows language id and keeps the id as UiLanguageId. Called
// once at start-up, before any other thread exists (tests may call it again between cases).
void ChooseUiLanguage(std::uint16_t languageId);

// Chooses the language from the system's locale (see LanguageIdFromLocale).
void ChooseUiLanguageFromSystem();

// The language id that chose the active table (1033 until a choice is made).
std::uint16_t UiLanguageId();

// The Windows language id for a POSIX locale name such as "ja_JP.UTF-8" or "en_US"; "C" and
// "POSIX" map to 1033 (English, United States); a language this table does not know maps to
// 0x1000 (custom, unspecified). Only "ja_JP" (or "ja" alone) gives 1041.
std::uint16_t LanguageIdFromLocale(std::string_view localeName);

// The active table's text for `id`; never null, the empty text for an id the table lacks.
const char16_t* UiText(TextId id);

// One argument of FormatText: a text (for %s) or an integer (for %d, %u, %lu).
using FormatArg = std::variant<std::u16string_view, long long>;

// printf-style formatting on UTF-16 text for %s, %d, %u, %lu and %%. A conversion without a
// matching argument (or of the wrong kind) is left out; other characters are copied.
std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args);

} // namespace korvane
