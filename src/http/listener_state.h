// What a listener and its threads share: the handler, the policy, the
// listening socket, the open connections and the event loops. The
// listener object, every runner and the monitor hold it; the last of them
// to let go of it frees it. Part of the listener's insides.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "http/buffer_budget.h"
#include "http/connection.h"
#include "http/counting.h"
#include "http/deadlines.h"
#include "http/event_loop.h"
#include "http/listener.h"
#include "http/request_parser.h"
#include "net/thread_group.h"

namespace trel::http {

// Once shut-down has begun, a closing connection waits at most this long
// for its peer.
inline constexpr SteadyNs kShutdownLinger = 500 * kMs;

struct ListenerState : std::enable_shared_from_this<ListenerState> {
  ListenerState(std::shared_ptr<HttpHandler> handler, base::Context ctx, HttpListenerOptions options)
      : handler(std::move(handler)),
        ctx(std::move(ctx)),
        opts(std::move(options)),
        limits{.max_header_bytes = opts.max_header_bytes,
               .max_header_fields = opts.max_header_fields,
               .max_body_bytes = opts.max_body_bytes},
        timeouts{.clock = opts.clock,
                 .read_header = ToNs(opts.read_header_timeout),
                 .read = ToNs(opts.read_timeout),
                 .idle = ToNs(opts.idle_timeout),
                 .write = ToNs(opts.write_timeout)},
        linger_for(ToNs(opts.linger_timeout)),
        counts(opts.metrics),
        budget(opts.max_buffered_bytes) {}
  ~ListenerState() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  const std::shared_ptr<HttpHandler> handler;
  const base::Context ctx;
  const HttpListenerOptions opts;
  const RequestLimits limits;  // from opts
  const Timeouts timeouts;     // from opts
  const SteadyNs linger_for;   // from opts, on the steady clock
  const ListenerCounts counts;  // opts.metrics
  // The request bytes every connection holds.
  BufferBudget budget;
  // A descriptor kept in reserve: when the process runs out, it is given
  // up for a moment to accept and close the waiting connection, so the
  // backlog keeps moving. Used by Serve's thread only.
  int spare_fd = -1;
  boost::asio::io_context io;  // owns the acceptor's service; never run
  boost::asio::ip::tcp::acceptor acceptor{io};

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting_down{false};
  bool serving = false;  // guarded by mu
  // Open connections; guarded by mu.
  std::unordered_set<Connection*> conns;
  // Made by Serve under mu, fixed afterwards.
  std::vector<std::unique_ptr<EventLoop>> loops;
  // Runners and the monitor end once this is set (shut down, no connection left).
  std::atomic<bool> loops_stopped{false};
  // Open connections that are lingering before their close.
  std::atomic<int> lingering{0};

  // Stops the loops when shut-down has begun and no connection is left.
  void MaybeStopLoopsLocked() {
    if (!shutting_down.load() || !conns.empty() || loops_stopped.load()) return;
    loops_stopped.store(true);
    for (const auto& loop : loops) loop->Wake();
    cv.notify_all();
  }

  // The runners and the monitor. Last, so that it is the first to go: its
  // threads are joined before the loops they served are closed.
  net::ThreadGroup threads;
};

}  // namespace trel::http
