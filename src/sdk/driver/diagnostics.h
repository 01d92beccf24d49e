// The diagnostics listener: a small HTTP/1.1 server with the process's
// run-time figures, for operators (curl http://host:port/debug/pprof/).
//
// Endpoints (GET or HEAD; anything else 404 / 405):
//   /debug/pprof/          an index of the endpoints below
//   /debug/pprof/status    /proc/self/status as the kernel writes it
//   /debug/pprof/threads   the number of threads
//   /debug/pprof/memory    the resident set size in bytes
//   /debug/pprof/fds       the number of open file descriptors
//   /debug/vars            all figures as one JSON object
//
//   ASSIGN_OR_RETURN(auto srv, DiagnosticsServer::Listen("127.0.0.1:6060"));
//   std::thread t([&] { (void)srv->Serve(); });
//   ...
//   srv->Close();
//   t.join();
//
// Threads: Serve runs on one thread and answers one connection at a time
// (each bounded by a 5 s read limit); Close may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace trel::sdk::driver {

// The error Serve returns after Close.
inline constexpr const char* kDiagnosticsClosed = "diagnostics: Server closed";

class DiagnosticsServer {
 public:
  // Listens on `address`: "host:port", ":port" (every local address) or
  // "[v6-host]:port"; port 0 picks a free one. Errors read
  // "listen tcp <address>: <reason>" (e.g. "bind: address already in use").
  static base::Result<std::unique_ptr<DiagnosticsServer>> Listen(const std::string& address);
  // Closes the listener; Serve must have returned (or never run).
  ~DiagnosticsServer();
  DiagnosticsServer(const DiagnosticsServer&) = delete;
  DiagnosticsServer& operator=(const DiagnosticsServer&) = delete;

  // The bound port.
  int port() const { return port_; }
  // Serves until Close; returns kDiagnosticsClosed then, or the accept error.
  base::Status Serve();
  // Makes Serve return. Idempotent.
  void Close();

 private:
  DiagnosticsServer() = default;
  void Handle(int fd);

  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: written by Close, polled by Serve
  int port_ = 0;
};

// Listens on `address` and serves on a detached thread for the rest of the
// process. `on_listening` runs on that thread before serving (may be null);
// `on_failure` runs there when listening or serving fails, and the thread
// ends.
void ServeDiagnosticsInBackground(std::string address, std::function<void()> on_listening,
                                  std::function<void(const base::Error&)> on_failure);

}  // namespace trel::sdk::driver
