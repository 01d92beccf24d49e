#include "http/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>

#include "base/format.h"
#include "http/listener_state.h"
#include "logger/logger.h"
#include "net/cpus.h"
#include "net/error_text.h"

namespace trel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string FormatPeer(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out += '[';
    out += addr.to_string();
    out += ']';
  } else {
    out += addr.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

void CutSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

// Where to listen for "host:port", ":port" or "[v6-host]:port". With no host:
// every local address, one dual-stack IPv6 socket where the host has IPv6,
// else IPv4.
base::Result<std::vector<tcp::endpoint>> ResolveListenAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Error("missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return base::Errorf("lookup tcp/%s: unknown port", port);
  }
  if (host.empty()) return std::vector<tcp::endpoint>{{tcp::v6(), number}, {tcp::v4(), number}};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Errorf("lookup %s: no address", host);
  return out;
}

// Why an acceptor could not be opened: the step and the system's error.
struct OpenFailure {
  const char* step;
  error_code ec;
  std::string Text() const { return std::string(step) + ": " + net::ErrorText(ec.value()); }
};

// Opens `acceptor` bound to `ep` and listening; an IPv6 wildcard takes IPv4
// peers too. On failure the acceptor is closed again.
std::optional<OpenFailure> OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  error_code ec, ignored;
  auto failed = [&](const char* step) {
    acceptor.close(ignored);
    return OpenFailure{step, ec};
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return failed("socket");
  if (ep.protocol() == tcp::v6() && ep.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ignored);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
  acceptor.bind(ep, ec);
  if (ec) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  return std::nullopt;
}

// Marks the error Serve returns after Shutdown.
struct ServerClosed final : base::ErrorDetail {};

}  // namespace

base::Error ServerClosedError() {
  return base::Error(std::string(kServerClosed)).WithDetail(std::make_shared<const ServerClosed>());
}

bool IsServerClosed(const base::Error& err) { return err.As<ServerClosed>() != nullptr; }

base::Result<std::unique_ptr<HttpListener>> HttpListener::Listen(uint16_t port, std::shared_ptr<HttpHandler> handler,
                                                                 base::Context base_ctx, HttpListenerOptions opts) {
  return Listen(":" + std::to_string(port), std::move(handler), std::move(base_ctx), std::move(opts));
}

base::Result<std::unique_ptr<HttpListener>> HttpListener::Listen(std::string_view address,
                                                                 std::shared_ptr<HttpHandler> handler,
                                                                 base::Context base_ctx, HttpListenerOptions opts) {
  auto fail = [&](const std::string& reason) { return base::Errorf("listen tcp %s: %s", address, reason); };
  auto endpoints = ResolveListenAddress(address);
  if (!endpoints.ok()) return fail(endpoints.error().message());

  auto shared = std::make_shared<ListenerState>(std::move(handler), std::move(base_ctx), std::move(opts));
  shared->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // The first address that can be bound wins and the first failure is the
  // one reported. Every local address is the IPv6 wildcard, or the IPv4 one
  // on a host without IPv6.
  const bool every_local_address = address.substr(0, address.rfind(':')).empty();
  std::optional<std::string> first_failure;
  for (const tcp::endpoint& ep : *endpoints) {
    std::optional<OpenFailure> failure = OpenAcceptor(shared->acceptor, ep);
    if (!failure) {
      error_code ec;
      uint16_t bound = shared->acceptor.local_endpoint(ec).port();
      return std::unique_ptr<HttpListener>(new HttpListener(std::move(shared), bound));
    }
    if (!first_failure) first_failure = failure->Text();
    if (every_local_address && failure->ec != asio::error::address_family_not_supported &&
        failure->ec != boost::system::errc::address_not_available) {
      break;
    }
  }
  return fail(first_failure.value_or("no address to listen on"));
}

std::size_t HttpListener::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

std::size_t HttpListener::threads() const { return state_->threads.threads(); }

uint64_t HttpListener::buffered_bytes() const { return state_->budget.used(); }

HttpListener::~HttpListener() {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  (void)Shutdown(ctx);
}

base::Status HttpListener::Serve() {
  // A copy: runners get it, and it outlives this object.
  std::shared_ptr<ListenerState> shared = state_;
  ListenerState& s = *shared;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return ServerClosedError();
    if (s.serving || !s.loops.empty()) return base::Error("http: Serve called twice");
    const unsigned count = s.opts.event_loops != 0 ? s.opts.event_loops : static_cast<unsigned>(net::UsableCpus());
    for (unsigned i = 0; i < count; ++i) {
      auto loop = MakeLoop();
      if (!loop.ok()) return loop.error();
      // The threads spread evenly, at least one per loop.
      const unsigned share = s.opts.max_threads / count + (i < s.opts.max_threads % count ? 1 : 0);
      (*loop)->max_threads = static_cast<int>(std::max(1u, share));
      // Counted before it starts, below, with no lock held.
      (*loop)->threads = 1;
      (*loop)->UpdateSurplusLocked();
      s.loops.push_back(std::move(*loop));
    }
    s.serving = true;
  }
  auto finish = [&](base::Status result) {
    std::lock_guard lock(s.mu);
    error_code ignored;
    s.acceptor.close(ignored);
    s.serving = false;
    s.cv.notify_all();
    return result;
  };
  for (const auto& loop : s.loops) {
    if (StartRunner(shared, *loop)) continue;
    // Runners already started end with the loops. (A shut-down that came
    // meanwhile may have refused the thread.)
    bool closed;
    {
      std::lock_guard lock(s.mu);
      closed = s.shutting_down.exchange(true);
      s.MaybeStopLoopsLocked();
    }
    return finish(closed ? ServerClosedError() : base::Error("http: cannot start an event loop thread"));
  }
  if (!s.threads.Run([shared] { Monitor(shared); }) && !s.shutting_down.load()) {
    logger::Default().Errorf("http: no thread for the connection monitor");
  }

  auto backoff = std::chrono::milliseconds(0);
  bool out_of_files = false;  // logged once until an accept succeeds again
  bool waited = false;        // out of descriptors, a connection was waited for
  std::size_t next_loop = 0;
  const int listen_fd = s.acceptor.native_handle();
  for (;;) {
    tcp::endpoint peer;
    socklen_t peer_len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(listen_fd, peer.data(), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = fd < 0 ? errno : 0;
    {
      std::unique_lock lock(s.mu);
      if (s.shutting_down) {
        lock.unlock();
        if (fd >= 0) ::close(fd);
        return finish(ServerClosedError());
      }
      if (fd < 0 && (err == EMFILE || err == ENFILE) && s.spare_fd >= 0) {
        lock.unlock();
        if (!out_of_files) {
          logger::Default().Errorf("http: Accept error: %s; closing new connections meanwhile",
                                   error_code(err, boost::system::system_category()).message());
        }
        out_of_files = true;
        // Accept fails at once while out of descriptors, a connection
        // waiting or not: wait for one, then try once more as usual (some
        // may have been freed meanwhile).
        if (!waited) {
          pollfd p{listen_fd, POLLIN, 0};
          (void)::poll(&p, 1, 1000);
          waited = true;
          continue;
        }
        // Still out: the spare descriptor makes room to take the waiting
        // connection off the backlog and close it, so its peer learns at
        // once instead of hanging.
        waited = false;
        ::close(s.spare_fd);
        int dropped = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) ::close(dropped);
        s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (s.spare_fd >= 0) continue;
        lock.lock();
      }
      if (fd < 0) {
        const std::string reason = error_code(err, boost::system::system_category()).message();
        if (!IsTemporaryAcceptError(err)) {
          lock.unlock();
          return finish(base::Errorf("accept tcp: %s", reason));
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger::Default().Errorf("http: Accept error: %s; retrying in %v", reason, backoff);
        s.cv.wait_for(lock, backoff, [&] { return s.shutting_down.load(); });
        continue;
      }
    }
    backoff = std::chrono::milliseconds(0);
    out_of_files = false;
    waited = false;
    peer.resize(peer_len);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));

    {
      std::lock_guard lock(s.mu);
      if (s.opts.max_connections > 0 && s.conns.size() >= s.opts.max_connections) {
        // At the cap: closed at once rather than left in the backlog, where
        // the peer could not tell a full server from a slow one.
        ::close(fd);
        s.counts.Refused(Refusal::kConnectionLimit);
        continue;
      }
    }
    EventLoop& loop = *s.loops[next_loop++ % s.loops.size()];
    auto* c = new Connection(fd, FormatPeer(peer), &loop);
    c->req.context = &s.ctx;
    c->req.remote_addr = c->remote;
    AwaitFirstRequest(*c, s.timeouts);
    {
      std::lock_guard lock(s.mu);
      if (s.shutting_down) {
        ::close(fd);
        delete c;
        continue;  // the next accept sees the shut-down
      }
      s.conns.insert(c);
    }
    s.counts.Opened();
    // The connection counts as taken until it is watched: events (and the
    // monitor) meanwhile only mark it for a runner, and if it cannot be
    // watched, nobody else has it when it is closed.
    epoll_event ev{};
    ev.events = kConnEvents;
    {
      std::lock_guard lock(loop.mu);
      ev.data.u64 = loop.AddLocked(c);
      c->taken = true;
    }
    if (::epoll_ctl(loop.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      logger::Default().Errorf("http: cannot watch connection %s: %s", c->remote,
                               error_code(errno, boost::system::system_category()).message());
      CloseConnection(s, loop, c);
      continue;
    }
    bool queued;
    {
      std::lock_guard lock(loop.mu);
      queued = loop.ReleaseLocked(c);
    }
    if (queued) loop.Wake();
  }
}

base::Status HttpListener::Shutdown(const base::Context& ctx) {
  ListenerState& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.shutting_down.load()) {
    s.shutting_down.store(true);
    if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    // Peers of closing connections get at most a short while more.
    const SteadyNs linger_until = NowNs() + kShutdownLinger;
    for (Connection* c : s.conns) {
      if (c->idle.load()) CutSocket(c->fd);
      SteadyNs until = c->linger_until.load();
      if (until > linger_until) c->linger_until.compare_exchange_strong(until, linger_until);
    }
    s.MaybeStopLoopsLocked();
    s.cv.notify_all();
  }
  auto done = [&] { return !s.serving && s.conns.empty(); };
  (void)ctx.Wait(s.cv, lock, done);
  if (!s.serving && s.acceptor.is_open()) {
    error_code ignored;
    s.acceptor.close(ignored);
  }
  if (done()) {
    // Nothing is served any more: the loops have stopped and their threads
    // are leaving (none of them waits for this one). A handler that shuts
    // its own listener down leaves the joining to the others.
    lock.unlock();
    if (!s.threads.InGroup()) s.threads.Join();
    return base::Ok();
  }
  // Out of time: cut whatever is still open; handlers still running finish
  // on their own, their replies fail.
  for (Connection* c : s.conns) CutSocket(c->fd);
  base::Status err = ctx.Err();
  if (err.ok()) err = base::Error("context deadline exceeded");
  return base::Errorf("%d 个连接未处理完, 已断开: %w", s.conns.size(), err.error());
}

}  // namespace trel::http
