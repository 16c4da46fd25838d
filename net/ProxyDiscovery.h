#pragma once

// The proxy the computer's settings prescribe for the update server. Asked once per operation,
// before its first request; the answer goes to each of the operation's transfers.

#include <string>

namespace korvane {

// True with the proxy text in `proxy` (a host and port, or a list of them, as the source gives
// it) when a source names one; false with `proxy` unchanged when none does. Never shows anything
// and never fails an operation; may be called on any thread.
bool DiscoverProxy(std::u16string& proxy);

} // namespace korvane
