#include "app/channel/ProgressChannel.h"

#include "app/channel/WindowMessages.h"
#include "platform/AddressWait.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvane {

std::u16string StatusLog;
OverallProgressRecord OverallProgress;
FileProgressRecord FileProgress;

namespace {

// The longest a worker looks at an acknowledgement flag before it sleeps on it.
constexpr std::chrono::nanoseconds kMaxAckSpin = std::chrono::microseconds(100);

// How long the window has been taking to answer this worker, on a running average. A worker
// spins only while the answers usually come within the spin: on two processors shared with the
// look-ahead threads and other programs the window is often not running when the worker posts,
// and spinning then only takes a processor from the threads that have work to do.
thread_local std::chrono::nanoseconds answerTime{0};

// When the window last acknowledged, on the steady clock.
std::atomic<std::chrono::steady_clock::rep> acknowledgedAt{0};

// An acknowledgement flag: 0 acknowledged, 1 posted, 2 posted and the worker asleep on it. Only
// a sleeping worker costs the window a wake-up call, and a worker sleeps without the rounds of
// yielding that a library wait makes first (each one a system call).
constexpr int kPosted = 1;
constexpr int kSleeping = 2;

void SleepUntilAcknowledged(std::atomic<int>& ack) {
    int seen = ack.load(std::memory_order_acquire);
    while (seen != 0) {
        if (seen == kSleeping ||
            ack.compare_exchange_weak(seen, kSleeping, std::memory_order_acquire)) {
            WaitWhileEqual(ack, kSleeping);
        }
        seen = ack.load(std::memory_order_acquire);
    }
}

} // namespace

std::mutex& ChannelLock() {
    static std::mutex lock;
    return lock;
}

// When this worker last posted for an acknowledgement, and whether that post is still to be
// waited for: only the wait for a post of its own tells how fast the window answers.
thread_local std::chrono::steady_clock::time_point postedAt;
thread_local bool outstanding = false;

// Whether the worker waits for quick answers (a run showing file after file it only checks);
// a worker beside a download waits asleep, and the window then keeps the processors for it.
std::atomic<bool> quickAnswersWanted{false};

void PostForAcknowledgement(UpdateJob& job, std::atomic<int>& ack, unsigned message) {
    postedAt = std::chrono::steady_clock::now();
    outstanding = true;
    // Release: the fields written before the flag are visible to the handler that sees it.
    ack.store(kPosted, std::memory_order_release);
    job.window->PostMessage(message, 0);
}

void WaitForAcknowledgement(std::atomic<int>& ack, AckWait wait) {
    // The worker stays at most one display update ahead of the window. When the window answers
    // within microseconds, looking at the flag again and again is cheaper than sleeping and
    // being woken; when it does not, the worker sleeps at once. With a single processor the
    // window cannot answer while the worker spins.
    static const bool canSpin = std::thread::hardware_concurrency() >= 2;
    const bool quick = wait == AckWait::SpinFirst && canSpin;
    quickAnswersWanted.store(quick, std::memory_order_relaxed);
    const bool measured = quick && outstanding;
    outstanding = false;
    const auto posted = postedAt;
    if (ack.load(std::memory_order_acquire) != 0) {
        // Twice the usual answer time catches most answers; where even that is longer than the
        // longest spin, the answers are slow and the worker does not spin at all.
        const auto spin =
            quick && 2 * answerTime <= kMaxAckSpin ? 2 * answerTime : std::chrono::nanoseconds{0};
        auto now = std::chrono::steady_clock::now();
        while (ack.load(std::memory_order_acquire) != 0 && now - posted < spin) {
            for (int i = 0; i < 64 && ack.load(std::memory_order_relaxed) != 0; ++i) {
                CpuRelax();
            }
            now = std::chrono::steady_clock::now();
        }
        SleepUntilAcknowledged(ack);
    }
    if (!measured) {
        return;
    }
    // Measured to the window's acknowledgement, not to when this worker looked or woke: a worker
    // that once fell asleep would otherwise count its own wake-up and never spin again. A very
    // slow answer (the window busy, or not given a processor) counts as twice the longest spin,
    // so that a few quick answers after it turn spinning on again.
    const std::chrono::steady_clock::time_point answered(
        std::chrono::steady_clock::duration(acknowledgedAt.load(std::memory_order_relaxed)));
    const auto took =
        std::min(std::clamp(answered, posted, std::chrono::steady_clock::now()) - posted,
                 std::chrono::steady_clock::duration(2 * kMaxAckSpin));
    answerTime += (std::chrono::duration_cast<std::chrono::nanoseconds>(took) - answerTime) / 8;
}

bool WorkerWantsQuickAnswers() {
    return quickAnswersWanted.load(std::memory_order_relaxed);
}

void PostAndWait(UpdateJob& job, std::atomic<int>& ack, unsigned message, AckWait wait) {
    PostForAcknowledgement(job, ack, message);
    WaitForAcknowledgement(ack, wait);
}

void Acknowledge(std::atomic<int>& ack) {
    acknowledgedAt.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
    if (ack.exchange(0, std::memory_order_acq_rel) == kSleeping) {
        WakeAllWaiting(ack);
    }
}

void AppendStatus(UpdateJob& job, std::u16string_view text) {
    {
        std::lock_guard lock(ChannelLock());
        StatusLog += text;
    }
    PostAndWait(job, OverallProgress.ack, WM_UPDATE_PROGRESS);
}

int ReportKilobyteProgress(void* data, std::int64_t downTotal, std::int64_t downNow, std::int64_t,
                           std::int64_t) noexcept try {
    auto* job = static_cast<UpdateJob*>(data);
    // Truncated to 32 bits first, then whole kilobytes: 1023 bytes are 0 KB.
    OverallProgress.total.store(static_cast<std::int32_t>(downTotal) / 1024);
    OverallProgress.done.store(static_cast<std::int32_t>(downNow) / 1024);
    job->window->PostMessage(WM_UPDATE_PROGRESS, 0);
    return 0;
} catch (...) {
    return 0; // called from inside libcurl: nothing may unwind through it
}

int ReportFilePercent(void* data, std::int64_t, std::int64_t downNow, std::int64_t,
                      std::int64_t) noexcept try {
    auto* job = static_cast<UpdateJob*>(data);
    // The divisor is the size the file list announced, not what libcurl expects.
    const std::uint32_t totalBytes = FileProgress.totalBytes.load();
    if (totalBytes == 0) {
        return 0; // the window shows the label alone
    }
    const double exact = static_cast<double>(downNow) / totalBytes * 100.0;
    // The answer carries two bytes of prefix before the file, and a server may send more than
    // it announced: the display stops at 100.
    const auto percent = exact <= 0       ? 0u
                         : exact >= 100.0 ? 100u
                                          : static_cast<std::uint32_t>(exact);
    // Percentages only rise, and each value is shown once.
    if (percent <= FileProgress.percent.load()) {
        return 0;
    }
    FileProgress.percent.store(percent);
    PostAndWait(*job, FileProgress.ack, WM_FILE_PROGRESS);
    return 0;
} catch (...) {
    return 0;
}

void ResetChannel() {
    std::lock_guard lock(ChannelLock());
    StatusLog.clear();
    OverallProgress.unit.clear();
    OverallProgress.done = 0;
    OverallProgress.total = 0;
    OverallProgress.ack = 0;
    FileProgress.label.clear();
    FileProgress.totalBytes = 0;
    FileProgress.percent = 0;
    FileProgress.ack = 0;
}

OverallSnapshot CopyOverallProgress() {
    OverallSnapshot snapshot;
    snapshot.done = OverallProgress.done.load();
    snapshot.total = OverallProgress.total.load();
    std::lock_guard lock(ChannelLock());
    snapshot.unit = OverallProgress.unit;
    snapshot.status = StatusLog;
    return snapshot;
}

FileSnapshot CopyFileProgress() {
    FileSnapshot snapshot;
    snapshot.totalBytes = FileProgress.totalBytes.load();
    snapshot.percent = FileProgress.percent.load();
    std::lock_guard lock(ChannelLock());
    snapshot.label = FileProgress.label;
    return snapshot;
}

} // namespace korvane
