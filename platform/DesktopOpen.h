#pragma once

// Hands a local file (a saved web page, a PDF) to the desktop's default program for its type.
// The program installs the real opener at start-up; tests install one that records the call, so
// that no browser or viewer is ever started by a test.

#include <filesystem>
#include <functional>

namespace korvane {

// Returns true when the desktop took the file.
using DesktopOpener = std::function<bool(const std::filesystem::path& file)>;

// Replaces the opener; an empty one makes OpenWithDesktop fail. Call before any worker runs.
void SetDesktopOpener(DesktopOpener opener);

// Opens `file` with the installed opener; false when none is installed or the hand-over failed.
bool OpenWithDesktop(const std::filesystem::path& file);

} // namespace korvane
