// One connection of a listener and the protocol state machine that serves
// it: read a request, check its head, run the handler, finish the reply,
// wait for the next request or linger before the close. Part of the
// listener's insides; the event loops (event_loop.h) decide when a
// connection runs, this file what it does then.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/deadlines.h"
#include "http/message.h"
#include "http/reply_writer.h"
#include "http/request_parser.h"

namespace trel::http {

struct ListenerState;

struct Connection {
  Connection(int fd, std::string remote, const Timeouts& timeouts)
      : fd(fd),
        remote(std::move(remote)),
        writer{fd, this->remote, WriteWait{&deadline, &deadline_reads, &timeouts}} {}
  const int fd;
  const std::string remote;
  // When the monitor cuts the connection (Timeouts' clock, 0: never): the
  // end of the header read, of the idle wait or of a reply's wait for the
  // peer. Written by the runner that has the connection.
  std::atomic<SteadyNs> deadline{0};
  // Whether `deadline` bounds a read (the header, the idle wait) rather than
  // a reply's wait for the peer. A read deadline measures the peer, so it
  // does not hold while what the peer sent lies unread because the server is
  // behind (every runner of the loop busy in handlers).
  std::atomic<bool> deadline_reads{false};
  // A runner is working through what the peer sent (reading, parsing,
  // handling). Bytes it has read but not parsed yet lie unread as much as
  // those still in the socket: a read deadline does not hold meanwhile.
  std::atomic<bool> in_service{false};
  // Waiting for the next request. With ListenerState::shutting_down it forms a
  // handshake without locks on the request path: a connection stores this
  // and then reads the flag, Shutdown stores the flag and then reads this,
  // so at least one of them sees the other (all accesses sequentially
  // consistent).
  std::atomic<bool> idle{true};
  // While closing: when to give up waiting for the peer (steady ns), 0
  // otherwise. The monitor cuts a connection past it.
  std::atomic<SteadyNs> linger_until{0};

  // Owned by the runner handling the connection's event.
  boost::beast::flat_buffer buf;
  HttpRequest req;
  std::optional<RequestParser> parser;  // set while a request is being read
  bool header_checked = false;
  std::size_t drained = 0;  // bytes dropped while lingering
  ReplyWriter writer;

  // Set when an event said the peer hung up or the socket failed; never
  // cleared. Written under the loop's mu, before the runner takes the event.
  std::atomic<bool> hangup{false};
  // Whether the last read took all there was (it did not fill the buffer).
  bool read_all = true;

  // Guarded by the loop's mu.
  uint32_t slot = 0;   // in EventLoop's slots
  bool taken = false;  // queued for a runner or being handled
  bool again = false;  // input came while taken: handle once more
};

// Bounds the wait for the peer's next bytes by `limit` from now (0: none).
void SetReadDeadline(Connection& c, SteadyNs limit, const Timeouts& timeouts);

// What becomes of a connection after its runner is done with an event:
// it waits for more input (the rest of a request, the peer's hang-up while
// lingering), it waits for the next request once its reply is out, it
// lingers, it closes.
enum class Next { kWait, kRest, kLinger, kClose };

// Serves the connection's requests as far as the bytes at hand allow. An
// exception from the handler ends the connection (kClose); others pass.
Next ServeRequests(ListenerState& s, Connection& c);

// A closing connection: stop sending, then give the peer a moment to read
// the reply before its unread input makes the kernel reset the connection.
// Drops what the peer still sends until it hangs up, the time is up or
// enough was dropped.
Next Linger(ListenerState& s, Connection& c);

// Marks a connection whose reply is out as waiting for its next request;
// it closes instead once shut-down has begun.
Next Rest(ListenerState& s, Connection& c);

}  // namespace trel::http
