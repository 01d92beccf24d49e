#include "sdk/conn/mq/mq.h"

#include <cctype>

#include "base/format.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/rabbit.h"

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

base::Result<Queue> NewMQ(const Config& config) {
  std::string type = config.type;
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "MQTT") return NewMQTTClient(config.mqtt);
  if (type == "KAFKA") return NewKafkaClient(config.kafka);
  if (type == "RABBIT") return NewRabbitClient(config.rabbit);
  return base::Error("未知mq类型");
}

std::vector<std::string> SplitTopic(std::string_view topic, int split_n, char sep) {
  std::vector<std::string> pieces;
  if (split_n == 0) return pieces;
  size_t start = 0;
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
