// The message-queue interface through which every report leaves the process.
//
// A topic is a list of segments; each implementation maps the list onto its
// broker's addressing (MQTT joins the segments with "/"). Implementations:
// MQTT, RabbitMQ, Kafka; NewMQ picks one from the configuration.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/config.h"

namespace trel::sdk::conn::mq {

class MQ;

// Observer of the connection: Connect after every (re)connection, Lost after
// the connection was lost. An error from either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual base::Status Connect(MQ& mq) = 0;
  virtual base::Status Lost(MQ& mq) = 0;
};

// Called once for every message received on a subscription, with the full
// topic, the topic cut into at most splitN pieces, and the payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& pieces,
                                   const std::string& payload)>;

// One message of a batch (see MQ::PublishAcknowledged).
struct Message {
  const std::vector<std::string>* topic;
  std::string_view payload;
};

// Waits for the outcomes of a batch of publications, in their order; call
// it once.
using AwaitOutcomes = std::function<std::vector<base::Status>()>;

// All operations may be called from any thread.
class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual base::Status Consume(const base::Context& ctx, const std::vector<std::string>& topic_params,
                               int split_n, Handler handler) = 0;
  // Sends one message and waits until the client reports it done.
  virtual base::Status Publish(const base::Context& ctx, const std::vector<std::string>& topic_params,
                               std::string_view payload) = 0;
  // The same publication for a caller that does not wait: `done` gets what
  // Publish would return, exactly once, on whichever thread learns it (the
  // client's own, or the caller's before this returns), and must return
  // quickly without calling back into the queue. A client that learns the
  // outcome only later (a broker's confirm) spares the caller's thread the
  // wait; the others publish as Publish does.
  virtual void PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic_params,
                            std::string_view payload, std::function<void(base::Status)> done) {
    done(Publish(ctx, topic_params, payload));
  }
  // Publishes `messages` in their order, all in flight at once, each
  // acknowledged by the broker whatever the queue's settings (MQTT at QoS 1,
  // RabbitMQ confirmed, Kafka acknowledged as configured). The messages are
  // sent (or copied) when this returns; the returned function waits for
  // their outcomes within `ctx`. The broker receives them in that order
  // unless one fails, batches included: a second batch started before the
  // first one's outcomes are awaited comes after it.
  virtual AwaitOutcomes PublishAcknowledged(const base::Context& ctx, std::span<const Message> messages);
  virtual base::Status UnSubscription(const base::Context& ctx, const std::vector<std::string>& topic_params) = 0;
  // Whether the connection to the broker is up now, as far as the client
  // knows (for health checks: it never blocks).
  virtual bool Connected() const = 0;
};

// Whether `err`, from a publication, says that the message itself can never
// be published (too long for the protocol, no topic): trying it again is of
// no use. Other failures (no connection, a refusal, no acknowledgement in
// time) may pass.
bool IsUndeliverable(const base::Error& err);

// The queue types as operators' metrics name them (the `type` label of
// trelmovan_ingestor_queue_up and _queue_reconnects_total).
inline constexpr std::string_view kMqttType = "mqtt";
inline constexpr std::string_view kRabbitType = "rabbitmq";
inline constexpr std::string_view kKafkaType = "kafka";
// The name above of the queue "mq.type" configures ("mqtt", "rabbit" or
// "kafka", letter case ignored); the configured text itself for any other,
// which NewMQ refuses.
std::string_view QueueTypeName(std::string_view type);

// Counts a connection to the broker made again after it was lost, under
// `type` (one of the names above).
void CountReconnect(std::string_view type);

// Whether the publication whose outcome this thread holds was kept by store
// and forward (spooled.h) because the broker could not take it, rather than
// taken by the broker: within PublishAsync's `done` called with Ok, and
// right after Publish returned Ok on this thread. Always false for a queue
// without a spool. Clears the answer, so that a later publication through
// another queue does not see it. A thread-local read and write, for
// counting points by where they went.
bool TakeKeptInSpool();

// Sets what TakeKeptInSpool answers on this thread from construction to
// destruction (for the spool's `done` calls).
class KeptInSpoolScope {
 public:
  explicit KeptInSpoolScope(bool kept);
  ~KeptInSpoolScope();
  KeptInSpoolScope(const KeptInSpoolScope&) = delete;
  KeptInSpoolScope& operator=(const KeptInSpoolScope&) = delete;

 private:
  bool outer_;
};
// Sets what TakeKeptInSpool answers on this thread until it is taken or
// set again (for the spool's Publish).
void SetKeptInSpool(bool kept);

// What a client attaches to the errors IsUndeliverable recognises.
struct UndeliverableDetail final : base::ErrorDetail {};
base::Error Undeliverable(base::Error err);

// For implementations of PublishAcknowledged: calls `publish` for each of
// `n` messages with its index and the function that takes its outcome, and
// returns the wait until every outcome came (each publication bounds its
// own wait).
using EachPublication = std::function<void(size_t index, std::function<void(base::Status)> done)>;
AwaitOutcomes PublishEach(size_t n, const EachPublication& publish);

// Closes the queue's connection; called once when the process stops.
using CleanFunc = std::function<void()>;

// A connected queue and the function that closes it. The owner keeps `mq`
// alive until after `clean` has run.
struct Queue {
  std::unique_ptr<MQ> mq;
  CleanFunc clean;
};

// Creates the queue chosen by `type` (letter case ignored): "mqtt", "rabbit"
// or "kafka"; anything else fails with "未知mq类型". Blocks until the first
// connection succeeds or fails; a failed first connection is not retried.
// With "mq.spool.dir" set, the queue stands behind a spool instead (see
// spooled.h): the spool is opened here, and the connection is made in the
// background, retried until it succeeds.
base::Result<Queue> NewMQ(const Config& config);

// Cuts a received topic at `sep` into at most `split_n` pieces, the last
// piece keeping the remainder; a negative `split_n` cuts at every `sep`, 0
// gives no pieces.
std::vector<std::string> SplitTopic(std::string_view topic, int split_n, char sep = '/');

// Joins topic segments with `sep`.
std::string JoinTopic(const std::vector<std::string>& segments, std::string_view sep);

}  // namespace trel::sdk::conn::mq
