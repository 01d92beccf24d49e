#include "sdk/conn/mq/kafka_config.h"

#include <charconv>

#include "base/format.h"

namespace trel::sdk::conn::mq {
namespace {

constexpr int kDefaultMaxOpenRequests = 5;

// Reads `n` numbers separated by dots, nothing else.
bool ReadNumbers(std::string_view text, size_t n, uint32_t* out) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    auto [next, ec] = std::from_chars(p, end, out[i]);
    if (ec != std::errc()) return false;
    p = next;
  }
  return p == end;
}

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()); }

}  // namespace

base::Result<KafkaVersion> KafkaVersion::Parse(std::string_view text) {
  std::array<uint32_t, 4> parts{};
  bool ok = !text.empty() && text[0] == '0' ? ReadNumbers(text, 4, parts.data())
                                            : ReadNumbers(text, 3, parts.data());
  if (!ok || (text[0] != '0' && parts[0] == 0)) return base::Errorf("invalid version `%s`", text);
  if (text[0] != '0') return KafkaVersion(parts[0], parts[1], parts[2], 0);
  return KafkaVersion(parts[0], parts[1], parts[2], parts[3]);
}

std::string KafkaVersion::String() const {
  if (parts_[0] == 0) return base::Sprintf("0.%d.%d.%d", parts_[1], parts_[2], parts_[3]);
  return base::Sprintf("%d.%d.%d", parts_[0], parts_[1], parts_[2]);
}

base::Result<KafkaSettings> GetConfig(const KafkaConfig& config, const KafkaOptions& options) {
  if (config.brokers.empty()) return base::Error("kafka地址为空");
  KafkaVersion version = KafkaVersion::Default();
  if (!config.version.empty()) {
    auto parsed = KafkaVersion::Parse(config.version);
    if (!parsed.ok()) return base::Errorf("解析kafka的version错误:%w", parsed.error());
    version = *parsed;
  }

  if (config.required_acks != 1 && config.required_acks != -1) {
    return base::Errorf("kafka的requiredAcks错误:只能为1(分区首领确认)或-1(全部同步副本确认), 当前为%d",
                        config.required_acks);
  }

  KafkaSettings s;
  std::string brokers;
  for (const std::string& b : config.brokers) {
    if (!brokers.empty()) brokers += ',';
    brokers += b;
  }
  s.common = {
      {"bootstrap.servers", brokers},
      // Brokers from 0.10.0 on say which protocol versions they speak, and
      // librdkafka asks them whatever this says; older ones cannot be asked,
      // so their protocol is fixed by the version given here.
      {"api.version.request", version.AtLeast(KafkaVersion(0, 10, 0, 0)) ? "true" : "false"},
      {"broker.version.fallback", version.String()},
      {"max.in.flight.requests.per.connection",
       std::to_string(config.max_open_requests != 0 ? config.max_open_requests : kDefaultMaxOpenRequests)},
  };
  if (!config.client_id.empty()) s.common.emplace_back("client.id", config.client_id);

  s.producer = {
      {"acks", std::to_string(config.required_acks)},
      {"request.timeout.ms", "10000"},
      {"message.send.max.retries", "3"},
      {"retry.backoff.ms", "100"},
      // Each publication waits for its acknowledgement, so a message goes out
      // at once; under load messages still share requests, as they queue
      // behind the requests in flight.
      {"linger.ms", "0"},
      {"message.timeout.ms", Millis(options.delivery_timeout)},
      {"queue.buffering.max.messages", std::to_string(options.queue_max_messages)},
      {"queue.buffering.max.kbytes", std::to_string(options.queue_max_kbytes)},
  };

  s.consumer = {
      {"group.id", config.group_id},
      {"enable.auto.commit", config.auto_commit.value_or(true) ? "true" : "false"},
      {"auto.commit.interval.ms", "1000"},
      {"auto.offset.reset", "latest"},
      {"session.timeout.ms", "10000"},
      {"heartbeat.interval.ms", "3000"},
      {"partition.assignment.strategy", "range"},
      // The rebalance time-out the group coordinator is told.
      {"max.poll.interval.ms", "60000"},
      // A message's offset is stored for committing once its handler is done.
      {"enable.auto.offset.store", "false"},
  };
  s.balancer = ParseBalancer(config.balancer);
  return s;
}

}  // namespace trel::sdk::conn::mq
