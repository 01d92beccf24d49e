// The diagnostics endpoint: the process's run-time figures over HTTP, for
// operators (curl http://host:port/debug/pprof/), and a listener of its own
// on which a program serves this or another handler for operators (the
// driver framework's /metrics, /healthz and /readyz go there too).
//
// Endpoints (GET or HEAD; anything else 404 / 405):
//   /debug/pprof/          an index of the endpoints below
//   /debug/pprof/status    /proc/self/status as the kernel writes it
//   /debug/pprof/threads   the number of threads
//   /debug/pprof/memory    the resident set size in bytes
//   /debug/pprof/fds       the number of open file descriptors
//   /debug/vars            all figures as one JSON object
//
//   ASSIGN_OR_RETURN(auto diag, DiagnosticsServer::Start("127.0.0.1:6060"));
//   ...            // served on threads of its own
//   diag.reset();  // stops serving; every thread it started has ended
//
// Served by an HttpListener under DiagnosticsPolicy(): one request per
// connection, a few connections at once, every wait on a peer bounded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "http/listener.h"
#include "http/message.h"

namespace trel::http {

// What the endpoint allows its peers: 5 s to send a request and to take its
// reply, 16 connections at once, 2 serving threads, requests without a
// body, 1 MiB of request bytes held in all, a second's linger after an
// answer that closes.
HttpListenerOptions DiagnosticsPolicy();

// The endpoints above, for a server of one's own.
std::shared_ptr<HttpHandler> NewDiagnosticsHandler();

class DiagnosticsServer {
 public:
  // Called on the serving thread when serving ends other than by the
  // server's own end (an accept failure).
  using FailureHandler = std::function<void(const base::Error&)>;

  // Listens on `address` ("host:port", ":port" for every local address,
  // "[v6-host]:port"; port 0 picks a free one) and serves on a thread of its
  // own. Errors read "listen tcp <address>: <reason>", e.g.
  // "listen tcp 127.0.0.1:6060: bind: address already in use".
  // `handler`: what is served (null: the diagnostics endpoints above).
  static base::Result<std::unique_ptr<DiagnosticsServer>> Start(const std::string& address,
                                                                FailureHandler on_failure = nullptr,
                                                                HttpListenerOptions policy = DiagnosticsPolicy(),
                                                                std::shared_ptr<HttpHandler> handler = nullptr);
  // Stops serving (requests in progress get up to 5 s) and joins the
  // serving thread.
  ~DiagnosticsServer();
  DiagnosticsServer(const DiagnosticsServer&) = delete;
  DiagnosticsServer& operator=(const DiagnosticsServer&) = delete;

  // The bound port.
  int port() const { return listener_->port(); }

 private:
  explicit DiagnosticsServer(std::unique_ptr<HttpListener> listener) : listener_(std::move(listener)) {}

  std::unique_ptr<HttpListener> listener_;
  std::thread serving_;
};

}  // namespace trel::http
