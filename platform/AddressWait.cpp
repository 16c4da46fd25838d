/*
 * Blocks a thread while an atomic int holds a given value and wakes every such thread, using a
 * futex on Linux, WaitOnAddress on Windows and std::atomic wait elsewhere.
 */
#include "platform/AddressWait.h"

#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace korvane {

// The futex call treats the atomic as a plain int, which requires the sizes to match.
static_assert(sizeof(std::atomic<int>) == sizeof(int));

void WaitWhileEqual(std::atomic<int>& flag, int value) {
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<int*>(&flag), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr,
              0);
#elif defined(_WIN32)
    ::WaitOnAddress(&flag, &value, sizeof value, INFINITE);
#else
    // As in the other branches, this returns at once when flag no longer holds value, so a change
    // made just before the call is not slept through.
    flag.wait(value, std::memory_order_acquire);
#endif
}

void WakeAllWaiting(std::atomic<int>& flag) {
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<int*>(&flag), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
#elif defined(_WIN32)
    ::WakeByAddressAll(&flag);
#else
    flag.notify_all();
#endif
}

} // namespace korvane
