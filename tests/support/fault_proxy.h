// Test support: a TCP proxy on loopback in front of a real server (a broker),
// which a test tells to break the link in the ways a network does.
//
//   auto broker = MosquittoBroker::Start();
//   FaultProxy proxy;
//   ASSERT_TRUE(proxy.Start((*broker)->port()).ok());
//   // clients connect to 127.0.0.1:proxy.port() instead of the broker
//   proxy.DropAll();      // every proxied connection closed, both sides
//   proxy.Stall(true);    // nothing forwarded, connections kept open
//   proxy.Stall(false);   // forwarding resumes where it stopped
//   proxy.Refuse(true);   // new connections closed as soon as accepted
//
// Each proxied connection gets its own connection to the upstream port.
// The controls take effect before they return. One thread serves every
// connection; it is joined by the destructor, which closes everything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace trel::testsupport {

class FaultProxy {
 public:
  FaultProxy() = default;
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on a free loopback port and forwards to 127.0.0.1:upstream_port.
  base::Status Start(int upstream_port);
  int port() const { return port_; }

  // Closes every proxied connection (client and upstream sides) at once.
  void DropAll();
  // While set, no byte is read or forwarded in either direction (new
  // connections are accepted and wait too); connections stay open.
  void Stall(bool on);
  // While set, new connections are closed as soon as they are accepted.
  void Refuse(bool on);

  // Connections accepted (refused ones included), refused, and open now.
  int64_t accepted() const { return accepted_.load(); }
  int64_t refused() const { return refused_.load(); }
  int64_t open() const { return open_.load(); }
  // Bytes forwarded to the upstream server / to the clients.
  int64_t bytes_up() const { return bytes_up_.load(); }
  int64_t bytes_down() const { return bytes_down_.load(); }

 private:
  void Run();
  // Hands a command to the proxy thread and waits until it was carried out.
  void Command(int what, bool on);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  int command_ = 0;  // guarded by mu_: 0 none
  bool command_on_ = false;
  uint64_t commands_done_ = 0;
  uint64_t commands_sent_ = 0;

  std::atomic<int64_t> accepted_{0}, refused_{0}, open_{0}, bytes_up_{0}, bytes_down_{0};
};

}  // namespace trel::testsupport
