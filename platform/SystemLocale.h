#pragma once

#include <string>

namespace korvane {

// The user's interface locale as the system names it, e.g. "ja_JP.UTF-8" or "en_US"; "C" when
// nothing is set. On POSIX systems this is the locale that governs messages: LC_ALL, then
// LC_MESSAGES, then LANG, the first one that is set and not empty.
std::string SystemLocaleName();

} // namespace korvane
