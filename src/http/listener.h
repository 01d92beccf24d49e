// An HTTP/1.1 server: a listening socket, a few event loops serving every
// connection, keep-alive, chunked request bodies, graceful shut-down. What
// it allows its peers is the policy passed in (HttpListenerOptions).
//
//   ASSIGN_OR_RETURN(auto listener, HttpListener::Listen(8080, router, ctx));
//   std::thread serving([&] { base::Status st = listener->Serve(); ... });
//   ...
//   listener->Shutdown(ctx.WithTimeout(std::chrono::seconds(5)));
//   serving.join();   // Serve has returned ServerClosedError()
//
// There is one event loop per processor the process may use (its affinity
// and CPU quota: net::UsableCpus), unless HttpListenerOptions::event_loops
// says how many; a loop's thread reads requests, runs handlers inline and
// writes replies. Handlers may still block (scripts run
// synchronously): a handler that waits inside a base::BlockingScope, or that
// keeps its thread longer than the blocking threshold, has its loop taken
// over by another thread meanwhile, so other connections are not held up;
// up to HttpListenerOptions::max_threads threads in all. A request is read
// whole, body included, before its handler runs. Nothing waits for a peer
// in a thread: a reply the peer's socket does not take at once stays with
// its connection, the loop sends the rest as the peer reads, and the
// connection's next request waits until it is out, so a peer holds at most
// one reply. The options bound what a peer can hold: header, request, idle
// and write time-outs, the number of connections, header and body sizes and
// the request bytes all connections hold together.
//
// A request that cannot be served is answered and its connection closed:
// 400 malformed (or a chunk's size line too long), 413 body too large, 431
// header or trailer too large, 408 too slow, 503 no room for its bytes (with
// Retry-After). So that the peer can read such an early answer while it is
// still sending, the server stops writing, then reads and drops what still
// comes for a while before it closes (linger_timeout, linger_bytes). A peer
// that goes away mid-request just ends its connection. An exception thrown
// by a handler is logged and ends only that request: its connection is
// closed without reply.
//
// Replies: a handler that writes nothing gives 200 with an empty body; a
// reply without Content-Type gets one sniffed from its body; small replies
// go out in one write with Content-Length, replies beyond 64 KiB are
// streamed with chunked coding. A handler's writes never wait for the peer:
// what its socket does not take waits in memory with the connection.
//
// Lifetime and threads: the loops' threads keep the handler and the shared
// state alive, so the listener object may be destroyed while requests are
// still running. Every thread the listener starts is joined: by Shutdown
// once no connection is left, by the destructor when nothing runs any
// more, else by the last of them as it ends (see net::ThreadGroup).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "metrics/metrics.h"

namespace trel::http {

// The error Serve returns once Shutdown was called: its text is
// kServerClosed, its kind told by IsServerClosed.
inline constexpr std::string_view kServerClosed = "http: Server closed";
base::Error ServerClosedError();
bool IsServerClosed(const base::Error& err);

// Where a listener counts what its peers get, for the server's metrics.
// A null member counts nothing. Recording is a few relaxed atomic adds; a
// series is looked up only when a connection's request differs from its
// last one in label or status.
struct ListenerMetrics {
  // Connections open now.
  metrics::Gauge* open_connections = nullptr;
  // Connections a bound refused or cut, by {reason}: "connection_limit"
  // (max_connections), "header_timeout", "read_timeout", "write_timeout",
  // "header_too_large" (431), "body_too_large" (413), "buffer_full"
  // (max_buffered_bytes: 503) and "malformed" (400, 417, 505).
  metrics::CounterFamily* rejected_connections = nullptr;
  // Requests answered, by {label, code}: the request's metrics_label (empty
  // for one no handler labelled, and for the server's own refusals) and the
  // reply's status. A request whose handler threw gets no answer and is
  // not counted.
  metrics::CounterFamily* requests = nullptr;
  // By {label}: from a request's first byte until its answer is made (a
  // deferred one included) and handed to the socket.
  metrics::HistogramFamily* request_duration = nullptr;
};

// How the server treats its peers. Every bound on what a peer controls is
// here; a zero duration or count turns that bound off.
struct HttpListenerOptions {
  // Largest request line plus header block; a larger one is answered 431.
  // Bounds as well each unfinished line held later in a request: a chunk's
  // size line with its extensions (400 past it) and a trailer field (431).
  uint32_t max_header_bytes = 1 << 20;
  // Most header fields of one request; more are answered 431. 0: no limit.
  uint32_t max_header_fields = 0;
  // Largest request body; unset means no limit. A larger one is answered 413.
  std::optional<uint64_t> max_body_bytes;
  // From the first byte of a request (from the accept for a connection's
  // first request) until its header block is complete; a peer slower than
  // that has its connection closed without a reply. It measures the peer:
  // a connection whose bytes lie unread because its loop's threads are all
  // busy in handlers is not cut while they do (nor is an idle one below).
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // From the first byte of a request to its last, body included; a peer
  // slower than that is answered 408 (unless part of an answer still waits
  // for it) and its connection closed. It measures the peer as the header
  // time-out does.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);
  // How long a keep-alive connection may wait for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // How long a reply may wait for a peer that does not read, from the
  // moment the reply first finds the peer's socket full; then the
  // connection is cut.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // The request bytes all connections may hold at once: unfinished request
  // lines and headers, bodies on their way (a declared length counts whole
  // from the head on), requests read but not yet served. A request that
  // would pass it is answered 503 with Retry-After and its connection
  // closed. 0: no limit.
  uint64_t max_buffered_bytes = 256u << 20;
  // After an answer that ends its connection, how long (on the steady
  // clock; 500 ms at most once shut-down has begun) and how many bytes of
  // what the peer still sends are read and dropped before the close, so
  // that a peer still sending its request can read the answer instead of
  // being reset.
  std::chrono::nanoseconds linger_timeout = std::chrono::seconds(5);
  uint64_t linger_bytes = 4u << 20;
  // Most connections open at once; a connection beyond it is accepted and
  // closed at once, so the backlog keeps moving.
  uint32_t max_connections = 10000;
  // A handler that keeps its thread this long without saying it blocks
  // (base::BlockingScope) counts as blocked: another thread takes its
  // event loop over. Measured on the steady clock.
  std::chrono::nanoseconds blocking_threshold = std::chrono::milliseconds(200);
  // The clock the time-outs above are measured by; null: the steady clock.
  // Connections past a time-out are closed within 50 ms of the clock
  // passing it.
  std::function<base::Clock::time_point()> clock;
  // Most threads serving connections at once, spread over the event loops
  // (each loop gets at least one). A loop whose threads are all blocked in
  // handlers starts no further one past its share: its other connections
  // wait until a handler returns.
  uint32_t max_threads = 64;
  // How many event loops share the connections, each with at least one
  // thread (above max_threads if need be). 0: one per processor the process
  // may use (net::UsableCpus()).
  uint32_t event_loops = 0;
  // Where what the peers get is counted; nowhere by default.
  ListenerMetrics metrics;
};

struct ListenerState;

class HttpListener {
 public:
  // Listens on TCP `port` of every local address (0 picks a free port):
  // Listen(":<port>", ...).
  static base::Result<std::unique_ptr<HttpListener>> Listen(uint16_t port, std::shared_ptr<HttpHandler> handler,
                                                            base::Context base_ctx, HttpListenerOptions opts = {});
  // Listens on `address`: "host:port", "[v6-host]:port" or ":port" (every
  // local address); port 0 picks a free one. Fails with
  // "listen tcp <address>: <reason>", e.g. "bind: address already in use".
  static base::Result<std::unique_ptr<HttpListener>> Listen(std::string_view address,
                                                            std::shared_ptr<HttpHandler> handler,
                                                            base::Context base_ctx, HttpListenerOptions opts = {});
  // Cuts every connection that is still open (no grace period).
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The bound port.
  uint16_t port() const { return port_; }

  // Connections open now: accepted and not yet closed.
  std::size_t connections() const;

  // Accepts connections until Shutdown; blocks the calling thread. Returns
  // the error that ended serving: ServerClosed after Shutdown, otherwise the
  // accept failure. Call at most once.
  base::Status Serve();

  // Stops accepting, closes idle connections and waits until requests in
  // progress have been answered or `ctx` is done. In the latter case the
  // remaining connections are cut and the context's error is returned,
  // wrapped with their count ("2 个连接未处理完, 已断开: context deadline
  // exceeded"). Replies finished meanwhile say "Connection: close".
  // Once no connection is left, the listener's threads have ended when it
  // returns. Safe to call from any thread, more than once.
  base::Status Shutdown(const base::Context& ctx);

  // Threads the listener has now: event loop runners (busy or spare) and
  // the connection monitor.
  std::size_t threads() const;

  // Request bytes its connections hold now (see max_buffered_bytes; 0 when
  // that is off).
  uint64_t buffered_bytes() const;

 private:
  explicit HttpListener(std::shared_ptr<ListenerState> state, uint16_t port)
      : state_(std::move(state)), port_(port) {}

  std::shared_ptr<ListenerState> state_;
  uint16_t port_;
};

}  // namespace trel::http
