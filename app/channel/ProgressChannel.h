#pragma once

// The channel between a worker thread and the main window: the job a worker receives, the three
// shared records the window displays, and the handshake by which a worker waits until the window
// has shown an update. Workers change the records and post a message; only the window's handlers
// touch controls.

#include "app/channel/FrontEnd.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace korvane {

// What the window hands to one worker; the worker owns it and frees it at its end.
struct UpdateJob {
    FrontEnd* window = nullptr; // target of every posted message
    std::u16string serial;
    std::u16string password;
    std::array<char16_t, 255> modulePath{}; // full path of the running program, zero-terminated
    int notify = 0;
    int batch = 0;
    // Set in a program that was started to finish a self-update ("e"): it never asks for
    // another, so that an updater that still differs from the list cannot relaunch for ever.
    int afterSwap = 0;
};

// For the overall progress bar 1008 and its label 1009.
struct OverallProgressRecord {
    std::atomic<int> ack{0};
    std::atomic<std::int32_t> done{0};
    std::atomic<std::int32_t> total{0};
    std::u16string unit; // changed and copied only under ChannelLock()
};

// For the current-file progress bar 1045 and its label 1046.
struct FileProgressRecord {
    std::u16string label;                     // changed and copied only under ChannelLock()
    std::atomic<std::uint32_t> totalBytes{0}; // 0: the label is shown alone
    std::atomic<std::uint32_t> percent{0};
    std::atomic<int> ack{0};
};

// The whole content of the status log; changed and copied only under ChannelLock().
extern std::u16string StatusLog;
extern OverallProgressRecord OverallProgress;
extern FileProgressRecord FileProgress;

// The lock over the three shared texts.
std::mutex& ChannelLock();

// How a worker waits for the window: asleep in the kernel, or first looking at the flag again and
// again for up to 100 µs, which pays where the worker has nothing else to give the processor to
// and the window answers at once (a run showing file after file that it only checks). The spin
// follows how fast the window has been answering this worker, and stops while the answers come
// too late for it. A worker beside a download leaves the processor to the transfer and the
// digest.
enum class AckWait { Sleep, SpinFirst };

// Worker side: sets `ack` (release), posts `message` and blocks until the window clears `ack`.
void PostAndWait(UpdateJob& job, std::atomic<int>& ack, unsigned message,
                 AckWait wait = AckWait::Sleep);

// The same in two halves, for a worker with work of its own to do while the window answers:
// PostForAcknowledgement posts, and WaitForAcknowledgement blocks until the window has answered
// (at once when it has). Nothing the window reads may change between the two, and the next post
// on `ack` comes only after the wait.
void PostForAcknowledgement(UpdateJob& job, std::atomic<int>& ack, unsigned message);
void WaitForAcknowledgement(std::atomic<int>& ack, AckWait wait = AckWait::Sleep);

// Window side: whether the worker's last wait was one for a quick answer (AckWait::SpinFirst), so
// that the window may look for its next message a moment before it sleeps.
bool WorkerWantsQuickAnswers();

// Window side: clears `ack` (release) and wakes the worker waiting on it.
void Acknowledge(std::atomic<int>& ack);

// Tells the processor that the caller is spinning on a flag another thread will change.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Appends `text` to StatusLog and returns once the window has shown it.
void AppendStatus(UpdateJob& job, std::u16string_view text);

// libcurl progress callbacks; `data` is the UpdateJob. Both always return 0.
// Overall progress in kilobytes of the download, posted without waiting.
int ReportKilobyteProgress(void* data, std::int64_t downTotal, std::int64_t downNow,
                           std::int64_t upTotal, std::int64_t upNow) noexcept;
// Percentage of the current file (of FileProgress.totalBytes, at most 100), posted and waited for
// each time it rises.
int ReportFilePercent(void* data, std::int64_t downTotal, std::int64_t downNow,
                      std::int64_t upTotal, std::int64_t upNow) noexcept;

// Empties the texts and zeroes the numbers of all three records.
void ResetChannel();

// What a handler takes from the records, copied under the lock.
struct OverallSnapshot {
    std::int32_t done = 0;
    std::int32_t total = 0;
    std::u16string unit;
    std::u16string status;
};
OverallSnapshot CopyOverallProgress();

struct FileSnapshot {
    std::u16string label;
    std::uint32_t totalBytes = 0;
    std::uint32_t percent = 0;
};
FileSnapshot CopyFileProgress();

} // namespace korvane
