#pragma once

// Sleeping on an int until another thread changes it, with the system's own address wait (a futex
// on Linux, WaitOnAddress on Windows): no rounds of yielding first, as a library wait makes, each
// one a system call.

#include <atomic>

namespace korvane {

// Sleeps while `flag` holds `value`; may return early (the caller looks at the flag again).
void WaitWhileEqual(std::atomic<int>& flag, int value);
// Wakes every thread sleeping on `flag`.
void WakeAllWaiting(std::atomic<int>& flag);

} // namespace korvane
