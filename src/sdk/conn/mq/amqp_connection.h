// One AMQP 0-9-1 connection shared by many threads (rabbitmq-c underneath).
//
// rabbitmq-c must not be used from two threads at once, so one I/O thread
// owns the connection: callers hand their operation over and wait for its
// outcome, and the thread runs many operations at once. Publications share
// a few long-lived channels in confirm mode (AmqpSettings::publish_channels):
// they go out back to back, many in flight per channel, and each caller is
// answered by the broker's confirm of its own publication. Consumers and
// their set-up take a channel of their own; replies are matched by channel
// number. The same thread sends and checks heartbeats, notices a lost
// connection and hands deliveries to consumers.
//
//   DialAbort abort;  // lets another thread stop a dial in progress
//   auto conn = AmqpConnection::Dial(settings, &abort, [](const base::Error& cause) { ... });
//   if (!conn.ok()) return conn.error();
//   RETURN_IF_ERROR((*conn)->Publish(ctx, "trelmovan", "data.p1.t1.d1", payload));
//   RETURN_IF_ERROR((*conn)->Close(std::chrono::seconds(5)));
//
// A connection is never re-established: once lost, every operation fails at
// once with the loss ("RabbitMQ连接已断开,<cause>"); the owner dials a new one.
// After Close every operation fails with "RabbitMQ连接已关闭".
//
// Threads: every operation may be called from any thread except the
// connection's own (the lost function runs there and must not call back).
// Lifetime: the destructor stops the I/O thread (without the closing
// handshake when Close was not called) and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/amqp_deliveries.h"
#include "sdk/conn/mq/dial_abort.h"

namespace trel::sdk::conn::mq {

struct AmqpSettings {
  std::string host;
  int port = 5672;
  std::string vhost = "/";
  std::string username;
  std::string password;  // only sent to the broker, never logged or put in an error
  // Requested heartbeat interval; the broker may ask for a shorter one; 0
  // turns heartbeats off. Without anything heard from the broker for two
  // intervals, or with data written that it has not taken for two (requested)
  // intervals, the connection counts as lost.
  std::chrono::seconds heartbeat{10};
  // Bound of the TCP connection and the protocol handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Channels of subscriptions being set up or cancelled at once, and of
  // publications with publish_channels 0 (also capped by the broker's
  // channel limit); further operations wait their turn in order.
  int max_channels_in_flight = 128;
  // Long-lived channels in confirm mode that publications are spread over
  // (each publication on the one with the fewest unconfirmed); opened when
  // first needed and replaced when the broker closes one. 0: every
  // publication opens a channel of its own, publishes and closes it (the
  // broker handles that far worse; kept as a fallback).
  int publish_channels = 4;
  // The clock heartbeats, the connect deadline and the closing handshake's
  // deadline are measured by; null: the steady clock.
  std::function<base::Clock::time_point()> clock;
};

// Why an operation failed, for callers that act on it.
struct AmqpFailure : base::ErrorDetail {
  enum class Kind {
    kBroker,  // the broker refused it (reply_code says why), the connection is fine
    kLost,    // the connection is gone
    kClosed,  // Close was called
  };
  Kind kind;
  int reply_code = 0;  // AMQP reply code of a broker refusal
  AmqpFailure(Kind k, int code) : kind(k), reply_code(code) {}
};

class AmqpConnection {
 public:
  // Called once, on the connection's I/O thread, when the connection is
  // lost (not after Close); must return quickly and not call back.
  using LostFunc = std::function<void(const base::Error& cause)>;

  // Connects and logs in (PLAIN) with `settings`, at most for
  // settings.connect_timeout. Errors name the address and the cause
  // ("dial tcp 127.0.0.1:5672: connect: connection refused") or carry the
  // broker's refusal ("Exception (403) Reason: \"ACCESS_REFUSED - ...\"");
  // never the password. `abort` may be null.
  static base::Result<std::shared_ptr<AmqpConnection>> Dial(const AmqpSettings& settings, DialAbort* abort,
                                                            LostFunc on_lost);

  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // Publishes `body` unchanged (delivery mode 1, content type "text/plain",
  // not mandatory, not immediate) on the publishing channel with the fewest
  // unconfirmed publications, and returns once the broker confirmed it
  // (basic.ack, alone or as part of a `multiple` one). Errors:
  //  - basic.nack (a queue that refuses overflow): "RabbitMQ refused the
  //    message to exchange \"x\" (basic.nack)", AmqpFailure kBroker, code 0;
  //  - the broker closed the channel for a publication to this exchange
  //    (no such exchange): the broker's error ("Exception (404) Reason:
  //    ..."), kBroker with its reply code. The channel's other unconfirmed
  //    publications go out again on a fresh channel (and may then arrive
  //    twice); the closed channel is replaced when next needed;
  //  - a returned publication (none are expected, as none is mandatory):
  //    the broker's reply;
  //  - the connection lost before the confirm: the loss (kLost).
  // Waits at most until the context's deadline ("context deadline
  // exceeded"; the message may still go out). With publish_channels 0 it
  // opens a channel, publishes and closes it instead, and returns once the
  // broker closed the channel.
  base::Status Publish(const base::Context& ctx, std::string_view exchange, std::string_view routing_key,
                       std::string_view body);
  // The same publication without waiting: `done` gets what Publish would
  // return, once, on the connection's I/O thread (or at once on the
  // caller's, when the connection is already lost, closed or `ctx` done).
  // A publication still unconfirmed at `ctx`'s deadline fails with the
  // context's error then; a cancellation without deadline is not watched.
  // `done` must return quickly and must not call back into the connection.
  // `in_order`: on the first publishing channel, so that such publications
  // reach the broker in the order they were made (publications spread over
  // channels may overtake each other; with publish_channels 0 they may
  // anyway).
  void PublishAsync(const base::Context& ctx, std::string_view exchange, std::string_view routing_key,
                    std::string_view body, std::function<void(base::Status)> done, bool in_order = false);

  // Opens a channel that stays open for the consumer: declares the queue and
  // the exchange, binds them, sets the prefetch and starts consuming with
  // acknowledgements. Deliveries are pushed to `deliveries` until the
  // consumer is cancelled or the connection ends; each must be acknowledged
  // with Ack. Returns the consumer's channel.
  base::Result<uint16_t> Consume(const base::Context& ctx, const ConsumerSetup& setup,
                                 std::shared_ptr<Deliveries> deliveries);
  // Cancels the consumer of `deliveries` on `channel` and closes its channel;
  // Ok when it has already ended. `deliveries` is closed when this returns Ok.
  base::Status Cancel(const base::Context& ctx, uint16_t channel, const std::shared_ptr<Deliveries>& deliveries);
  // Acknowledges one delivery of the consumer of `deliveries`; does not wait.
  void Ack(uint16_t channel, const std::shared_ptr<Deliveries>& deliveries, uint64_t delivery_tag);

  // Lets operations in flight finish, then closes the connection with the
  // closing handshake, all within `timeout`. Operations still waiting fail
  // with "RabbitMQ连接已关闭". An error when the connection was already lost or
  // the broker did not confirm in time.
  base::Status Close(std::chrono::milliseconds timeout);

  // The negotiated heartbeat interval (0: none) and channel limit.
  std::chrono::seconds heartbeat() const { return heartbeat_; }
  int channel_max() const { return channel_max_; }

 private:
  struct Work;
  struct Channel;
  class Loop;
  AmqpConnection(void* state, int fd, const AmqpSettings& settings, LostFunc on_lost);

  base::Status Submit(std::shared_ptr<Work> work);
  void Wake();

  // Wakes the I/O thread for a push that a thread's batch (base::FlushBatch)
  // runs later, maybe after the connection is gone.
  struct WakeLink {
    std::mutex mu;
    int fd = -1;  // the connection's event_fd_, -1 once it is closed
    void Wake();
  };

  std::unique_ptr<Loop> loop_;  // state owned by the I/O thread
  const std::chrono::seconds heartbeat_;
  const int channel_max_;
  const int event_fd_;  // wakes the I/O thread
  const std::shared_ptr<WakeLink> wake_link_;

  std::mutex mu_;  // guards the members below
  std::condition_variable finished_cv_;
  std::deque<std::shared_ptr<Work>> submitted_;
  std::optional<base::Error> dead_;  // why operations fail at once
  bool closing_ = false;
  bool finished_ = false;  // the I/O thread is done with the socket
  base::Clock::time_point close_deadline_;  // on the steady clock, for the caller's wait
  std::chrono::milliseconds close_timeout_{0};  // for the I/O thread, on the connection's clock
  int fd_ = -1;  // the socket while the I/O thread uses it (for an abrupt stop)
  base::Status close_result_;

  std::thread thread_;
};

}  // namespace trel::sdk::conn::mq
