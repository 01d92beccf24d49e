#include "sdk/conn/mq/mqtt_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/blocking.h"
#include "base/flush.h"
#include "base/format.h"
#include "net/error_text.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// How long a waiting writer sleeps before it looks at its context again
// (cancellation has no wake-up of its own).
constexpr auto kWaitSlice = 50ms;
// How long a publisher looks for the writer lock before it sleeps on it.
constexpr auto kWriterSpin = std::chrono::microseconds(20);

// The client whose writer lock the calling thread holds, if any.
thread_local const MqttClient* writing_client = nullptr;

// Tells the processor that this thread is waiting in a loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

base::Error Kind(MqttErrorKind kind, std::string message) {
  return base::Error(std::move(message)).WithDetail(std::make_shared<MqttErrorDetail>(kind));
}

base::Error Kind(MqttErrorKind kind, std::string message, base::Error cause) {
  return base::Error(std::move(message), std::move(cause)).WithDetail(std::make_shared<MqttErrorDetail>(kind));
}

int PollMillis(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  // Round up: a poll that wakes a little early would spin once more.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(d, 1h)).count());
}

base::Error NotConnected() { return Kind(MqttErrorKind::kNotConnected, "mqtt: not connected"); }

// The packet ids there are (0 is none).
constexpr size_t kPacketIds = 0xffff;

}  // namespace

std::optional<MqttErrorKind> MqttErrorKindOf(const base::Error& err) {
  if (const auto* d = err.As<MqttErrorDetail>()) return d->kind;
  return std::nullopt;
}

struct MqttClient::Pending {
  // Guarded by mu_.
  bool done = false;
  uint8_t code = 0;
  std::optional<base::Error> error;
  std::condition_variable cv;  // its waiter alone is woken

  // QoS 1 publications.
  bool publication = false;
  // Its publisher gave up: the id stays taken until the PUBACK comes or the
  // connection ends (a late PUBACK must not acknowledge another message),
  // and the message is not sent again. Guarded by mu_.
  bool abandoned = false;
  uint64_t seq = 0;  // order of publication
  uint16_t id = 0;   // its packet id, once reserved
  std::optional<Clock::time_point> deadline;
  // The whole PUBLISH; its id is set by Reserve, DUP by a second sending.
  // Written under write_mu_ once reserved.
  std::string frame;
  size_t id_at = 0;  // offset of the packet id in `frame`
  uint64_t sent_on = 0;  // guarded by write_mu_: the connection it was last written on
};

Clock::duration MqttClient::SleepFor(Clock::duration d) const {
  return options_.clock ? std::min<Clock::duration>(d, kWaitSlice) : d;
}

int64_t MqttClient::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

MqttClient::MqttClient(Options options, Observer observer)
    : options_(std::move(options)), observer_(std::move(observer)), down_cause_(NotConnected()) {
  push_link_->client = this;
}

base::Result<std::unique_ptr<MqttClient>> MqttClient::Connect(Options options, Observer observer) {
  if (options.qos > 1) {
    return Kind(MqttErrorKind::kInvalid, base::Sprintf("mqtt: QoS %d is not supported (0 or 1)", static_cast<int>(options.qos)));
  }
  options.max_in_flight = std::clamp<size_t>(options.max_in_flight, 1, kPacketIds);
  std::unique_ptr<MqttClient> c(new MqttClient(std::move(options), std::move(observer)));
  c->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd_ < 0) return Kind(MqttErrorKind::kConnect, "mqtt: eventfd: " + net::ErrorText(errno));
  ASSIGN_OR_RETURN(int fd, c->Dial(Clock::now() + c->options_.connect_timeout));
  {
    std::lock_guard w(c->write_mu_);
    c->fd_ = fd;
    c->connection_ = 1;
    c->up_.store(true);
  }
  c->last_sent_.store(c->NowNanos(), std::memory_order_relaxed);
  c->events_thread_ = std::thread([raw = c.get()] { raw->RunEvents(); });
  if (c->observer_.connected) c->Post(c->observer_.connected);
  c->session_ = std::thread([raw = c.get(), fd] { raw->RunSession(fd); });
  return c;
}

MqttClient::~MqttClient() {
  {
    std::lock_guard lk(push_link_->mu);
    push_link_->client = nullptr;
  }
  Disconnect(0ms);
  {
    std::lock_guard lk(events_mu_);
    events_done_ = true;
  }
  events_cv_.notify_all();
  if (events_thread_.joinable()) events_thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// --- connecting ------------------------------------------------------------

base::Result<int> MqttClient::Dial(Clock::time_point deadline) const {
  const std::string where = base::Sprintf("mqtt: connect tcp://%s:%d", options_.host, options_.port);
  auto fail = [&](const std::string& why) { return Kind(MqttErrorKind::kConnect, where + ": " + why); };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &res);
  if (rc != 0) return fail(base::Sprintf("lookup %s: %s", options_.host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(res, ::freeaddrinfo);

  // Waits until `fd` is ready for `events`; an error text when it is not.
  auto wait = [&](int fd, short events) -> std::optional<std::string> {
    while (true) {
      pollfd p[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(p, 2, PollMillis(deadline - Clock::now()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "poll: " + net::ErrorText(errno);
      if (p[1].revents != 0) return std::string("disconnected");
      if (n == 0) return std::string("timed out");
      return std::nullopt;
    }
  };

  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = addrs.get(); a != nullptr && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      last = "socket: " + net::ErrorText(errno);
      continue;
    }
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = net::ErrorText(errno);
      ::close(s);
      continue;
    }
    if (auto err = wait(s, POLLOUT)) {
      ::close(s);
      return fail(*err);
    }
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = net::ErrorText(soerr);
      ::close(s);
      continue;
    }
    fd = s;
  }
  if (fd < 0) return fail(last);
  // Publications are small and each is waited for: nothing to gain from Nagle.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  auto close_with = [&](base::Error e) {
    ::close(fd);
    return e;
  };
  std::string connect = EncodeMqttConnect(options_.connect);
  for (size_t off = 0; off < connect.size();) {
    ssize_t w = ::send(fd, connect.data() + off, connect.size() - off, MSG_NOSIGNAL);
    if (w > 0) {
      off += static_cast<size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto err = wait(fd, POLLOUT)) return close_with(fail(*err));
    } else {
      return close_with(fail("write: " + net::ErrorText(errno)));
    }
  }
  // CONNACK is four bytes; read no further, the rest belongs to the session.
  char ack[4];
  for (size_t got = 0; got < sizeof(ack);) {
    ssize_t r = ::read(fd, ack + got, sizeof(ack) - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return close_with(fail("connection closed before CONNACK"));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto err = wait(fd, POLLIN)) return close_with(fail(*err));
    } else {
      return close_with(fail("read: " + net::ErrorText(errno)));
    }
  }
  MqttPacket p{static_cast<uint8_t>(ack[0]), std::string(ack + 2, 2)};
  if (ack[1] != 2) p.body.clear();  // not a CONNACK's length
  if (auto st = CheckMqttConnAck(p); !st.ok()) {
    bool refused = p.type() == MqttPacketType::kConnAck && p.body.size() == 2;
    return close_with(Kind(refused ? MqttErrorKind::kRefused : MqttErrorKind::kProtocol, where + ": " + st.error().message()));
  }
  return fd;
}

// --- writing ---------------------------------------------------------------

base::Status MqttClient::AcquireWriter(const base::Context& ctx, std::unique_lock<std::timed_mutex>& lk) {
  if (lk.try_lock()) return base::Ok();
  // The holder is most likely in the middle of one write, which takes a few
  // microseconds: looking again for that long costs less than going to
  // sleep and being woken (two system calls and two context switches).
  const auto spin_until = Clock::now() + kWriterSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      CpuRelax();
      if (lk.try_lock()) return base::Ok();
    }
  } while (Clock::now() < spin_until);
  // Normally the holder is in the middle of one non-blocking write and the
  // wait is short. A holder waiting for a full socket may keep the lock
  // long: then this is a blocking wait, and the caller's thread says so.
  std::optional<base::BlockingScope> blocking;
  auto deadline = ctx.Deadline();
  while (true) {
    if (!blocking && stalled_.load(std::memory_order_acquire)) blocking.emplace();
    auto until = Clock::now() + kWaitSlice;
    if (deadline && *deadline < until) until = *deadline;
    if (lk.try_lock_until(until)) return base::Ok();
    if (ctx.Done()) return ctx.Err();
  }
}

base::Status MqttClient::SendLocked(const base::Context& ctx, iovec* iov, int iovcnt, bool keep_rest, bool more) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  size_t sent = 0;
  while (sent < total) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(iovcnt);
    ssize_t w = ::sendmsg(fd_, &m, flags);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      for (auto left = static_cast<size_t>(w); left > 0;) {
        size_t step = std::min(left, iov->iov_len);
        iov->iov_base = static_cast<char*>(iov->iov_base) + step;
        iov->iov_len -= step;
        left -= step;
        if (iov->iov_len == 0 && iovcnt > 1) {
          ++iov;
          --iovcnt;
        }
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      int err = errno;
      // Let the session thread see the loss at once; it closes the socket.
      ::shutdown(fd_, SHUT_RDWR);
      return Kind(MqttErrorKind::kConnectionLost, "mqtt: write: " + net::ErrorText(err));
    }
    // The socket is full: wait for room, as a blocking operation.
    base::Status done = base::Ok();
    {
      stalled_.store(true, std::memory_order_release);
      base::BlockingScope blocking;
      auto deadline = ctx.Deadline();
      while (true) {
        if (ctx.Done()) {
          done = ctx.Err();
          break;
        }
        auto until = Clock::now() + kWaitSlice;
        if (deadline && *deadline < until) until = *deadline;
        pollfd p{fd_, POLLOUT, 0};
        int n = ::poll(&p, 1, PollMillis(until - Clock::now()));
        if (n > 0) break;  // room, or an error the next write reports
      }
      stalled_.store(false, std::memory_order_release);
    }
    if (!done.ok()) {
      // Part of the frame is on the wire: the rest must follow before
      // anything else, whoever writes next.
      if (keep_rest && sent > 0) {
        for (int i = 0; i < iovcnt; ++i) backlog_.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
        has_backlog_.store(true, std::memory_order_release);
      }
      if (!keep_rest) {
        // `iov` is the backlog itself: drop what went out.
        backlog_.erase(0, sent);
      }
      return done;
    }
  }
  if (!keep_rest) {
    backlog_.clear();
    has_backlog_.store(false, std::memory_order_release);
  }
  last_sent_.store(NowNanos(), std::memory_order_relaxed);
  return base::Ok();
}

base::Status MqttClient::WriteFrame(const base::Context& ctx, iovec* iov, int iovcnt, bool more, Pending* publication) {
  std::unique_lock lk(write_mu_, std::defer_lock);
  RETURN_IF_ERROR(AcquireWriter(ctx, lk));
  // A write that waits for room opens a blocking scope, and the thread's
  // batch may be flushed meanwhile: its push must not take the lock held here.
  struct Writing {
    explicit Writing(const MqttClient* c) : previous(writing_client) { writing_client = c; }
    ~Writing() { writing_client = previous; }
    const MqttClient* previous;
  } writing(this);
  if (fd_ < 0) return down_cause_;
  // Sent again by the session thread right after the CONNACK: once is enough.
  if (publication != nullptr && publication->sent_on == connection_) return base::Ok();
  if (!backlog_.empty()) {
    iovec rest{backlog_.data(), backlog_.size()};
    RETURN_IF_ERROR(SendLocked(ctx, &rest, 1, false, more));
  }
  RETURN_IF_ERROR(SendLocked(ctx, iov, iovcnt, true, more));
  if (publication != nullptr) publication->sent_on = connection_;
  return base::Ok();
}

base::Status MqttClient::SendControl(const base::Context& ctx, std::string_view frame) {
  iovec iov{const_cast<char*>(frame.data()), frame.size()};
  return WriteFrame(ctx, &iov, 1);
}

base::Status MqttClient::Publish(const base::Context& ctx, std::string_view topic, std::string_view payload) {
  if (options_.qos != 0) return PublishAcknowledged(ctx, topic, payload);
  // Header and topic are built in a buffer the thread keeps; the payload
  // goes out from the caller's memory.
  thread_local std::string head;
  head.clear();
  auto total = AppendMqttPublishHead(head, topic, payload.size());
  if (!total.ok()) return Kind(MqttErrorKind::kInvalid, "mqtt: " + total.error().message());
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(payload.data()), payload.size()}};
  base::FlushBatch* batch = base::FlushBatch::Current();
  base::Status written = WriteFrame(ctx, iov, payload.empty() ? 1 : 2, batch != nullptr);
  // One push per batch: later publications of the batch find it standing
  // and build none.
  if (batch != nullptr && !batch->Holds(this)) {
    batch->Defer(this, [link = push_link_] {
      std::lock_guard lk(link->mu);
      if (link->client != nullptr) link->client->PushHeldBack();
    });
  }
  return written;
}

base::Status MqttClient::PublishAcknowledged(const base::Context& ctx, std::string_view topic,
                                             std::string_view payload) {
  ASSIGN_OR_RETURN(std::shared_ptr<Pending> p, SendAcknowledged(ctx, topic, payload));
  return AwaitAcknowledged(ctx, *p);
}

std::function<std::vector<base::Status>()> MqttClient::PublishAllAcknowledged(
    const base::Context& ctx, std::span<const MqttMessage> messages) {
  // All written first, in order, then each acknowledgement awaited: the
  // batch costs one round trip.
  std::vector<base::Status> results(messages.size());
  std::vector<std::shared_ptr<Pending>> sent(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    base::Result<std::shared_ptr<Pending>> p = SendAcknowledged(ctx, messages[i].topic, messages[i].payload);
    if (p.ok()) {
      sent[i] = std::move(*p);
    } else {
      results[i] = p.error();
    }
  }
  return [this, ctx, results = std::move(results), sent = std::move(sent)]() mutable {
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i]) results[i] = AwaitAcknowledged(ctx, *sent[i]);
    }
    return std::move(results);
  };
}

base::Result<std::shared_ptr<MqttClient::Pending>> MqttClient::SendAcknowledged(const base::Context& ctx,
                                                                              std::string_view topic,
                                                                              std::string_view payload) {
  // The message is kept whole until its PUBACK: it may have to go again.
  auto p = std::make_shared<Pending>();
  p->publication = true;
  p->deadline = ctx.Deadline();
  auto total = AppendMqttPublishHead(p->frame, topic, payload.size(), 1, 0);
  if (!total.ok()) return Kind(MqttErrorKind::kInvalid, "mqtt: " + total.error().message());
  p->id_at = p->frame.size() - 2;
  p->frame.append(payload);
  ASSIGN_OR_RETURN(p->id, Reserve(ctx, p));
  // Written at once, not held for a batch: the PUBACK is waited for next.
  iovec iov{p->frame.data(), p->frame.size()};
  if (auto written = WriteFrame(ctx, &iov, 1, false, p.get()); !written.ok()) {
    std::lock_guard w(write_mu_);
    std::lock_guard lk(mu_);
    // A connection that broke under the write keeps the message like any
    // other in flight: it goes again after the reconnection.
    const bool lost = MqttErrorKindOf(written.error()) == MqttErrorKind::kConnectionLost;
    if (!p->done && !lost && !(fd_ >= 0 && p->sent_on == connection_)) {
      // Part of it may be on the wire (a full socket): its id stays taken
      // while this connection lasts.
      if (fd_ >= 0) {
        p->abandoned = true;
      } else {
        Release(p->id);
      }
      return written.error();
    }
    // Lost with the connection, sent again after a reconnection meanwhile,
    // or ended by a disconnection: its fate is known when awaited.
  }
  return p;
}

base::Status MqttClient::AwaitAcknowledged(const base::Context& ctx, Pending& p) {
  std::unique_lock lk(mu_, std::defer_lock);
  {
    base::BlockingScope waiting;
    lk.lock();
    AwaitAck(ctx, p, lk);
  }
  if (p.done) {
    if (p.error) return *p.error;
    return base::Ok();
  }
  p.abandoned = true;
  const auto deadline = ctx.Deadline();
  if (!deadline || (Now() < *deadline && Clock::now() < *deadline)) return ctx.Err();  // cancelled
  return Kind(MqttErrorKind::kTimeout, base::Sprintf("mqtt: no acknowledgement of message %d before the deadline", p.id));
}

base::Result<uint16_t> MqttClient::Reserve(const base::Context& ctx, const std::shared_ptr<Pending>& p) {
  std::unique_lock lk(mu_, std::defer_lock);
  std::optional<base::BlockingScope> waiting;
  lk.lock();
  const auto deadline = ctx.Deadline();
  while (true) {
    if (stopping_) return NotConnected();
    if (pending_.size() < options_.max_in_flight) break;
    // While the link is down the ids stay taken by the messages kept for
    // resending: a new publication fails at once, as any while down.
    if (p->publication && !up_.load()) return NotConnected();
    if (deadline && (Now() >= *deadline || Clock::now() >= *deadline)) {
      return Kind(MqttErrorKind::kTimeout, base::Sprintf("mqtt: no free packet id before the deadline (%d in flight)",
                                                         pending_.size()));
    }
    if (ctx.Done()) return ctx.Err().error();  // cancelled
    if (!waiting) {
      lk.unlock();
      waiting.emplace();
      lk.lock();
      continue;
    }
    window_cv_.wait_for(lk, kWaitSlice);
  }
  uint16_t id = 0;
  do {
    id = ++next_id_;
  } while (id == 0 || pending_.count(id) != 0);
  pending_[id] = p;
  if (p->publication) {
    p->seq = next_seq_++;
    p->frame[p->id_at] = static_cast<char>(id >> 8);
    p->frame[p->id_at + 1] = static_cast<char>(id & 0xff);
  }
  return id;
}

void MqttClient::Release(uint16_t id) {
  if (pending_.erase(id) != 0) window_cv_.notify_one();
}

void MqttClient::AwaitAck(const base::Context& ctx, Pending& p, std::unique_lock<std::mutex>& lk) {
  const auto deadline = ctx.Deadline();
  while (!p.done && !ctx.Done()) {
    // The deadline is measured on the client's clock; the wait is cut in
    // slices so that cancellation and a moved clock are seen.
    if (deadline && Now() >= *deadline) return;
    auto until = Clock::now() + kWaitSlice;
    if (deadline && !options_.clock && *deadline < until) until = *deadline;
    p.cv.wait_until(lk, until);
  }
}

void MqttClient::ResendLocked() {
  std::vector<std::shared_ptr<Pending>> again;
  {
    std::lock_guard lk(mu_);
    const auto now = Now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = *it->second;
      if (p.publication && p.abandoned) {
        it = pending_.erase(it);
        window_cv_.notify_one();
        continue;
      }
      // A message whose publisher's deadline passed is not sent: its
      // publisher is about to give up.
      if (p.publication && !p.done && !(p.deadline && now >= *p.deadline)) again.push_back(it->second);
      ++it;
    }
  }
  std::sort(again.begin(), again.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
  for (auto& p : again) {
    p->frame[0] = static_cast<char>(p->frame[0] | kMqttPublishDup);
    p->sent_on = connection_;
    iovec iov{p->frame.data(), p->frame.size()};
    // A new connection that takes nothing for a ping time-out is as good
    // as lost.
    base::Context ctx = base::Context().WithTimeout(options_.ping_timeout);
    if (p->deadline && *p->deadline < Clock::now() + options_.ping_timeout) ctx = base::Context().WithDeadline(*p->deadline);
    if (!SendLocked(ctx, &iov, 1, true).ok()) {
      // The session thread sees the loss and tries again on the next connection.
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
  }
}

void MqttClient::PushHeldBack() {
  if (writing_client == this) return;  // this thread's write goes on and pushes later
  std::unique_lock lk(write_mu_, std::try_to_lock);
  if (!lk.owns_lock() || fd_ < 0) return;
  // Setting TCP_NODELAY (set since the connection began) sends what the
  // socket holds back at once.
  int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void MqttClient::FlushBacklog() {
  std::unique_lock lk(write_mu_, std::try_to_lock);
  if (!lk.owns_lock() || fd_ < 0 || backlog_.empty()) return;
  ssize_t w = ::send(fd_, backlog_.data(), backlog_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w > 0) {
    backlog_.erase(0, static_cast<size_t>(w));
    if (backlog_.empty()) {
      has_backlog_.store(false, std::memory_order_release);
      last_sent_.store(NowNanos(), std::memory_order_relaxed);
    }
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    ::shutdown(fd_, SHUT_RDWR);
  }
}

// --- requests awaiting acknowledgement ----------------------------------------

base::Status MqttClient::Subscribe(const base::Context& ctx, std::string_view filter) {
  return Request(ctx, true, filter);
}

base::Status MqttClient::Unsubscribe(const base::Context& ctx, std::string_view filter) {
  return Request(ctx, false, filter);
}

base::Status MqttClient::Request(const base::Context& ctx, bool subscribe, std::string_view filter) {
  auto pending = std::make_shared<Pending>();
  ASSIGN_OR_RETURN(uint16_t id, Reserve(ctx, pending));
  auto forget = [&] {
    std::lock_guard lk(mu_);
    Release(id);
  };
  auto frame = subscribe ? EncodeMqttSubscribe(id, filter, 0) : EncodeMqttUnsubscribe(id, filter);
  if (!frame.ok()) {
    forget();
    return Kind(MqttErrorKind::kInvalid, "mqtt: " + frame.error().message());
  }
  if (auto st = SendControl(ctx, *frame); !st.ok()) {
    forget();
    return st;
  }
  {
    base::BlockingScope waiting;
    std::unique_lock lk(mu_);
    AwaitAck(ctx, *pending, lk);
    Release(id);
  }
  if (!pending->done) {
    if (!ctx.Err().ok()) return ctx.Err();
    return Kind(MqttErrorKind::kTimeout, "mqtt: no acknowledgement of the request before the deadline");
  }
  if (pending->error) return *pending->error;
  if (subscribe && pending->code >= 0x80) {
    return Kind(MqttErrorKind::kRefused, base::Sprintf("mqtt: subscription to %q refused", filter));
  }
  return base::Ok();
}

// --- the session thread ------------------------------------------------------

bool MqttClient::Pause(std::chrono::milliseconds d) {
  pollfd p{wake_fd_, POLLIN, 0};
  auto until = Now() + d;
  while (true) {
    int n = ::poll(&p, 1, PollMillis(SleepFor(until - Now())));
    if (n > 0) return false;
    if (n == 0 && Now() >= until) return true;
  }
}

void MqttClient::RunSession(int fd) {
  while (true) {
    base::Error cause = Serve(fd);
    TakeDown(fd, cause);
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    Post([this, cause] {
      if (observer_.lost) observer_.lost(cause);
    });
    auto delay = options_.min_reconnect_delay;
    while (true) {
      if (!Pause(delay)) return;
      auto next = Dial(Clock::now() + options_.connect_timeout);
      if (next.ok()) {
        fd = *next;
        break;
      }
      delay = std::min(delay * 2, options_.max_reconnect_delay);
    }
    {
      std::lock_guard w(write_mu_);
      {
        std::lock_guard lk(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
      }
      fd_ = fd;
      ++connection_;
      up_.store(true);
      // Messages kept over the loss go first, before any new publication
      // can take the writer lock.
      ResendLocked();
    }
    last_sent_.store(NowNanos(), std::memory_order_relaxed);
    if (observer_.connected) Post(observer_.connected);
  }
}

void MqttClient::TakeDown(int fd, const base::Error& cause) {
  // Writers waiting on the socket give up at once; then it can be closed.
  ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard w(write_mu_);
    ::close(fd);
    fd_ = -1;
    up_.store(false);
    backlog_.clear();
    has_backlog_.store(false, std::memory_order_release);
  }
  {
    // Requests fail; QoS 1 publications stay to be sent again, except
    // those given up, whose ids are free now that the connection is gone.
    std::lock_guard lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = *it->second;
      if (p.publication) {
        if (p.abandoned) {
          it = pending_.erase(it);
          window_cv_.notify_one();
          continue;
        }
      } else if (!p.done) {
        p.error = Kind(MqttErrorKind::kConnectionLost, "mqtt: connection lost: " + cause.message(), cause);
        p.done = true;
        p.cv.notify_one();
      }
      ++it;
    }
  }
}

base::Error MqttClient::Serve(int fd) {
  const auto keep_alive = std::chrono::seconds(options_.connect.keep_alive_seconds);
  MqttPacketReader reader(options_.max_incoming_bytes);
  std::vector<char> buf(64 << 10);
  auto last_received = Now();
  // Set while a ping awaits its answer / while one is due but not yet sent.
  std::optional<Clock::time_point> ping_sent;
  Clock::time_point ping_due = Clock::time_point::max();
  auto lost = [](std::string why) { return Kind(MqttErrorKind::kConnectionLost, std::move(why)); };

  while (true) {
    auto now = Now();
    Clock::time_point wake = now + 1h;
    if (keep_alive.count() > 0) {
      auto last_sent = Clock::time_point(std::chrono::nanoseconds(last_sent_.load(std::memory_order_relaxed)));
      if (ping_sent) {
        if (now - *ping_sent >= options_.ping_timeout) {
          return lost(base::Sprintf("no answer to a keep-alive ping within %v", options_.ping_timeout));
        }
        wake = *ping_sent + options_.ping_timeout;
      } else if (now - last_received >= keep_alive || now - last_sent >= keep_alive) {
        if (ping_due == Clock::time_point::max()) ping_due = now;
        std::unique_lock w(write_mu_, std::try_to_lock);
        ssize_t sent = -1;
        if (w.owns_lock() && backlog_.empty()) {
          sent = ::send(fd, kMqttPingReq.data(), kMqttPingReq.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent == 1) {
            backlog_.assign(kMqttPingReq.substr(1));
            has_backlog_.store(true, std::memory_order_release);
          }
        }
        w = {};
        if (sent > 0) {
          last_sent_.store(NowNanos(), std::memory_order_relaxed);
          ping_sent = now;
          ping_due = Clock::time_point::max();
          wake = now + options_.ping_timeout;
        } else if (now - ping_due >= options_.ping_timeout) {
          return lost(base::Sprintf("keep-alive ping not sent within %v", options_.ping_timeout));
        } else {
          wake = now + kWaitSlice;  // the socket or the writer lock is busy: try again soon
        }
      } else {
        wake = std::min(last_received, last_sent) + keep_alive;
      }
    }
    bool backlog = has_backlog_.load(std::memory_order_acquire);
    if (backlog) wake = std::min(wake, now + kWaitSlice);

    pollfd p[2] = {{fd, static_cast<short>(POLLIN | (backlog ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, PollMillis(SleepFor(wake - now)));
    if (n < 0 && errno != EINTR) return lost("poll: " + net::ErrorText(errno));
    if (n <= 0) continue;
    if (p[1].revents != 0) return NotConnected();  // disconnecting
    if (p[0].revents & POLLOUT) FlushBacklog();
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r == 0) return lost("connection closed by the broker");
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return lost("read: " + net::ErrorText(errno));
    }
    last_received = Now();
    reader.Append(buf.data(), static_cast<size_t>(r));
    while (true) {
      auto next = reader.Next();
      if (!next.ok()) return Kind(MqttErrorKind::kProtocol, "protocol error: " + next.error().message());
      if (!*next) break;
      const MqttPacket& packet = **next;
      if (packet.type() == MqttPacketType::kPingResp) {
        ping_sent.reset();
        continue;
      }
      if (auto st = Handle(packet); !st.ok()) return st.error();
    }
  }
}

base::Status MqttClient::Handle(const MqttPacket& p) {
  switch (p.type()) {
    case MqttPacketType::kSubAck:
    case MqttPacketType::kUnsubAck:
    case MqttPacketType::kPubAck: {
      auto ack = DecodeMqttAck(p);
      if (!ack.ok()) return Kind(MqttErrorKind::kProtocol, "protocol error: " + ack.error().message());
      const bool puback = p.type() == MqttPacketType::kPubAck;
      std::shared_ptr<Pending> woken;
      {
        std::lock_guard lk(mu_);
        auto it = pending_.find(ack->packet_id);
        // An acknowledgement of another kind than the request (or of an id
        // not in flight) is ignored.
        if (it == pending_.end() || it->second->publication != puback) return base::Ok();
        auto pending = it->second;
        if (puback) Release(ack->packet_id);  // a request frees its id itself
        if (!pending->done && !pending->abandoned) {
          pending->done = true;
          pending->code = ack->code;
          woken = std::move(pending);
        }
      }
      // Woken with the lock free: the waiter takes it at once.
      if (woken) woken->cv.notify_one();
      return base::Ok();
    }
    case MqttPacketType::kPublish: {
      auto in = DecodeMqttPublish(p);
      if (!in.ok()) return Kind(MqttErrorKind::kProtocol, "protocol error: " + in.error().message());
      // Subscriptions are made at QoS 0; a broker that still sends QoS 1 is
      // answered, QoS 2 (which needs a session of its own) is refused.
      if (in->qos == 2) return Kind(MqttErrorKind::kProtocol, "protocol error: QoS 2 message on a QoS 0 subscription");
      if (in->qos == 1) {
        RETURN_IF_ERROR(SendControl(base::Context().WithTimeout(options_.ping_timeout), EncodeMqttPubAck(in->packet_id)));
      }
      if (observer_.message) observer_.message(in->topic, in->payload);
      return base::Ok();
    }
    default:
      return Kind(MqttErrorKind::kProtocol,
                  base::Sprintf("protocol error: unexpected packet of type %d", static_cast<int>(p.type())));
  }
}

// --- disconnecting -------------------------------------------------------------

void MqttClient::Disconnect(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  {
    // A polite goodbye when the socket takes it in time; a half-written
    // frame would make it garbage, so then the connection just closes.
    std::unique_lock w(write_mu_, std::defer_lock);
    if (w.try_lock_for(grace) && fd_ >= 0 && backlog_.empty()) {
      ::send(fd_, kMqttDisconnect.data(), kMqttDisconnect.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof(one));
  if (session_.joinable()) session_.join();
  // Whatever still waits for an acknowledgement will not get one.
  std::lock_guard lk(mu_);
  for (auto& [id, p] : pending_) {
    if (p->done) continue;
    p->error = Kind(MqttErrorKind::kNotConnected, "mqtt: client disconnected before the broker's acknowledgement");
    p->done = true;
    p->cv.notify_one();
  }
  pending_.clear();
  window_cv_.notify_all();
}

// --- the event thread ------------------------------------------------------------

void MqttClient::Post(std::function<void()> event) {
  {
    std::lock_guard lk(events_mu_);
    events_.push_back(std::move(event));
  }
  events_cv_.notify_one();
}

void MqttClient::RunEvents() {
  std::unique_lock lk(events_mu_);
  while (true) {
    events_cv_.wait(lk, [this] { return events_done_ || !events_.empty(); });
    if (events_.empty()) return;
    auto event = std::move(events_.front());
    events_.pop_front();
    lk.unlock();
    event();
    lk.lock();
  }
}

}  // namespace trel::sdk::conn::mq
