// Loopback ports for test servers.
#pragma once

namespace trel::testsupport {

// A loopback TCP port that was free a moment ago (for programs that take a
// port number rather than reporting the one they bound); -1 on failure.
int FreeLoopbackPort();

}  // namespace trel::testsupport
