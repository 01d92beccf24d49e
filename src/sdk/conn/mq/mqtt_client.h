// An MQTT 3.1.1 client on one TCP connection: QoS 0 or QoS 1 publications
// written by the publishing thread itself, subscriptions at QoS 0,
// keep-alive pings, and reconnection with back-off after a loss.
//
//   MqttClient::Options opts{.host = "127.0.0.1", .port = 1883};
//   opts.connect.keep_alive_seconds = 60;
//   ASSIGN_OR_RETURN(auto client, MqttClient::Connect(opts, observer));
//   RETURN_IF_ERROR(client->Publish(ctx, "data/p1/t1/d1", payload));
//   client->Disconnect(std::chrono::milliseconds(250));
//
// Publish writes the packet to the socket from the calling thread under a
// short lock and returns once it is written (no hand-over to another thread
// and back): a publication costs one system call. While the socket takes no
// more bytes (a broker that stops reading), publishers wait inside a
// base::BlockingScope, each at most until its context is done; a frame left
// half-written by a publisher that gave up is finished before any other.
//
// With `qos` 1 a publication also takes a packet id (from the ids that
// SUBSCRIBE and UNSUBSCRIBE use; none in use twice) and Publish waits for
// the broker's PUBACK of it, at most until its context is done. Many
// publications are in flight at once (up to `max_in_flight`); each
// publisher is woken by its own acknowledgement. Messages in flight when the
// connection is lost are kept and sent again, with DUP set and in their
// first order, right after the next CONNACK and before any new publication,
// for as long as their publishers still wait. A publisher learns the fate
// of its message: Ok only after its PUBACK, an error otherwise (the message
// may still have reached the broker then). A message may arrive twice (sent
// again when its PUBACK was lost with the connection). Each QoS 1 message
// is copied once, to be kept until its PUBACK. Disconnect fails publishers
// still waiting with kNotConnected. The time-outs and back-offs are
// measured on `clock`, which tests replace.
//
// Threads: the client owns a session thread (reads the broker's packets,
// sends pings, detects a loss, reconnects) and an event thread (runs the
// observer's `connected` and `lost` in order, so they may call Subscribe).
// `message` runs on the session thread: it must hand the message on
// quickly; while it blocks, nothing else is read. Destruction disconnects
// and joins both threads; no observer function runs after it.
//
// All operations may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/mqtt_packet.h"

struct iovec;

namespace trel::sdk::conn::mq {

// What went wrong, for callers that react differently (the message texts
// are for people).
enum class MqttErrorKind {
  kConnect,         // the TCP connection could not be made, or CONNACK did not come
  kRefused,         // the broker answered CONNACK with a refusal
  kNotConnected,    // no connection at the moment (lost and not yet back, or disconnected)
  kConnectionLost,  // the connection failed during the operation
  kProtocol,        // the broker sent something this client cannot accept
  kInvalid,         // the request itself cannot be sent (topic or message too long)
  kTimeout,         // QoS 1: the deadline passed before the broker's PUBACK
};

struct MqttErrorDetail final : base::ErrorDetail {
  explicit MqttErrorDetail(MqttErrorKind k) : kind(k) {}
  MqttErrorKind kind;
};

// The kind of an error made by this client, if it is one.
std::optional<MqttErrorKind> MqttErrorKindOf(const base::Error& err);

// One message of PublishAllAcknowledged.
struct MqttMessage {
  std::string_view topic;
  std::string_view payload;
};

class MqttClient {
 public:
  struct Options {
    std::string host;
    int port = 0;
    MqttConnectFields connect;
    // Bound of a connection attempt: name lookup aside, the TCP connection
    // and the broker's CONNACK.
    std::chrono::milliseconds connect_timeout{20'000};
    // A ping is sent after `connect.keep_alive_seconds` without a packet
    // sent or received; without an answer within this time (or when it
    // cannot be sent in this time) the connection counts as lost.
    std::chrono::milliseconds ping_timeout{10'000};
    // Waits between reconnection attempts: the first after a loss, doubling
    // up to the largest.
    std::chrono::milliseconds min_reconnect_delay{1'000};
    std::chrono::milliseconds max_reconnect_delay{600'000};
    // Largest packet accepted from the broker; a larger one ends the
    // connection as a protocol error.
    size_t max_incoming_bytes = 64u << 20;
    // QoS of publications: 0 (written, never acknowledged) or 1 (Publish
    // waits for the broker's PUBACK). Connect refuses other values.
    uint8_t qos = 0;
    // QoS 1: most publications and requests awaiting acknowledgement at
    // once (at most 65535, the packet ids); more publishers wait for a
    // free id, each within its context.
    size_t max_in_flight = 65535;
    // The clock keep-alive, ping time-out, reconnection waits and
    // acknowledgement deadlines are measured on; null: the steady clock.
    // With one set, the session thread looks at it at least every 50 ms.
    std::function<base::Clock::time_point()> clock;
  };

  // Called by the client; see the threads above.
  struct Observer {
    std::function<void()> connected;                    // after every (re)connection
    std::function<void(const base::Error&)> lost;       // after a loss, with its cause
    std::function<void(std::string_view topic, std::string_view payload)> message;
  };

  // Makes the first connection (not retried) and starts the threads.
  // Fails with a kConnect or kRefused error.
  static base::Result<std::unique_ptr<MqttClient>> Connect(Options options, Observer observer);

  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Writes one PUBLISH without retain at the client's QoS. QoS 0: returns
  // once it is written to the socket. QoS 1: returns Ok once the broker's
  // PUBACK came; a loss of the connection meanwhile does not end the wait
  // (the message is sent again after the reconnection). Fails with
  // kNotConnected (no connection when called, or the client disconnected
  // before the acknowledgement), kConnectionLost, kInvalid, kTimeout (QoS
  // 1: the context's deadline passed, on the client's clock, before the
  // PUBACK), or the context's error when it is done first. On a thread with
  // an open base::FlushBatch the socket holds the publication back ("more
  // to come") until the batch is flushed, so that the batch's publications
  // reach the broker in one transmission.
  base::Status Publish(const base::Context& ctx, std::string_view topic, std::string_view payload);
  // Publishes `messages` at QoS 1, whatever the client's QoS: written in
  // their order, all in flight at once, before this returns. The returned
  // function (call it once) awaits each as a QoS 1 Publish awaits its PUBACK
  // within `ctx`, and gives the outcome of each, in order.
  std::function<std::vector<base::Status>()> PublishAllAcknowledged(const base::Context& ctx,
                                                                    std::span<const MqttMessage> messages);

  // Subscribes to `filter` at QoS 0 / ends the subscription, waiting for
  // the broker's acknowledgement (bounded by `ctx`). A refused subscription
  // fails with kRefused.
  base::Status Subscribe(const base::Context& ctx, std::string_view filter);
  base::Status Unsubscribe(const base::Context& ctx, std::string_view filter);

  // Sends DISCONNECT (waiting at most `grace` for the socket) and closes the
  // connection; no reconnection follows and `lost` is not called. Later
  // operations fail with kNotConnected. Idempotent.
  void Disconnect(std::chrono::milliseconds grace);

  // Whether a connection is up now (connected and not lost or disconnected
  // since).
  bool connected() const { return up_.load(std::memory_order_acquire); }

 private:
  struct Pending;  // a request or QoS 1 publication awaiting its acknowledgement

  MqttClient(Options options, Observer observer);
  // A connected socket that has had its CONNACK, or the reason why not.
  base::Result<int> Dial(base::Clock::time_point deadline) const;

  // Writing: the caller holds write_mu_ once AcquireWriter succeeded.
  base::Status AcquireWriter(const base::Context& ctx, std::unique_lock<std::timed_mutex>& lk);
  // `more`: the socket may hold the bytes back for what follows (a push or
  // a later write without it sends them).
  // `publication`: a QoS 1 message, written only if the session thread has
  // not sent it again on this connection already.
  base::Status WriteFrame(const base::Context& ctx, iovec* iov, int iovcnt, bool more = false,
                          Pending* publication = nullptr);
  base::Status SendLocked(const base::Context& ctx, iovec* iov, int iovcnt, bool keep_rest, bool more = false);
  // Sends what the socket holds back, unless a writer is busy with it (that
  // writer's own write or push sends it).
  void PushHeldBack();
  // What a FlushBatch keeps to push for this client: it may outlive the
  // client, which cuts the link when it goes.
  struct PushLink {
    std::mutex mu;
    MqttClient* client = nullptr;  // guarded by mu
  };
  const std::shared_ptr<PushLink> push_link_ = std::make_shared<PushLink>();
  base::Status SendControl(const base::Context& ctx, std::string_view frame);
  // Sends the rest of a half-written frame if the socket takes it now.
  void FlushBacklog();

  base::Status Request(const base::Context& ctx, bool subscribe, std::string_view filter);
  base::Status PublishAcknowledged(const base::Context& ctx, std::string_view topic, std::string_view payload);
  // The two halves of it: reserves an id and writes the message / waits for
  // its PUBACK.
  base::Result<std::shared_ptr<Pending>> SendAcknowledged(const base::Context& ctx, std::string_view topic,
                                                          std::string_view payload);
  base::Status AwaitAcknowledged(const base::Context& ctx, Pending& p);
  // Takes a free packet id for `p` (waiting for one within `ctx`).
  base::Result<uint16_t> Reserve(const base::Context& ctx, const std::shared_ptr<Pending>& p);
  // Waits until `p` is done or `ctx`'s deadline (on the client's clock) or
  // cancellation; the caller holds mu_.
  void AwaitAck(const base::Context& ctx, Pending& p, std::unique_lock<std::mutex>& lk);
  // Frees `id`; the caller holds mu_.
  void Release(uint16_t id);
  // Sends the publications kept over a loss on the new connection; the
  // caller holds write_mu_ with fd_ set.
  void ResendLocked();
  base::Clock::time_point Now() const { return options_.clock ? options_.clock() : base::Clock::now(); }
  int64_t NowNanos() const;
  // How long the session thread may sleep for `d` on the client's clock: a
  // clock of the caller's is looked at again within 50 ms.
  base::Clock::duration SleepFor(base::Clock::duration d) const;

  // Session thread.
  void RunSession(int fd);
  base::Error Serve(int fd);  // until the connection ends; returns why
  base::Status Handle(const MqttPacket& p);
  void TakeDown(int fd, const base::Error& cause);
  // Waits `d` unless stopping; false when stopping.
  bool Pause(std::chrono::milliseconds d);

  // Event thread.
  void Post(std::function<void()> event);
  void RunEvents();

  const Options options_;
  const Observer observer_;

  // The socket and everything written to it.
  std::timed_mutex write_mu_;
  int fd_ = -1;               // guarded by write_mu_; -1 while not connected
  uint64_t connection_ = 0;   // guarded by write_mu_: counts connections
  std::atomic<bool> up_{false};  // fd_ >= 0, for a look without the lock
  std::string backlog_;       // guarded by write_mu_: rest of a half-written frame
  std::atomic<bool> has_backlog_{false};
  std::atomic<bool> stalled_{false};           // a writer waits for the socket
  std::atomic<int64_t> last_sent_{0};          // steady-clock nanoseconds
  base::Error down_cause_{"MQTT client not connected"};  // guarded by write_mu_

  // Requests awaiting acknowledgement, and the session's state.
  std::mutex mu_;
  std::condition_variable window_cv_;  // an id was freed
  std::map<uint16_t, std::shared_ptr<Pending>> pending_;
  uint16_t next_id_ = 0;
  uint64_t next_seq_ = 0;  // order of QoS 1 publications
  bool stopping_ = false;
  int wake_fd_ = -1;  // eventfd: tells the session thread to stop

  // Events for the observer.
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::deque<std::function<void()>> events_;
  bool events_done_ = false;

  std::thread session_;
  std::thread events_thread_;
};

}  // namespace trel::sdk::conn::mq
