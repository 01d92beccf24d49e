// The "mq.kafka" settings turned into librdkafka configuration properties.
//
//   ASSIGN_OR_RETURN(KafkaSettings s, GetConfig(config, KafkaOptions{}));
//   for (const auto& [name, value] : s.common) rd_kafka_conf_set(conf, name, value, ...);
//
// The README's configuration section lists which property each key becomes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/kafka_partitioner.h"

namespace trel::sdk::conn::mq {

// Settings of the Kafka client that the configuration does not carry. They
// are parameters so that tests can shorten them; the defaults are what the
// driver uses.
struct KafkaOptions {
  // How long NewKafkaClient waits for the first answer of the brokers; it
  // fails earlier once every broker refused the connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // How long a message may wait for its acknowledgement in the client,
  // retries included (librdkafka's message.timeout.ms): the four attempts of
  // 10 s each with their 100 ms pauses.
  std::chrono::milliseconds delivery_timeout{40300};
  // Messages and kilobytes waiting in the client for their brokers; a
  // publication beyond either fails at once.
  int queue_max_messages = 100000;
  int queue_max_kbytes = 64 * 1024;
  // How long closing waits for messages still on their way.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // Pause between the end of a subscription and the observers' Lost/Connect.
  std::chrono::milliseconds resubscribe_delay{std::chrono::seconds(1)};
};

// A Kafka protocol version as "X.Y.Z" (X >= 1) or "0.X.Y.Z".
class KafkaVersion {
 public:
  // Fails with "invalid version `<text>`".
  static base::Result<KafkaVersion> Parse(std::string_view text);
  KafkaVersion(uint32_t major, uint32_t minor, uint32_t very_minor, uint32_t patch)
      : parts_{major, minor, very_minor, patch} {}
  // 0.10.2.0, assumed when the configuration names none.
  static KafkaVersion Default() { return KafkaVersion(0, 10, 2, 0); }
  // The text librdkafka's broker.version.fallback takes.
  std::string String() const;
  bool AtLeast(const KafkaVersion& other) const { return parts_ >= other.parts_; }

 private:
  std::array<uint32_t, 4> parts_;  // major, minor, very minor, patch
};

using KafkaProperties = std::vector<std::pair<std::string, std::string>>;

struct KafkaSettings {
  KafkaProperties common;    // every client: the producer and each consumer
  KafkaProperties producer;  // the producer only
  KafkaProperties consumer;  // the consumers of subscriptions only
  Balancer balancer = Balancer::kHash;
};

// Fails with "kafka地址为空" without brokers, with
// "解析kafka的version错误:<cause>" for a version that does not parse, and
// for `required_acks` other than 1 (the partition leader acknowledges) or
// -1 (every in-sync replica does).
base::Result<KafkaSettings> GetConfig(const KafkaConfig& config, const KafkaOptions& options);

}  // namespace trel::sdk::conn::mq
