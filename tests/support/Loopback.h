#pragma once

// Sockets on 127.0.0.1 for tests that speak to a server (or a proxy) by hand.

namespace korvane::test {

// A socket connected to `port` on 127.0.0.1, or -1.
int ConnectLoopback(int port);
// A port that was free on 127.0.0.1 a moment ago.
int FreePort();

} // namespace korvane::test
