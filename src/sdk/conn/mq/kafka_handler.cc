// One subscription of the Kafka queue: a group consumer of its own, polled
// by the subscription's thread, which hands matching messages to the
// handler and, once the subscription is over, asks the observers to
// subscribe again.
#include <cstring>
#include <utility>

#include "base/format.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/kafka_client.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

// How long the thread waits in librdkafka before it looks at the
// subscription's context again.
constexpr auto kPollInterval = 100ms;

std::string FilterPattern(std::string_view subscription) {
  std::string pattern = "^";
  for (size_t i = 0; i < subscription.size(); ++i) {
    char c = subscription[i];
    if (c == '+') {
      pattern += "[^/]+";
    } else if (c == '#') {
      pattern += ".*";
    } else {
      pattern += re2::RE2::QuoteMeta(subscription.substr(i, 1));
    }
  }
  return pattern + "$";
}

re2::RE2::Options FilterOptions() {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // Topics are bytes; "." and [^/] step over single bytes, as the key was
  // written.
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  return opts;
}

std::string MemberID(rd_kafka_t* rk) {
  char* id = rd_kafka_memberid(rk);
  if (id == nullptr) return "";
  std::string out(id);
  rd_kafka_mem_free(rk, id);
  return out;
}

// librdkafka has no accessor for the group generation; its serialised group
// metadata starts with the magic "CGMDv2:" and the generation as a native
// int32. Anything else reads as -1.
int32_t GenerationID(rd_kafka_t* rk) {
  static constexpr char kMagic[] = "CGMDv2:";
  int32_t generation = -1;
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(rk);
  if (md == nullptr) return generation;
  void* buf = nullptr;
  size_t size = 0;
  if (rd_kafka_error_t* err = rd_kafka_consumer_group_metadata_write(md, &buf, &size); err != nullptr) {
    rd_kafka_error_destroy(err);
  } else {
    constexpr size_t kMagicLen = sizeof(kMagic) - 1;
    if (size >= kMagicLen + sizeof(generation) && std::memcmp(buf, kMagic, kMagicLen) == 0) {
      std::memcpy(&generation, static_cast<char*>(buf) + kMagicLen, sizeof(generation));
    }
    rd_kafka_mem_free(rk, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return generation;
}

}  // namespace

KafkaTopicFilter::KafkaTopicFilter(std::string_view subscription)
    : re_(FilterPattern(subscription), FilterOptions()) {}

bool KafkaTopicFilter::Matches(std::string_view topic) const {
  return re_.ok() && re2::RE2::FullMatch(topic, re_);
}

KafkaHandler::KafkaHandler(Kafka& k, std::vector<std::string> topic_params, int split_n, Handler handler,
                           const base::Context& parent)
    : split_n_(split_n),
      handler_(std::move(handler)),
      k_(k),
      topic_params_(std::move(topic_params)),
      topic_string_(JoinTopic(topic_params_, "/")),
      filter_(topic_string_),
      log_(logger::Default().WithContext(parent)) {
  std::tie(ctx_, cancel_) = parent.WithCancel();
}

KafkaHandler::~KafkaHandler() {
  Stop();
  if (consumer_ != nullptr) rd_kafka_destroy(consumer_);
}

base::Status KafkaHandler::Consume() {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  base::Status st = SetProperties(conf, k_.settings().common);
  if (st.ok()) st = SetProperties(conf, k_.settings().consumer);
  if (!st.ok()) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("创建消费者错误:%w", st.error());
  }
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_rebalance_cb(conf, &KafkaHandler::OnRebalance);
  rd_kafka_conf_set_log_cb(conf, &LogToLogger);
  char errstr[512];
  consumer_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (consumer_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("创建消费者错误:%w", base::Error(errstr));
  }
  // Group events and messages all come through the consumer poll.
  rd_kafka_poll_set_consumer(consumer_);
  thread_ = std::thread([this] { Run(); });
  return base::Ok();
}

void KafkaHandler::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void KafkaHandler::Run() {
  std::optional<base::Error> err = ConsumeLoop();
  // Leave the group before the observers are asked to subscribe again, or
  // the new member's arrival would rebalance this one out once more.
  rd_kafka_consumer_close(consumer_);
  if (err) {
    log_.Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", topic_params_, *err);
  } else {
    log_.Infof("订阅数据,发起停止,topic:%+v", topic_params_);
  }
  k_.Clean();
  finished_.store(true, std::memory_order_release);
}

std::optional<base::Error> KafkaHandler::ConsumeLoop() {
  const std::string& topic = topic_params_[0];
  log_.Infof("订阅数据,topic:%s", topic);
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t joined = rd_kafka_subscribe(consumer_, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (joined != RD_KAFKA_RESP_ERR_NO_ERROR) {
    base::Error err(rd_kafka_err2str(joined));
    log_.Errorf("订阅数据,消费错误,topic:%s,错误:%v", topic, err);
    cancel_();
    return err;
  }
  while (true) {
    if (ctx_.Done()) {
      log_.Infof("订阅数据,上下文消费错误停止,topic:%s", topic);
      return std::nullopt;
    }
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(consumer_, static_cast<int>(kPollInterval.count()));
    if (msg == nullptr) continue;
    if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      HandlerMessage(*msg);
      rd_kafka_message_destroy(msg);
      continue;
    }
    base::Error err(rd_kafka_message_errstr(msg));
    rd_kafka_message_destroy(msg);
    log_.Errorf("订阅数据,收到错误,topic:%s,错误:%v", topic, err);
    cancel_();
    return err;
  }
}

void KafkaHandler::OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions,
                               void* opaque) {
  auto* self = static_cast<KafkaHandler*>(opaque);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    rd_kafka_assign(rk, partitions);
    self->assigned_ = true;
    self->Setup();
    return;
  }
  rd_kafka_assign(rk, nullptr);
  if (self->assigned_) {
    self->assigned_ = false;
    self->Cleanup();
  }
}

void KafkaHandler::Setup() {
  member_id_ = MemberID(consumer_);
  generation_id_ = GenerationID(consumer_);
  log_.Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", topic_params_, member_id_, generation_id_);
}

void KafkaHandler::Cleanup() {
  // The session's own ids: when closing, the member has left by now.
  log_.Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", topic_params_, member_id_,
             generation_id_);
  // A group session is over: so is the subscription.
  cancel_();
}

void KafkaHandler::HandlerMessage(const rd_kafka_message_t& msg) {
  std::string topic = rd_kafka_topic_name(msg.rkt);
  topic += '/';
  if (msg.key != nullptr) topic.append(static_cast<const char*>(msg.key), msg.key_len);
  if (filter_.Matches(topic)) {
    std::string payload;
    if (msg.payload != nullptr) payload.assign(static_cast<const char*>(msg.payload), msg.len);
    handler_(topic, SplitTopic(topic, split_n_), payload);
  }
  // Consumed, matching or not; committed with the next automatic commit.
  rd_kafka_offset_store(msg.rkt, msg.partition, msg.offset);
}

}  // namespace trel::sdk::conn::mq
