/*
 * Picks the queue implementation for a configuration and supplies helpers the queues share. NewMQ
 * normalises the type name, checks MQTT settings early and either connects at once or hands the
 * connector to the spooling queue. Batch publication starts one asynchronous publication per
 * message and returns a function that waits for all their results. The rest carries a per-thread
 * spool flag, marks errors as undeliverable, and splits and joins topics.
 */
#include "sdk/conn/mq/mq.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "metrics/ingestor.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/mqtt_client.h"
#include "sdk/conn/mq/rabbit.h"
#include "sdk/conn/mq/spooled.h"

namespace trel::sdk::conn::mq {

std::string MQTTConfig::DNS() const { return base::Sprintf("tcp://%s:%d", host, port); }

// Unescaped, as the platform's other services print it; MaskedDNS is the
// form for logs.
std::string RabbitMQConfig::DNS() const {
  return base::Sprintf("amqp://%s:%s@%s:%d/%s", username, password, host, port, vhost);
}

std::string RabbitMQConfig::MaskedDNS() const {
  return base::Sprintf("amqp://%s:%s@%s:%d/%s", username, "******", host, port, vhost);
}

namespace {

// What makes the queue `config.type` names, once its settings that no retry
// can mend are checked.
base::Result<std::function<base::Result<Queue>()>> ConnectorOf(const Config& config) {
  const std::string_view type = QueueTypeName(config.type);
  if (type == kMqttType) {
    RETURN_IF_ERROR(CheckMQTTConfig(config.mqtt));
    // The settings are copied into the closure, so the connector can run later, or repeatedly,
    // without the caller's Config.
    return std::function<base::Result<Queue>()>([c = config.mqtt] { return NewMQTTClient(c); });
  }
  if (type == kKafkaType) return std::function<base::Result<Queue>()>([c = config.kafka] { return NewKafkaClient(c); });
  if (type == kRabbitType) return std::function<base::Result<Queue>()>([c = config.rabbit] { return NewRabbitClient(c); });
  return base::Error("未知mq类型");
}

}  // namespace

base::Result<Queue> NewMQ(const Config& config) {
  ASSIGN_OR_RETURN(std::function<base::Result<Queue>()> connect, ConnectorOf(config));
  if (config.spool.dir.empty()) return connect();
  return NewSpooledMQ(config, std::move(connect));
}

AwaitOutcomes PublishEach(size_t n, const EachPublication& publish) {
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<base::Status> results;
    size_t left;
  };
  // Shared by the callbacks and the returned waiter, so a late report still has somewhere to write
  // if the waiter was dropped.
  auto tally = std::make_shared<Tally>();
  tally->results.resize(n);
  tally->left = n;
  for (size_t i = 0; i < n; ++i) {
    // The callback must run exactly once per index: a missing call leaves the waiter blocked for
    // good. It may run on another thread or before publish returns.
    publish(i, [tally, i](base::Status st) {
      std::lock_guard lk(tally->mu);
      tally->results[i] = std::move(st);
      if (--tally->left == 0) tally->cv.notify_all();
    });
  }
  return [tally] {
    std::unique_lock lk(tally->mu);
    tally->cv.wait(lk, [&] { return tally->left == 0; });
    // Moves the results out, so the waiter is good for one call. With n = 0 it returns an empty
    // vector without blocking.
    return std::move(tally->results);
  };
}

AwaitOutcomes MQ::PublishAcknowledged(const base::Context& ctx, std::span<const Message> messages) {
  // Capturing by reference works because PublishEach calls this lambda only before it returns.
  return PublishEach(messages.size(), [&](size_t i, std::function<void(base::Status)> done) {
    PublishAsync(ctx, *messages[i].topic, messages[i].payload, std::move(done));
  });
}

std::string_view QueueTypeName(std::string_view type) {
  auto is = [type](std::string_view name) {
    return std::equal(type.begin(), type.end(), name.begin(), name.end(), [](char a, char b) {
      // Only the configured text is lowered, so the names compared against must be lower case.
      return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
  };
  if (is("mqtt")) return kMqttType;
  if (is("rabbit")) return kRabbitType;
  if (is("kafka")) return kKafkaType;
  // An unknown type comes back as a view of the caller's text, valid only as long as that text.
  return type;
}

void CountReconnect(std::string_view type) { metrics::Ingestor().queue_reconnects.With({type}).Add(); }

namespace {
thread_local bool t_kept_in_spool = false;
}  // namespace

// Reading clears the flag, so one publication's mark is not taken for the next one's on this
// thread.
bool TakeKeptInSpool() { return std::exchange(t_kept_in_spool, false); }
void SetKeptInSpool(bool kept) { t_kept_in_spool = kept; }
KeptInSpoolScope::KeptInSpoolScope(bool kept) : outer_(std::exchange(t_kept_in_spool, kept)) {}
KeptInSpoolScope::~KeptInSpoolScope() { t_kept_in_spool = outer_; }

bool IsUndeliverable(const base::Error& err) {
  return err.As<UndeliverableDetail>() != nullptr || MqttErrorKindOf(err) == MqttErrorKind::kInvalid;
}

base::Error Undeliverable(base::Error err) {
  // Copied first, because err is moved into the new error as its cause.
  std::string message = err.message();
  return base::Error(std::move(message), std::move(err)).WithDetail(std::make_shared<const UndeliverableDetail>());
}

std::vector<std::string> SplitTopic(std::string_view topic, int split_n, char sep) {
  std::vector<std::string> pieces;
  if (split_n == 0) return pieces;
  size_t start = 0;
  // Stops one piece short of split_n so that the last keeps the remaining separators: "data/p/t/d"
  // with 3 gives "data", "p", "t/d". A negative split_n splits at every separator.
  while (split_n < 0 || static_cast<int>(pieces.size()) < split_n - 1) {
    size_t slash = topic.find(sep, start);
    if (slash == std::string_view::npos) break;
    pieces.emplace_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
  pieces.emplace_back(topic.substr(start));
  return pieces;
}

std::string JoinTopic(const std::vector<std::string>& segments, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += sep;
    out += segments[i];
  }
  return out;
}

}  // namespace trel::sdk::conn::mq
