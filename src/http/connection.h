// One connection of a listener and the protocol state machine that serves
// it: read a request, check its head, run the handler, send the reply as
// the peer takes it, wait for the next request or linger before the close.
// Part of the listener's insides; the event loops (event_loop.h) decide
// when a connection runs, this file what it does then.
//
// Nothing here waits for the peer. A runner does what the bytes at hand
// allow and says what the connection waits for next (Next); the loop hands
// the connection to a runner again when that comes: input, room in the
// socket for a reply that did not fit, or a deadline the monitor found
// passed. While a reply waits for room, the connection's next request is
// neither read nor run: a peer holds at most one reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/counting.h"
#include "http/deadlines.h"
#include "http/message.h"
#include "http/reply_writer.h"
#include "http/request_parser.h"

namespace trel::http {

struct EventLoop;
struct ListenerState;

struct Connection {
  Connection(int fd, std::string remote, EventLoop* loop)
      : fd(fd), remote(std::move(remote)), loop(loop), writer(fd, this->remote) {}
  const int fd;
  const std::string remote;
  EventLoop* const loop;  // the loop that watches it

  // When the monitor next looks at the connection (Timeouts' clock, 0:
  // never): the earliest of the deadlines below that is set. Written by the
  // runner that has the connection, cleared by the monitor when it passes.
  std::atomic<SteadyNs> deadline{0};
  // Whether `deadline` bounds a read (a request, the idle wait) rather than
  // a reply's wait for the peer. A read deadline measures the peer, so it
  // does not hold while what the peer sent lies unread because the server is
  // behind (every runner of the loop busy in handlers).
  std::atomic<bool> deadline_reads{false};
  // The monitor found `deadline` passed: the runner that takes the
  // connection next looks at which deadline that was.
  std::atomic<bool> expired{false};
  // A runner is working through what the peer sent (reading, parsing,
  // handling). Bytes it has read but not parsed yet lie unread as much as
  // those still in the socket: a read deadline does not hold meanwhile.
  std::atomic<bool> in_service{false};
  // Bytes wait for room in the socket: an event that only says there is
  // room concerns the connection (otherwise such events are dropped).
  std::atomic<bool> wants_room{false};
  // Waiting for the next request. With ListenerState::shutting_down it forms a
  // handshake without locks on the request path: a connection stores this
  // and then reads the flag, Shutdown stores the flag and then reads this,
  // so at least one of them sees the other (all accesses sequentially
  // consistent).
  std::atomic<bool> idle{true};
  // While closing: when to give up waiting for the peer (steady ns), 0
  // otherwise.
  std::atomic<SteadyNs> linger_until{0};

  // Owned by the runner handling the connection's event.
  boost::beast::flat_buffer buf;
  HttpRequest req;
  std::optional<RequestParser> parser;  // set while a request is being read
  bool header_checked = false;
  uint64_t head_bytes = 0;  // of the request being read: its line and header block
  // When the current request's first byte came (NowNs), while answers are
  // counted; 0 once its answer is counted.
  SteadyNs started = 0;
  AnswerSeries answered;  // the series its last answer was counted in
  // The deadlines `deadline` is the earliest of (Timeouts' clock, 0: none):
  SteadyNs header_until = 0;   // the current request's header block
  SteadyNs request_until = 0;  // the current request's last byte
  SteadyNs idle_until = 0;     // the next request's first byte
  SteadyNs write_until = 0;    // the peer taking what waits for it
  // What waits for the peer ends the connection once it is out.
  bool close_after = false;
  uint64_t charged = 0;     // bytes held against ListenerState::budget
  std::size_t drained = 0;  // bytes dropped while lingering
  ReplyWriter writer;

  // Set when an event said the peer hung up or the socket failed; never
  // cleared. Written under the loop's mu, before the runner takes the event.
  std::atomic<bool> hangup{false};
  // Whether the last read took all there was (it did not fill the buffer).
  bool read_all = true;

  // A reply its handler deferred (ResponseWriter::Defer): kParked while the
  // connection waits for it with no runner, kFinished once `finish` (what
  // makes it) is there. Changed under the loop's mu; read without it by the
  // runner that has the connection.
  enum class Later : uint8_t { kNone, kParked, kFinished };
  std::atomic<Later> later{Later::kNone};
  std::function<void(ResponseWriter&)> finish;  // guarded by the loop's mu until taken

  // Guarded by the loop's mu.
  uint32_t slot = 0;   // in EventLoop's slots
  bool taken = false;  // queued for a runner or being handled
  bool again = false;  // input came while taken: handle once more
};

// Sets the deadline of a new connection's first request.
void AwaitFirstRequest(Connection& c, const Timeouts& timeouts);

// What becomes of a connection after its runner is done with an event:
// it waits for more input (the rest of a request, the peer's hang-up while
// lingering) or for room in the socket, it waits for the next request once
// its reply is out, it lingers, it closes, or it waits for a reply its
// handler deferred: no runner has it until the reply's Finish queues it.
enum class Next { kWait, kRest, kLinger, kClose, kDeferred };

// Goes on with the connection as far as it can now: what waits for the
// peer first, then the requests the bytes at hand hold. An exception from
// the handler ends the connection (kClose); others pass.
Next ServeConnection(ListenerState& s, Connection& c);

// Sends a finished reply that waited for the batch of its loop. kRest once
// it is out, kWait while the rest waits for room, kClose when the
// connection failed.
Next SendReply(ListenerState& s, Connection& c);

// A closing connection: stop sending, then give the peer a moment to read
// the reply before its unread input makes the kernel reset the connection.
// Drops what the peer still sends until it hangs up, the time is up or
// enough was dropped.
Next Linger(ListenerState& s, Connection& c);

// Marks a connection whose reply is out as waiting for its next request;
// it closes instead once shut-down has begun. Gives back what the last
// request made its buffers grow to.
Next Rest(ListenerState& s, Connection& c);

}  // namespace trel::http
