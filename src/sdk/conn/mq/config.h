// Settings of the message queue (the "mq" section of the configuration).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace trel::sdk::conn::mq {

struct MQTTConfig {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;  // never logged in the clear
  uint64_t keep_alive = 0;        // accepted, not used
  uint64_t connect_timeout = 0;   // accepted, not used
  uint64_t protocol_version = 0;  // accepted, not used
  // Quality of service of publications: 0 (the default) writes them and
  // returns; 1 returns once the broker acknowledged them (PUBACK), sending
  // them again after a reconnection when the acknowledgement is missing.
  int64_t qos = 0;
  // The longest pause between reconnection attempts (the pause doubles from
  // one second up to it).
  std::chrono::nanoseconds max_reconnect_interval{std::chrono::minutes(10)};
  // The broker address "tcp://host:port".
  std::string DNS() const;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Host", "host", &MQTTConfig::host),
                      base::Field("Port", "port", &MQTTConfig::port),
                      base::Field("Username", "username", &MQTTConfig::username),
                      base::Field("Password", "password", &MQTTConfig::password),
                      base::Field("KeepAlive", "keepAlive", &MQTTConfig::keep_alive),
                      base::Field("ConnectTimeout", "connectTimeout", &MQTTConfig::connect_timeout),
                      base::Field("ProtocolVersion", "protocolVersion", &MQTTConfig::protocol_version),
                      base::Field("QoS", "qos", &MQTTConfig::qos),
                      base::Field("MaxReconnectInterval", "maxReconnectInterval",
                                  &MQTTConfig::max_reconnect_interval)};
  }
};

struct RabbitMQConfig {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;  // never logged in the clear
  std::string vhost;
  std::string exchange;  // used when an operation's context names none
  std::string queue;     // used when a subscription's context names none
  // The AMQP URI "amqp://user:password@host:port/vhost", unescaped: for
  // display only, connections take the fields one by one.
  std::string DNS() const;
  // The same with the password masked, for logs.
  std::string MaskedDNS() const;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Host", "host", &RabbitMQConfig::host),
                      base::Field("Port", "port", &RabbitMQConfig::port),
                      base::Field("Username", "username", &RabbitMQConfig::username),
                      base::Field("Password", "password", &RabbitMQConfig::password),
                      base::Field("VHost", "vHost", &RabbitMQConfig::vhost),
                      base::Field("Exchange", "exchange", &RabbitMQConfig::exchange),
                      base::Field("Queue", "queue", &RabbitMQConfig::queue)};
  }
};

struct KafkaConfig {
  std::vector<std::string> brokers;
  std::string version;
  std::string group_id;
  std::string client_id;
  int64_t max_open_requests = 0;
  std::string balancer;
  std::optional<int32_t> partition;
  std::optional<bool> auto_commit;
  // Acknowledgements a publication waits for: 1 (the default) the
  // partition leader's, -1 every in-sync replica's.
  int64_t required_acks = 1;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Brokers", "brokers", &KafkaConfig::brokers),
                      base::Field("Version", "version", &KafkaConfig::version),
                      base::Field("GroupID", "groupID", &KafkaConfig::group_id),
                      base::Field("ClientID", "clientID", &KafkaConfig::client_id),
                      base::Field("MaxOpenRequests", "maxOpenRequests", &KafkaConfig::max_open_requests),
                      base::Field("Balancer", "balancer", &KafkaConfig::balancer),
                      base::Field("Partition", "partition", &KafkaConfig::partition),
                      base::Field("AutoCommit", "autoCommit", &KafkaConfig::auto_commit),
                      base::Field("RequiredAcks", "requiredAcks", &KafkaConfig::required_acks)};
  }
};

// Store and forward ("mq.spool"): publications the broker cannot take now
// wait in a directory on disk and are forwarded, in order, once it can.
struct SpoolConfig {
  // The spool's directory, which must exist and be writable; empty (the
  // default): no spool, a failed publication fails.
  std::string dir;
  // When spooled messages are flushed to the disk itself: "batch" (once per
  // batch of requests a serving thread handles), "always" (before each
  // publication returns) or "never" (left to the kernel).
  std::string sync = "batch";
  // Bound of the directory's files, in bytes; past it a publication fails
  // as without a spool.
  int64_t max_bytes = int64_t{1} << 30;
  // How long a publication waits for the broker before it is spooled
  // instead (bounded by "mq.timeout" too).
  std::chrono::nanoseconds wait{std::chrono::seconds(1)};
  static constexpr auto Fields() {
    return std::tuple{base::Field("Dir", "dir", &SpoolConfig::dir), base::Field("Sync", "sync", &SpoolConfig::sync),
                      base::Field("MaxBytes", "maxBytes", &SpoolConfig::max_bytes),
                      base::Field("Wait", "wait", &SpoolConfig::wait)};
  }
};

struct Config {
  std::string type;
  std::chrono::nanoseconds timeout{0};
  MQTTConfig mqtt;
  RabbitMQConfig rabbit;
  KafkaConfig kafka;
  SpoolConfig spool;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Type", "type", &Config::type),
                      base::Field("Timeout", "timeout", &Config::timeout),
                      base::Field("MQTT", "mqtt", &Config::mqtt),
                      base::Field("Rabbit", "rabbit", &Config::rabbit),
                      base::Field("Kafka", "kafka", &Config::kafka),
                      base::Field("Spool", "spool", &Config::spool)};
  }
};

}  // namespace trel::sdk::conn::mq
