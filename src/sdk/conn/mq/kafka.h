// The Kafka implementation of MQ (librdkafka underneath).
//
// Addressing: for the topic segments s1, s2, ..., sn the Kafka topic is s1
// and the message key s2/.../sn; a single segment is both topic and key.
// The value is the payload unchanged. A data point for project p, table t,
// device d goes to topic "data" with key "p/t/d"; the partition follows
// from the key by the configured balancer (kafka_partitioner.h).
//
//   ASSIGN_OR_RETURN(Queue q, NewKafkaClient(cfg.mq.kafka));
//   RETURN_IF_ERROR(q.mq->Publish(ctx.WithTimeout(5s), {"data", "p", "t", "d"}, json));
//   ...
//   q.clean();   // before q.mq goes away
//
// Publish is synchronous: it returns once the partition leader acknowledged
// the message. Any number of threads publish at once through the one
// producer; each waits only for its own message.
//
// Consume subscribes in a consumer group ("groupID") to the Kafka topic s1
// and hands on the messages whose rebuilt topic "<topic>/<key>" matches the
// subscription (KafkaTopicFilter). A subscription lasts until its context
// ends, an error arrives or the group rebalances; then, after a pause, every
// registered Callback gets Lost and Connect so that it can subscribe again.
// Handlers run one after another on the subscription's own thread.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/error.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/kafka_config.h"
#include "sdk/conn/mq/mq.h"

namespace trel::sdk::conn::mq {

// Builds the client from `config` (see GetConfig) and waits until a broker
// answers: at most options.connect_timeout ("Local: Timed out"), less once
// every broker refused the connection ("Local: All broker connections are
// down"). Errors: "创建kafka客户端错误:<cause>". The clean function
// ends every subscription, gives messages on their way
// options.close_timeout, then closes the client; later publications fail
// with "客户端为空". Do not call it from a handler or an observer.
base::Result<Queue> NewKafkaClient(const KafkaConfig& config, const KafkaOptions& options = {});

// A subscription's topic filter over "/"-separated topics: "+" stands for
// one or more characters other than "/", "#" for any characters, "/"
// included; every other character stands for itself. So "data/+/t1/#"
// matches "data/p1/t1/d1" but not "data//t1/d1", and "a.b" does not match
// "axb".
class KafkaTopicFilter {
 public:
  explicit KafkaTopicFilter(std::string_view subscription);
  bool Matches(std::string_view topic) const;

 private:
  re2::RE2 re_;
};

}  // namespace trel::sdk::conn::mq
