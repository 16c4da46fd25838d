#pragma once

// Where a name from the server's file list lives on the card, and the folders it needs.

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane {

// The name of the updater's own record in the file list.
inline constexpr std::string_view kUpdaterRecordName = "Support\\updater\\korvane.exe";
// The running updater, its successor while it is being swapped in, and its predecessor.
inline constexpr std::string_view kUpdaterProgram = "korvane.exe";
inline constexpr std::string_view kNewUpdaterProgram = "new_korvane.exe";
inline constexpr std::string_view kOldUpdaterProgram = "old_korvane.exe";

// A path from UTF-8 text, whatever the platform's own encoding of names.
std::filesystem::path PathFromUtf8(std::string_view text);

// The path below `cardRoot` that a list name (UTF-8, folders separated by backslashes) names.
// None when the name could leave the card's root or write where the updater must not: empty, an
// absolute path, a drive or stream (":"), an empty, "." or ".." component, a component named like
// a staging file, or one of the updater's own program files or its lock file in the root (compared
// without regard to case, as the card's file system does). Slashes separate folders too, as they do
// on the card's home platform.
std::optional<std::filesystem::path> CardPathForName(std::string_view name,
                                                     const std::filesystem::path& cardRoot);

// Removes the staging files a killed run may have left in the card's root.
void RemoveLeftoverStagingFiles(const std::filesystem::path& cardRoot);

} // namespace korvane
