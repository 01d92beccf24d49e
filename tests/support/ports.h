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

// A socket listening on a free loopback port that never accepts: clients
// connect and then hear nothing, as from a hung server. Closed with the
// object; port() is -1 when no socket could be made.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

}  // namespace trel::testsupport
