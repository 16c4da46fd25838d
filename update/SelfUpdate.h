#pragma once

// The updater's replacement by a newer one: the copy of the list's updater staged as
// "new_korvane.exe", and the swap of the program files the new updater finishes when it starts.

#include "app/channel/FrontEnd.h"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace korvane {

// How long the swap keeps trying to rename the program files.
inline constexpr std::chrono::milliseconds kSwapDeadline{500};

// Copies the list's updater ("Support\updater\korvane.exe") to "new_korvane.exe" in the card's
// root, whole or not at all, and makes it executable. Returns 0 on success; -1 when the copy
// cannot be examined; 1 when a file cannot be opened or memory obtained (after showing TextId 54
// or 58 through `window`); 2 when reading falls short (an empty copy too); 3 when writing does.
int StageNewUpdater(FrontEnd& window, const std::filesystem::path& cardRoot);

// Run by a new updater started with "e": when its own file is not "korvane.exe", renames
// "korvane.exe" to "old_korvane.exe", itself to "korvane.exe", and deletes the old program; on a
// card without "korvane.exe" it only renames itself. Each
// rename is retried until kSwapDeadline has passed since the first try (on a monotonic clock);
// then the swap stops, undoing its first rename when the second failed.
void FinishUpdaterSwap(std::u16string_view modulePath, const std::filesystem::path& cardRoot);

// Gives the file execute permission where the platform keeps one; false when that fails.
bool MakeExecutable(const std::filesystem::path& program);

} // namespace korvane
