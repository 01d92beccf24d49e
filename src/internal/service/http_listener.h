// The device-facing HTTP/1.1 server: a listening socket, a few event loops
// serving every connection, keep-alive, chunked request bodies, graceful
// shut-down.
//
//   ASSIGN_OR_RETURN(auto listener, HttpListener::Listen(8080, router, ctx));
//   std::thread serving([&] { base::Status st = listener->Serve(); ... });
//   ...
//   listener->Shutdown(ctx.WithTimeout(std::chrono::seconds(5)));
//   serving.join();   // Serve has returned ServerClosedError()
//
// There is one event loop per processor; its thread reads requests, runs
// handlers inline and writes replies. Handlers may still block (scripts run
// synchronously): a handler that waits inside a base::BlockingScope, or that
// keeps its thread for more than 200 ms, has its loop taken over by another
// thread meanwhile, so other connections are not held up. A request is read
// whole, body included, before its handler runs; there are no read, write or
// idle time-outs. A malformed
// request is answered 400 and its connection closed; a peer that goes away
// mid-request just ends its connection. An exception thrown by a handler is
// logged and ends only that request: its connection is closed without reply.
//
// Replies: a handler that writes nothing gives 200 with an empty body; a
// reply without Content-Type gets one sniffed from its body; small replies
// go out in one write with Content-Length, replies beyond 64 KiB are
// streamed with chunked coding.
//
// Lifetime: the loops' threads keep the handler and the shared state alive,
// so the listener object may be destroyed while requests are still running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/service/http.h"

namespace trel::internal::service {

// The error Serve returns once Shutdown was called.
inline constexpr std::string_view kServerClosed = "http: Server closed";
bool IsServerClosed(const base::Error& err);

struct HttpListenerOptions {
  // Largest request line plus header block; a larger one is answered 431.
  uint32_t max_header_bytes = 1 << 20;
  // Largest request body; unset means no limit. A larger one is answered 413.
  std::optional<uint64_t> max_body_bytes;
};

class HttpListener {
 public:
  // Listens on TCP `port` of every local address (0 picks a free port).
  // Fails with "listen tcp :<port>: <reason>".
  static base::Result<std::unique_ptr<HttpListener>> Listen(uint16_t port, std::shared_ptr<HttpHandler> handler,
                                                            base::Context base_ctx, HttpListenerOptions opts = {});
  // Cuts every connection that is still open (no grace period).
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The bound port.
  uint16_t port() const { return port_; }

  // Accepts connections until Shutdown; blocks the calling thread. Returns
  // the error that ended serving: ServerClosed after Shutdown, otherwise the
  // accept failure. Call at most once.
  base::Status Serve();

  // Stops accepting, closes idle connections and waits until requests in
  // progress have been answered or `ctx` is done. In the latter case the
  // remaining connections are cut and the context's error is returned.
  // Safe to call from any thread, more than once.
  base::Status Shutdown(const base::Context& ctx);

  struct Shared;

 private:
  explicit HttpListener(std::shared_ptr<Shared> shared, uint16_t port) : shared_(std::move(shared)), port_(port) {}

  std::shared_ptr<Shared> shared_;
  uint16_t port_;
};

}  // namespace trel::internal::service
