// Loopback ports for test servers.
#pragma once

#include <chrono>

namespace trel::testsupport {

// A loopback TCP port that was free a moment ago (for programs that take a
// port number rather than reporting the one they bound); -1 on failure.
int FreeLoopbackPort();

// A socket connected to 127.0.0.1:port, with reads timing out after
// `read_timeout`; -1 when nothing accepts there. The caller closes it.
int ConnectLoopback(int port, std::chrono::milliseconds read_timeout = std::chrono::seconds(1));

}  // namespace trel::testsupport
