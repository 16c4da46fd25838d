#pragma once

// The user manual: the manual script names the PDF's address, the PDF is downloaded with a
// progress display, saved where the user chooses and opened with the desktop's PDF viewer.

#include "app/channel/ProgressChannel.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The longest suggested file name, in UTF-16 units.
inline constexpr std::size_t kMaxSuggestedNameLength = 99;

// What a valid answer of the manual script gives.
struct ManualAnswer {
    std::string address;          // everything after "PDF AT: ", unchanged
    std::u16string suggestedName; // safe to offer as a file name; may be empty
};

// The answer's address and suggested name; nullopt when the answer does not begin with
// "PDF AT: http://". The name is the text after the last "/" found searching from four bytes
// before the end, with every character that cannot stand in a file name replaced by "_", cut to
// kMaxSuggestedNameLength.
std::optional<ManualAnswer> ParseManualAnswer(std::string_view answer);

// The whole download for `job` (window, serial and password are used); shows its own messages
// and status lines. Returns 0.
int DownloadManual(UpdateJob& job);

// The manual worker thread: runs DownloadManual, posts WM_UPDATE_FINISHED to the job's window
// and frees the job. Nothing escapes it.
void ManualWorker(UpdateJob* job);

} // namespace korvane
