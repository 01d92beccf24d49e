/*
 * Makes a logged-in connection under one deadline. DialAndLogin lets ConnectTcp try the resolved
 * addresses in turn, then hands the socket to rabbitmq-c and gives the login whatever time is
 * left. An abort is watched through its event descriptor during the connect and is given the
 * socket for the login. Who owns the socket decides the cleanup: before the handover it is closed
 * by hand, afterwards destroying the connection closes it.
 */
#include "sdk/conn/mq/amqp_dial.h"

#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "base/format.h"
#include "sdk/conn/mq/amqp_errors.h"
#include "sdk/conn/mq/amqp_timing.h"

namespace trel::sdk::conn::mq::amqp {

using Clock = base::Clock;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kFrameMax = 131072;  // the broker's default; rabbitmq-c needs a real bound

// A non-blocking TCP connection to host:port, made within `deadline`. Data
// written to it that the peer leaves unacknowledged for `unacked_limit` (0:
// the system's default) ends it.
base::Result<int> ConnectTcp(const ClockFunc& now, const std::string& host, int port, Clock::time_point deadline,
                             std::chrono::milliseconds unacked_limit, DialAbort* abort, int abort_fd) {
  std::string address = base::Sprintf("%s:%d", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Errorf("dial tcp: lookup %s: %s", host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, ::freeaddrinfo);
  // Returned as it is when no address can be tried; otherwise each failure replaces it, so the
  // caller sees the last one.
  base::Error last = base::Errorf("dial tcp %s: no address", address);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::Errorf("dial tcp %s: socket: %s", address, Reason(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) err = errno;
    // A non-blocking connect normally reports EINPROGRESS and ends later, which poll shows as
    // writable. One that succeeds or fails at once skips the wait.
    if (err == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {abort_fd, POLLIN, 0}};
      int n = 0;
      do {
        // The timeout is worked out again on each retry, so signals cannot stretch the deadline.
        // Without an abort descriptor only the first entry is polled.
        n = ::poll(fds, abort_fd >= 0 ? 2 : 1, PollMillis(now(), deadline));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (abort != nullptr && abort->fired()) {
        ::close(fd);
        return base::Errorf("dial tcp %s: aborted", address);
      } else {
        // Writable only means the attempt is over. SO_ERROR tells how it ended and leaves err at 0
        // on success.
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      // Sends small frames at once instead of holding them back to be merged with later data.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // A heartbeat of 10 s gives 20000 ms here; with heartbeats off the limit is 0 and the option
      // is left alone.
      if (unacked_limit.count() > 0) {
        unsigned int ms = static_cast<unsigned int>(unacked_limit.count());
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
      }
      return fd;
    }
    ::close(fd);
    last = err == ETIMEDOUT ? base::Errorf("dial tcp %s: i/o timeout", address)
                            : base::Errorf("dial tcp %s: connect: %s", address, Reason(err));
    // All addresses share the deadline, so once it has passed the remaining ones are not tried.
    if (now() >= deadline) break;
  }
  return last;
}

}  // namespace

// Cutting to whole milliseconds and adding one keeps a short rest from becoming 0, which would
// make poll return at once: 0.4 ms gives 1, 2.5 ms gives 3 and exactly 5 ms gives 6. The cap also
// keeps the value within an int.
int PollMillis(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

base::Result<Dialed> DialAndLogin(const AmqpSettings& s, DialAbort* abort) {
  const ClockFunc now = ClockOrSteady(s.clock);
  auto deadline = now() + s.connect_timeout;
  if (abort != nullptr && abort->fired()) return base::Error("dial aborted");
  // rabbitmq-c blocks in a write until the socket takes the data: a broker
  // that stops reading (frozen, or holding publishers back) would keep the
  // I/O thread there, away from its heartbeat checks. The kernel ends such a
  // connection after the same two intervals of silence the checks allow.
  auto unacked_limit = std::chrono::duration_cast<std::chrono::milliseconds>(2 * s.heartbeat);
  ASSIGN_OR_RETURN(int fd, ConnectTcp(now, s.host, s.port, deadline, unacked_limit, abort, abort ? abort->event_fd() : -1));

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = conn != nullptr ? amqp_tcp_socket_new(conn) : nullptr;
  if (sock == nullptr) {
    // The socket object has not taken fd yet, so destroying the connection would not close it;
    // both are released separately.
    if (conn != nullptr) amqp_destroy_connection(conn);
    ::close(fd);
    return base::Error("rabbitmq-c: out of memory");
  }
  amqp_tcp_socket_set_sockfd(sock, fd);  // the connection owns it from here
  // A refused Attach is treated as an abort that came after the connect, and the login is not
  // started.
  if (abort != nullptr && !abort->Attach(fd)) {
    amqp_destroy_connection(conn);
    return base::Error("dial aborted");
  }
  // Lookup and connect have used part of the time. The floor of 1 ms keeps a passed deadline from
  // giving a negative timeval; 1.5 s left becomes 1 s and 500000 µs.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now());
  if (left < 1ms) left = 1ms;
  timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
  amqp_set_handshake_timeout(conn, &tv);
  amqp_rpc_reply_t r = amqp_login(conn, s.vhost.c_str(), 0, kFrameMax, static_cast<int>(s.heartbeat.count()),
                                  AMQP_SASL_METHOD_PLAIN, s.username.c_str(), s.password.c_str());
  // Detached before any path below destroys the connection, so that a later abort does not act on
  // a closed descriptor.
  if (abort != nullptr) abort->Detach();
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    base::Error err("login failed");
    // A server exception may carry another method, so the id is checked before decoded is cast.
    // The decoded reply lives in the connection's memory and must be read before the destroy
    // below.
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      err = BrokerError(m->reply_code, m->reply_text, AmqpFailure::Kind::kBroker);
    } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      err = LibraryError(r.library_error);
    }
    // An abort during the login shows up as some other failure, so its own message replaces that
    // one.
    if (abort != nullptr && abort->fired()) err = base::Error("dial aborted");
    amqp_destroy_connection(conn);
    return base::Errorf("amqp handshake with %s:%d: %s", s.host, s.port, err.message());
  }
  return Dialed{conn, fd};
}

}  // namespace trel::sdk::conn::mq::amqp
