#include "sdk/conn/mq/amqp_connection.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/format.h"

namespace trel::sdk::conn::mq {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kFrameMax = 131072;  // the broker's default; rabbitmq-c needs a real bound
constexpr int kMaxChannels = 2047;      // the broker's default channel limit
// How long a waiting caller sleeps between looks at a context that may be
// cancelled without a deadline.
constexpr auto kCancelPoll = 100ms;

amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

base::Error Failure(std::string message, AmqpFailure::Kind kind, int code = 0) {
  return base::Error(std::move(message)).WithDetail(std::make_shared<AmqpFailure>(kind, code));
}

// The system's reason for `err` in the lower case network errors are
// printed in ("connect: connection refused").
std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A refusal in the broker's words, as AMQP clients print it.
base::Error BrokerError(uint16_t code, amqp_bytes_t text, AmqpFailure::Kind kind) {
  return Failure(base::Sprintf("Exception (%d) Reason: %q", code, Text(text)), kind, code);
}

// A failure of rabbitmq-c; socket errors name the system's reason.
base::Error LibraryError(int status) {
  std::string text = amqp_error_string2(status);
  if (status == AMQP_STATUS_SOCKET_ERROR && errno != 0) text += ": " + Reason(errno);
  return base::Error(std::move(text));
}

base::Error Lost(const base::Error& cause) {
  return Failure(base::Sprintf("RabbitMQ连接已断开,%s", cause.message()), AmqpFailure::Kind::kLost);
}
base::Error Closed() { return Failure("RabbitMQ连接已关闭", AmqpFailure::Kind::kClosed); }

int PollMillis(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// A non-blocking TCP connection to host:port, made within `deadline`. Data
// written to it that the peer leaves unacknowledged for `unacked_limit` (0:
// the system's default) ends it.
base::Result<int> ConnectTcp(const std::string& host, int port, Clock::time_point deadline,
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
  base::Error last = base::Errorf("dial tcp %s: no address", address);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::Errorf("dial tcp %s: socket: %s", address, Reason(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {abort_fd, POLLIN, 0}};
      int n = 0;
      do {
        n = ::poll(fds, abort_fd >= 0 ? 2 : 1, PollMillis(Clock::now(), deadline));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (abort != nullptr && abort->fired()) {
        ::close(fd);
        return base::Errorf("dial tcp %s: aborted", address);
      } else {
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (unacked_limit.count() > 0) {
        unsigned int ms = static_cast<unsigned int>(unacked_limit.count());
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
      }
      return fd;
    }
    ::close(fd);
    last = err == ETIMEDOUT ? base::Errorf("dial tcp %s: i/o timeout", address)
                            : base::Errorf("dial tcp %s: connect: %s", address, Reason(err));
    if (Clock::now() >= deadline) break;
  }
  return last;
}

}  // namespace

// --- DialAbort ---------------------------------------------------------------

DialAbort::DialAbort() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DialAbort::~DialAbort() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void DialAbort::Fire() {
  std::lock_guard lk(mu_);
  if (fired_) return;
  fired_ = true;
  uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof(one));
  if (attached_ >= 0) ::shutdown(attached_, SHUT_RDWR);
}

bool DialAbort::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool DialAbort::Attach(int fd) {
  std::lock_guard lk(mu_);
  if (fired_) return false;
  attached_ = fd;
  return true;
}

void DialAbort::Detach() {
  std::lock_guard lk(mu_);
  attached_ = -1;
}

// --- Deliveries ----------------------------------------------------------------

void Deliveries::Push(AmqpDelivery d) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(d));
  }
  cv_.notify_one();
}

void Deliveries::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<AmqpDelivery> Deliveries::Pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  AmqpDelivery d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

// --- Work: one caller's operation --------------------------------------------------

struct AmqpConnection::Work {
  enum class Kind { kPublish, kConsume, kCancel, kAck };
  explicit Work(Kind k) : kind(k) {}

  const Kind kind;
  std::string exchange, routing_key, body;  // kPublish
  ConsumerSetup setup;                         // kConsume
  std::shared_ptr<Deliveries> deliveries;   // kConsume, kCancel, kAck: the consumer
  uint16_t channel = 0;                     // kCancel, kAck; kConsume: its channel once done
  uint64_t delivery_tag = 0;                // kAck
  std::atomic<bool> abandoned{false};       // the caller stopped waiting

  void Finish(base::Status st) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      result = std::move(st);
    }
    cv.notify_all();
  }

  // The outcome, or the context's error once it is done first.
  base::Status Wait(const base::Context& ctx) {
    base::BlockingScope waiting;
    std::optional<Clock::time_point> deadline = ctx.Deadline();
    std::unique_lock lk(mu);
    while (!done) {
      if (ctx.Done()) {
        abandoned = true;
        return ctx.Err();
      }
      auto until = Clock::now() + kCancelPoll;
      if (deadline && *deadline < until) until = *deadline;
      cv.wait_until(lk, until);
    }
    return result;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Status result;
};

// --- the I/O thread's state ----------------------------------------------------------

namespace {

// What is sent on a channel, one step after the other; each step waits for
// the broker's answer to the one before.
enum class Step {
  kOpenPublishClose,  // a publication: all at once, answered by open-ok ...
  kAwaitClose,        // ... and then close-ok (or the broker's refusal)
  kOpen,
  kDeclareQueue,
  kDeclareExchange,
  kBind,
  kQos,
  kConsume,
  kCancel,
  kClose,
};
constexpr Step kPublishSteps[] = {Step::kOpenPublishClose, Step::kAwaitClose};
constexpr Step kConsumeSteps[] = {Step::kOpen,    Step::kDeclareQueue, Step::kDeclareExchange,
                                  Step::kBind,    Step::kQos,          Step::kConsume};
constexpr Step kCancelSteps[] = {Step::kCancel, Step::kClose};

}  // namespace

struct AmqpConnection::Channel {
  enum class State {
    kFree,
    kBusy,       // a work's steps under way
    kConsuming,  // a consumer lives here
    kDraining,   // the broker closed it while our own close was on its way: its close-ok is still due
  };
  State state = State::kFree;
  std::shared_ptr<Work> work;
  size_t step = 0;
  amqp_method_number_t awaiting = 0;
  std::shared_ptr<Deliveries> deliveries;  // the consumer's, while it lives
  std::string consumer_tag;
  // A delivery being put together from its method, header and body frames.
  bool close_sent = false;  // our channel.close is out: a close-ok is due
  bool assembling = false;
  bool have_header = false;
  uint64_t body_size = 0;
  AmqpDelivery pending;
};

class AmqpConnection::Loop {
 public:
  Loop(AmqpConnection& owner, amqp_connection_state_t conn, int fd, std::chrono::seconds heartbeat, int channel_max,
       int max_in_flight, LostFunc on_lost)
      : owner_(owner),
        conn_(conn),
        fd_(fd),
        heartbeat_(heartbeat),
        max_in_flight_(std::max(1, std::min(max_in_flight, channel_max))),
        // Numbers are taken lowest first, so a broker's large limit costs nothing.
        channels_(static_cast<size_t>(std::min(channel_max, kMaxChannels)) + 1),
        on_lost_(std::move(on_lost)) {
    last_send_ = last_recv_ = Clock::now();
  }

  void Run();

 private:
  std::span<const Step> StepsOf(const Work& w) const {
    switch (w.kind) {
      case Work::Kind::kPublish:
        return kPublishSteps;
      case Work::Kind::kConsume:
        return kConsumeSteps;
      default:
        return kCancelSteps;
    }
  }

  base::Status Sent(int rc) {
    if (rc != AMQP_STATUS_OK) return LibraryError(rc);
    last_send_ = Clock::now();
    return base::Ok();
  }

  base::Status TakeSubmitted();
  base::Status StartWaiting();
  base::Status StartOn(uint16_t ch, std::shared_ptr<Work> work);
  base::Status SendStep(uint16_t ch, Channel& c);
  base::Status SendClose(uint16_t ch, Channel& c);
  base::Status ReadFrames();
  base::Status Dispatch(const amqp_frame_t& f);
  base::Status OnMethod(uint16_t ch, Channel& c, const amqp_method_t& m);
  base::Status Advance(uint16_t ch, Channel& c);
  void EndChannel(Channel& c, const base::Status& why);
  void FailAll(const base::Error& err);
  base::Status Tick();
  int PollTimeout() const;

  AmqpConnection& owner_;
  amqp_connection_state_t conn_;
  const int fd_;
  const std::chrono::seconds heartbeat_;
  const int max_in_flight_;
  std::vector<Channel> channels_;  // by channel number; 0 is the connection's
  std::deque<std::shared_ptr<Work>> waiting_;  // works that need a channel of their own
  int in_flight_ = 0;                          // channels taken by works under way
  LostFunc on_lost_;
  Clock::time_point last_send_, last_recv_;

  // Closing, as asked by the owner.
  bool closing_ = false;
  Clock::time_point close_deadline_;
  Clock::time_point drain_deadline_;
  bool close_sent_ = false;
  bool close_ok_ = false;
};

base::Status AmqpConnection::Loop::TakeSubmitted() {
  std::deque<std::shared_ptr<Work>> taken;
  {
    std::lock_guard lk(owner_.mu_);
    taken.swap(owner_.submitted_);
    if (owner_.closing_ && !closing_) {
      closing_ = true;
      close_deadline_ = owner_.close_deadline_;
      // Half the time for what is in flight, the rest for the handshake.
      drain_deadline_ = Clock::now() + (close_deadline_ - Clock::now()) / 2;
      for (auto& w : waiting_) w->Finish(Closed());
      waiting_.clear();
    }
  }
  for (auto& w : taken) {
    if (closing_ && w->kind != Work::Kind::kAck) {
      w->Finish(Closed());
      continue;
    }
    switch (w->kind) {
      case Work::Kind::kAck: {
        Channel* c = w->channel < channels_.size() ? &channels_[w->channel] : nullptr;
        // Also while the consumer is being cancelled: its deliveries still count.
        if (c != nullptr && c->deliveries == w->deliveries && c->state != Channel::State::kFree) {
          amqp_basic_ack_t m{w->delivery_tag, 0};
          RETURN_IF_ERROR(Sent(amqp_send_method(conn_, w->channel, AMQP_BASIC_ACK_METHOD, &m)));
        }
        break;
      }
      case Work::Kind::kCancel: {
        Channel* c = w->channel < channels_.size() ? &channels_[w->channel] : nullptr;
        if (c == nullptr || c->deliveries != w->deliveries || c->state != Channel::State::kConsuming) {
          w->Finish(base::Ok());  // the consumer has ended already
          break;
        }
        c->state = Channel::State::kBusy;
        c->work = w;
        c->step = 0;
        RETURN_IF_ERROR(SendStep(w->channel, *c));
        break;
      }
      default:
        waiting_.push_back(std::move(w));
    }
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::StartWaiting() {
  // The lowest free channel numbers: rabbitmq-c keeps a buffer pool for every
  // number it has seen, so spreading over all of them would keep many alive.
  uint16_t next = 1;
  while (!waiting_.empty() && in_flight_ < max_in_flight_) {
    std::shared_ptr<Work> w = std::move(waiting_.front());
    waiting_.pop_front();
    if (w->abandoned) continue;
    while (next < channels_.size() && channels_[next].state != Channel::State::kFree) ++next;
    if (next >= channels_.size()) {
      waiting_.push_front(std::move(w));
      break;
    }
    RETURN_IF_ERROR(StartOn(next, std::move(w)));
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::StartOn(uint16_t ch, std::shared_ptr<Work> work) {
  Channel& c = channels_[ch];
  c.state = Channel::State::kBusy;
  c.work = std::move(work);
  c.step = 0;
  ++in_flight_;
  return SendStep(ch, c);
}

base::Status AmqpConnection::Loop::SendStep(uint16_t ch, Channel& c) {
  Work& w = *c.work;
  switch (StepsOf(w)[c.step]) {
    case Step::kOpenPublishClose: {
      // The broker handles a channel's frames in order, so the publication
      // and the close need not wait for the open-ok: one round trip instead
      // of two. Nothing answers a publication itself; the close is answered
      // once the broker has taken it, or the broker closes the channel with
      // its refusal instead.
      amqp_channel_open_t open{amqp_empty_bytes};
      RETURN_IF_ERROR(Sent(amqp_send_method(conn_, ch, AMQP_CHANNEL_OPEN_METHOD, &open)));
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.content_type = amqp_cstring_bytes("text/plain");
      props.delivery_mode = 1;  // transient
      RETURN_IF_ERROR(Sent(amqp_basic_publish(conn_, ch, Bytes(w.exchange), Bytes(w.routing_key), 0, 0, &props,
                                              Bytes(w.body))));
      RETURN_IF_ERROR(SendClose(ch, c));
      c.awaiting = AMQP_CHANNEL_OPEN_OK_METHOD;
      return base::Ok();
    }
    case Step::kAwaitClose:
      c.awaiting = AMQP_CHANNEL_CLOSE_OK_METHOD;
      return base::Ok();
    case Step::kOpen: {
      amqp_channel_open_t m{amqp_empty_bytes};
      c.awaiting = AMQP_CHANNEL_OPEN_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_CHANNEL_OPEN_METHOD, &m));
    }
    case Step::kClose:
      c.awaiting = AMQP_CHANNEL_CLOSE_OK_METHOD;
      return SendClose(ch, c);
    case Step::kDeclareQueue: {
      amqp_queue_declare_t m{0, Bytes(w.setup.queue), 0, /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/1, 0,
                             amqp_empty_table};
      c.awaiting = AMQP_QUEUE_DECLARE_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_QUEUE_DECLARE_METHOD, &m));
    }
    case Step::kDeclareExchange: {
      amqp_exchange_declare_t m{0, Bytes(w.setup.exchange), amqp_cstring_bytes("topic"), 0, /*durable=*/1,
                                /*auto_delete=*/0, /*internal=*/0, 0, amqp_empty_table};
      c.awaiting = AMQP_EXCHANGE_DECLARE_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_EXCHANGE_DECLARE_METHOD, &m));
    }
    case Step::kBind: {
      amqp_queue_bind_t m{0, Bytes(w.setup.queue), Bytes(w.setup.exchange), Bytes(w.setup.binding_key), 0,
                          amqp_empty_table};
      c.awaiting = AMQP_QUEUE_BIND_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_QUEUE_BIND_METHOD, &m));
    }
    case Step::kQos: {
      amqp_basic_qos_t m{0, w.setup.prefetch, 0};
      c.awaiting = AMQP_BASIC_QOS_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_BASIC_QOS_METHOD, &m));
    }
    case Step::kConsume: {
      amqp_basic_consume_t m{0, Bytes(w.setup.queue), Bytes(w.setup.consumer_tag), 0, /*no_ack=*/0, 0, 0,
                             amqp_empty_table};
      c.awaiting = AMQP_BASIC_CONSUME_OK_METHOD;
      // Deliveries may follow the consume-ok at once.
      c.deliveries = w.deliveries;
      c.consumer_tag = w.setup.consumer_tag;
      return Sent(amqp_send_method(conn_, ch, AMQP_BASIC_CONSUME_METHOD, &m));
    }
    case Step::kCancel: {
      amqp_basic_cancel_t m{Bytes(c.consumer_tag), 0};
      c.awaiting = AMQP_BASIC_CANCEL_OK_METHOD;
      return Sent(amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &m));
    }
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::SendClose(uint16_t ch, Channel& c) {
  amqp_channel_close_t m{200, amqp_cstring_bytes("ok"), 0, 0};
  c.close_sent = true;
  return Sent(amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &m));
}

base::Status AmqpConnection::Loop::ReadFrames() {
  // Called when bytes came in; rabbitmq-c takes heartbeats in silently.
  last_recv_ = Clock::now();
  for (bool first = true;; first = false) {
    // One read per call: once the buffer is empty, poll says when more came
    // (another read now would mostly find nothing, at two system calls).
    if (!first && !amqp_frames_enqueued(conn_) && !amqp_data_in_buffer(conn_)) return base::Ok();
    amqp_frame_t f;
    timeval zero{0, 0};
    int rc = amqp_simple_wait_frame_noblock(conn_, &f, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return base::Ok();
    if (rc != AMQP_STATUS_OK) return LibraryError(rc);
    base::Status st = Dispatch(f);
    // What the frame decoded into is copied out by now.
    amqp_maybe_release_buffers_on_channel(conn_, f.channel);
    RETURN_IF_ERROR(st);
  }
}

base::Status AmqpConnection::Loop::Dispatch(const amqp_frame_t& f) {
  if (f.channel == 0) {
    if (f.frame_type != AMQP_FRAME_METHOD) return base::Ok();
    if (f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      base::Error err = BrokerError(m->reply_code, m->reply_text, AmqpFailure::Kind::kLost);
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return err;
    }
    if (f.payload.method.id == AMQP_CONNECTION_CLOSE_OK_METHOD && close_sent_) close_ok_ = true;
    return base::Ok();  // blocked / unblocked notices
  }
  if (f.channel >= channels_.size()) return base::Ok();
  Channel& c = channels_[f.channel];
  switch (f.frame_type) {
    case AMQP_FRAME_METHOD:
      return OnMethod(f.channel, c, f.payload.method);
    case AMQP_FRAME_HEADER:
      if (c.assembling && !c.have_header) {
        c.have_header = true;
        c.body_size = f.payload.properties.body_size;
      }
      break;
    case AMQP_FRAME_BODY:
      if (c.assembling && c.have_header) {
        c.pending.body.append(static_cast<const char*>(f.payload.body_fragment.bytes), f.payload.body_fragment.len);
      }
      break;
    default:
      return base::Ok();
  }
  if (c.assembling && c.have_header && c.pending.body.size() >= c.body_size) {
    c.assembling = false;
    if (c.deliveries) c.deliveries->Push(std::move(c.pending));
    c.pending = AmqpDelivery{};
  }
  return base::Ok();
}

base::Status AmqpConnection::Loop::OnMethod(uint16_t ch, Channel& c, const amqp_method_t& m) {
  if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* close = static_cast<amqp_channel_close_t*>(m.decoded);
    base::Error err = BrokerError(close->reply_code, close->reply_text, AmqpFailure::Kind::kBroker);
    amqp_channel_close_ok_t ok{};
    RETURN_IF_ERROR(Sent(amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)));
    // Our own close crossed the broker's: it answers that one too.
    bool crossed = c.close_sent;
    EndChannel(c, err);
    c.state = crossed ? Channel::State::kDraining : Channel::State::kFree;
    return base::Ok();
  }
  switch (c.state) {
    case Channel::State::kDraining:
      if (m.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
        c.state = Channel::State::kFree;
        c.close_sent = false;
      }
      return base::Ok();
    case Channel::State::kFree:
      return base::Ok();
    default:
      break;
  }
  if (m.id == AMQP_BASIC_DELIVER_METHOD) {
    auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
    c.assembling = true;
    c.have_header = false;
    c.body_size = 0;
    c.pending = AmqpDelivery{Text(d->routing_key), {}, d->delivery_tag};
    return base::Ok();
  }
  if (m.id == AMQP_BASIC_CANCEL_METHOD && c.state == Channel::State::kConsuming) {
    // The broker ended the consumer (its queue was deleted): close its channel.
    EndChannel(c, base::Ok());
    c.state = Channel::State::kDraining;
    return SendClose(ch, c);
  }
  if (c.state != Channel::State::kBusy || m.id != c.awaiting) return base::Ok();
  return Advance(ch, c);
}

base::Status AmqpConnection::Loop::Advance(uint16_t ch, Channel& c) {
  Work& w = *c.work;
  if (++c.step < StepsOf(w).size()) return SendStep(ch, c);
  if (w.kind == Work::Kind::kConsume) {
    w.channel = ch;
    c.state = Channel::State::kConsuming;
    --in_flight_;
    std::shared_ptr<Work> done = std::move(c.work);
    done->Finish(base::Ok());
    return base::Ok();
  }
  // The channel is closed: a publication went out, a consumer was cancelled.
  EndChannel(c, base::Ok());
  c.state = Channel::State::kFree;
  c.close_sent = false;
  return base::Ok();
}

void AmqpConnection::Loop::EndChannel(Channel& c, const base::Status& why) {
  if (c.work) {
    if (c.work->kind != Work::Kind::kCancel) --in_flight_;
    std::shared_ptr<Work> w = std::move(c.work);
    w->Finish(why);
  }
  if (c.deliveries) {
    c.deliveries->Close();
    c.deliveries.reset();
  }
  c.assembling = false;
  c.pending = AmqpDelivery{};
  c.awaiting = 0;
  c.consumer_tag.clear();
}

void AmqpConnection::Loop::FailAll(const base::Error& err) {
  for (Channel& c : channels_) {
    EndChannel(c, err);
    c.state = Channel::State::kFree;
    c.close_sent = false;
  }
  for (auto& w : waiting_) w->Finish(err);
  waiting_.clear();
  std::deque<std::shared_ptr<Work>> taken;
  {
    std::lock_guard lk(owner_.mu_);
    if (!owner_.dead_) owner_.dead_ = err;
    taken.swap(owner_.submitted_);
  }
  for (auto& w : taken) w->Finish(err);
}

base::Status AmqpConnection::Loop::Tick() {
  if (heartbeat_.count() == 0) return base::Ok();
  auto now = Clock::now();
  if (now - last_recv_ > 2 * heartbeat_) {
    return base::Errorf("heartbeat timeout: nothing heard from the broker for %v", now - last_recv_);
  }
  if (now - last_send_ >= heartbeat_ / 2) {
    amqp_frame_t hb{};
    hb.frame_type = AMQP_FRAME_HEARTBEAT;
    hb.channel = 0;
    RETURN_IF_ERROR(Sent(amqp_send_frame(conn_, &hb)));
  }
  return base::Ok();
}

int AmqpConnection::Loop::PollTimeout() const {
  auto now = Clock::now();
  Clock::time_point until = now + 60s;
  if (heartbeat_.count() > 0) {
    until = std::min({until, last_send_ + heartbeat_ / 2, last_recv_ + 2 * heartbeat_});
  }
  if (closing_) until = std::min(until, close_sent_ ? close_deadline_ : drain_deadline_);
  return PollMillis(now, until);
}

void AmqpConnection::Loop::Run() {
  base::Status failed;
  while (failed.ok()) {
    failed = TakeSubmitted();
    if (!failed.ok()) break;
    if (closing_) {
      auto now = Clock::now();
      if (!close_sent_ && ((in_flight_ == 0 && waiting_.empty()) || now >= drain_deadline_)) {
        amqp_connection_close_t m{200, amqp_cstring_bytes("Goodbye"), 0, 0};
        failed = Sent(amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, &m));
        close_sent_ = true;
        if (!failed.ok()) break;
      }
      if (close_ok_) break;
      if (close_sent_ && now >= close_deadline_) {
        failed = base::Error("the broker did not confirm the close in time");
        break;
      }
    } else {
      failed = StartWaiting();
      if (!failed.ok()) break;
    }
    // A publication may have read frames ahead while sending.
    if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) {
      failed = ReadFrames();
      continue;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {owner_.event_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeout());
    if (n < 0 && errno != EINTR) {
      failed = base::Errorf("poll: %s", Reason(errno));
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      (void)!::read(owner_.event_fd_, &count, sizeof(count));
    }
    if (n > 0 && fds[0].revents != 0) {
      failed = ReadFrames();
      if (!failed.ok()) break;
    }
    failed = Tick();
  }

  bool owner_closing;
  {
    std::lock_guard lk(owner_.mu_);
    owner_closing = owner_.closing_;
  }
  base::Error err = owner_closing || failed.ok() ? Closed() : Lost(failed.error());
  FailAll(err);
  {
    std::lock_guard lk(owner_.mu_);
    owner_.close_result_ = close_ok_ ? base::Status(base::Ok()) : base::Status(failed.ok() ? Closed() : failed.error());
    owner_.fd_ = -1;
    amqp_destroy_connection(conn_);
    owner_.finished_ = true;
  }
  owner_.finished_cv_.notify_all();
  if (!owner_closing && !failed.ok() && on_lost_) on_lost_(failed.error());
}

// --- AmqpConnection ------------------------------------------------------------------

base::Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const AmqpSettings& s, DialAbort* abort,
                                                                   LostFunc on_lost) {
  auto deadline = Clock::now() + s.connect_timeout;
  if (abort != nullptr && abort->fired()) return base::Error("dial aborted");
  // rabbitmq-c blocks in a write until the socket takes the data: a broker
  // that stops reading (frozen, or holding publishers back) would keep the
  // I/O thread there, away from its heartbeat checks. The kernel ends such a
  // connection after the same two intervals of silence the checks allow.
  auto unacked_limit = std::chrono::duration_cast<std::chrono::milliseconds>(2 * s.heartbeat);
  ASSIGN_OR_RETURN(int fd, ConnectTcp(s.host, s.port, deadline, unacked_limit, abort, abort ? abort->event_fd_ : -1));

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = conn != nullptr ? amqp_tcp_socket_new(conn) : nullptr;
  if (sock == nullptr) {
    if (conn != nullptr) amqp_destroy_connection(conn);
    ::close(fd);
    return base::Error("rabbitmq-c: out of memory");
  }
  amqp_tcp_socket_set_sockfd(sock, fd);  // the connection owns it from here
  if (abort != nullptr && !abort->Attach(fd)) {
    amqp_destroy_connection(conn);
    return base::Error("dial aborted");
  }
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left < 1ms) left = 1ms;
  timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
  amqp_set_handshake_timeout(conn, &tv);
  amqp_rpc_reply_t r = amqp_login(conn, s.vhost.c_str(), 0, kFrameMax, static_cast<int>(s.heartbeat.count()),
                                  AMQP_SASL_METHOD_PLAIN, s.username.c_str(), s.password.c_str());
  if (abort != nullptr) abort->Detach();
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    base::Error err("login failed");
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      err = BrokerError(m->reply_code, m->reply_text, AmqpFailure::Kind::kBroker);
    } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      err = LibraryError(r.library_error);
    }
    if (abort != nullptr && abort->fired()) err = base::Error("dial aborted");
    amqp_destroy_connection(conn);
    return base::Errorf("amqp handshake with %s:%d: %s", s.host, s.port, err.message());
  }
  return std::shared_ptr<AmqpConnection>(new AmqpConnection(conn, fd, s, std::move(on_lost)));
}

AmqpConnection::AmqpConnection(void* state, int fd, const AmqpSettings& s, LostFunc on_lost)
    : heartbeat_(amqp_get_heartbeat(static_cast<amqp_connection_state_t>(state))),
      channel_max_(amqp_get_channel_max(static_cast<amqp_connection_state_t>(state)) > 0
                       ? amqp_get_channel_max(static_cast<amqp_connection_state_t>(state))
                       : 65535),
      event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fd_(fd) {
  loop_ = std::make_unique<Loop>(*this, static_cast<amqp_connection_state_t>(state), fd, heartbeat_, channel_max_,
                                 s.max_channels_in_flight, std::move(on_lost));
  thread_ = std::thread([this] { loop_->Run(); });
}

AmqpConnection::~AmqpConnection() {
  {
    std::lock_guard lk(mu_);
    if (!finished_) {
      closing_ = true;
      close_deadline_ = Clock::now();
      if (!dead_) dead_ = Closed();
      // No handshake: take the socket away from whatever the thread waits on.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  ::close(event_fd_);
}

void AmqpConnection::Wake() {
  uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof(one));
}

base::Status AmqpConnection::Submit(std::shared_ptr<Work> work) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (dead_) return *dead_;
    // The thread takes everything submitted at once: only the first of a
    // batch needs to wake it.
    wake = submitted_.empty();
    submitted_.push_back(std::move(work));
  }
  if (wake) Wake();
  return base::Ok();
}

base::Status AmqpConnection::Publish(const base::Context& ctx, std::string_view exchange,
                                     std::string_view routing_key, std::string_view body) {
  RETURN_IF_ERROR(ctx.Err());
  auto w = std::make_shared<Work>(Work::Kind::kPublish);
  w->exchange = exchange;
  w->routing_key = routing_key;
  w->body = body;
  RETURN_IF_ERROR(Submit(w));
  return w->Wait(ctx);
}

base::Result<uint16_t> AmqpConnection::Consume(const base::Context& ctx, const ConsumerSetup& setup,
                                               std::shared_ptr<Deliveries> deliveries) {
  RETURN_IF_ERROR(ctx.Err());
  auto w = std::make_shared<Work>(Work::Kind::kConsume);
  w->setup = setup;
  w->deliveries = std::move(deliveries);
  RETURN_IF_ERROR(Submit(w));
  RETURN_IF_ERROR(w->Wait(ctx));
  return w->channel;
}

base::Status AmqpConnection::Cancel(const base::Context& ctx, uint16_t channel,
                                    const std::shared_ptr<Deliveries>& deliveries) {
  auto w = std::make_shared<Work>(Work::Kind::kCancel);
  w->channel = channel;
  w->deliveries = deliveries;
  RETURN_IF_ERROR(Submit(w));
  return w->Wait(ctx);
}

void AmqpConnection::Ack(uint16_t channel, const std::shared_ptr<Deliveries>& deliveries, uint64_t delivery_tag) {
  auto w = std::make_shared<Work>(Work::Kind::kAck);
  w->channel = channel;
  w->deliveries = deliveries;
  w->delivery_tag = delivery_tag;
  (void)Submit(std::move(w));  // a lost connection takes its unacknowledged deliveries back anyway
}

base::Status AmqpConnection::Close(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lk(mu_);
    if (!closing_) {
      if (dead_) return *dead_;
      closing_ = true;
      close_deadline_ = Clock::now() + timeout;
      dead_ = Closed();
    }
  }
  Wake();
  {
    std::unique_lock lk(mu_);
    // The thread may be stuck writing to a broker that reads nothing.
    if (!finished_cv_.wait_until(lk, close_deadline_ + 1s, [&] { return finished_; }) && fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
    }
    finished_cv_.wait(lk, [&] { return finished_; });
  }
  return close_result_;
}

}  // namespace trel::sdk::conn::mq
