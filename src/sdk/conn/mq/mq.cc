#include "sdk/conn/mq/mq.h"

#include <cctype>

#include "base/format.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/mqtt.h"

namespace trel::sdk::conn::mq {

std::string MQTTConfig::DNS() const { return base::Sprintf("tcp://%s:%d", host, port); }

base::Result<Queue> NewMQ(const Config& config) {
  std::string type = config.type;
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "MQTT") return NewMQTTClient(config.mqtt);
  if (type == "KAFKA") return NewKafkaClient(config.kafka);
  // The RabbitMQ client is not built into this driver yet.
  if (type == "RABBIT") return base::Errorf("暂不支持的mq类型: %s", config.type);
  return base::Error("未知mq类型");
}

std::vector<std::string> SplitTopic(std::string_view topic, int split_n) {
  std::vector<std::string> pieces;
  if (split_n == 0) return pieces;
  size_t start = 0;
  while (split_n < 0 || static_cast<int>(pieces.size()) < split_n - 1) {
    size_t slash = topic.find('/', start);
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
