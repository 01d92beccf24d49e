/*
 * Checks how a Kafka configuration is turned into librdkafka property lists, and which
 * configurations are refused. GetConfig yields separate lists for common, producer and consumer
 * settings plus the chosen balancer; the tests turn each list into a map to look up single values.
 * A last test feeds the lists to librdkafka itself, so that a wrong property name or an
 * out-of-range value shows up without a broker.
 */
#include "sdk/conn/mq/kafka_config.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <map>
#include <string>

#include "base/format.h"

namespace trel::sdk::conn::mq {
namespace {

KafkaConfig Brokers(std::vector<std::string> brokers) {
  KafkaConfig c;
  c.brokers = std::move(brokers);
  return c;
}

std::map<std::string, std::string> AsMap(const KafkaProperties& props) {
  std::map<std::string, std::string> m;
  // The result of emplace exposes a property listed twice, which plain assignment into the map
  // would hide by keeping the last value.
  for (const auto& [k, v] : props) EXPECT_TRUE(m.emplace(k, v).second) << "set twice: " << k;
  return m;
}

TEST(KafkaGetConfig, RefusesMissingBrokersAndVersionsThatDoNotParse) {
  auto none = GetConfig(KafkaConfig{}, KafkaOptions{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "kafka地址为空");

  for (const char* bad : {"abc", "2.8", "0.10.2", "2.8.0.1", "0.10.2.x", "v2.8.0", "2..0", "0.8.2.2 "}) {
    KafkaConfig c = Brokers({"k:9092"});
    c.version = bad;
    auto s = GetConfig(c, KafkaOptions{});
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message(), std::string("解析kafka的version错误:invalid version `") + bad + "`");
    ASSERT_NE(s.error().cause(), nullptr);
  }

  // Of the values tried in these tests, 1 (the default) and -1 are accepted; 0 is refused even
  // though Kafka itself knows it as "no acknowledgement".
  for (int64_t acks : {0, 2, -2}) {
    KafkaConfig c = Brokers({"k:9092"});
    c.required_acks = acks;
    auto s = GetConfig(c, KafkaOptions{});
    ASSERT_FALSE(s.ok()) << acks;
    EXPECT_NE(s.error().message().find(base::Sprintf("当前为%d", acks)), std::string::npos) << s.error().message();
  }
}

TEST(KafkaGetConfig, VersionBecomesTheFallbackAndDecidesWhetherBrokersAreAsked) {
  struct Case {
    std::string version;
    std::string fallback;
    std::string ask;
  };
  const Case cases[] = {
      {"", "0.10.2.0", "true"},       {"2.8.0", "2.8.0", "true"},      {"0.10.0.0", "0.10.0.0", "true"},
      {"0.9.0.1", "0.9.0.1", "false"}, {"0.8.2.2", "0.8.2.2", "false"}, {"3.0.0", "3.0.0", "true"},
  };
  for (const auto& c : cases) {
    KafkaConfig cfg = Brokers({"k:9092"});
    cfg.version = c.version;
    auto s = GetConfig(cfg, KafkaOptions{});
    ASSERT_TRUE(s.ok()) << c.version << ": " << s.error().message();
    auto common = AsMap(s->common);
    EXPECT_EQ(common["broker.version.fallback"], c.fallback) << c.version;
    EXPECT_EQ(common["api.version.request"], c.ask) << c.version;
  }
}

TEST(KafkaGetConfig, MapsEveryKeyOntoLibrdkafkaProperties) {
  KafkaConfig c = Brokers({"k1:9092", "k2:9093"});
  auto s = GetConfig(c, KafkaOptions{});
  ASSERT_TRUE(s.ok());
  auto common = AsMap(s->common);
  auto producer = AsMap(s->producer);
  auto consumer = AsMap(s->consumer);
  EXPECT_EQ(common["bootstrap.servers"], "k1:9092,k2:9093");
  EXPECT_EQ(common["max.in.flight.requests.per.connection"], "5");  // MaxOpenRequests 0
  // count tells an absent property from an empty one; operator[] would insert an empty string and
  // blur the two.
  EXPECT_EQ(common.count("client.id"), 0u);                          // librdkafka's own
  EXPECT_EQ(producer["acks"], "1");
  EXPECT_EQ(producer["request.timeout.ms"], "10000");
  EXPECT_EQ(producer["message.send.max.retries"], "3");
  EXPECT_EQ(producer["retry.backoff.ms"], "100");
  // This equals four attempts of 10000 ms (the first and three retries) plus three pauses of 100
  // ms: 40000 + 300.
  EXPECT_EQ(producer["message.timeout.ms"], "40300");
  EXPECT_EQ(producer["linger.ms"], "0");
  EXPECT_EQ(consumer["group.id"], "");
  EXPECT_EQ(consumer["enable.auto.commit"], "true");  // AutoCommit absent
  EXPECT_EQ(consumer["auto.commit.interval.ms"], "1000");
  EXPECT_EQ(consumer["auto.offset.reset"], "latest");
  EXPECT_EQ(consumer["session.timeout.ms"], "10000");
  EXPECT_EQ(consumer["heartbeat.interval.ms"], "3000");
  EXPECT_EQ(consumer["partition.assignment.strategy"], "range");
  EXPECT_EQ(consumer["max.poll.interval.ms"], "60000");
  EXPECT_EQ(s->balancer, Balancer::kHash);

  c.client_id = "ingestor-1";
  c.max_open_requests = 1;
  c.group_id = "g1";
  c.auto_commit = false;
  c.balancer = "ReferenceHash";
  // The value reaches librdkafka as the text "-1", which it treats the same as "all".
  c.required_acks = -1;
  s = GetConfig(c, KafkaOptions{});
  ASSERT_TRUE(s.ok());
  common = AsMap(s->common);
  EXPECT_EQ(AsMap(s->producer)["acks"], "-1");
  consumer = AsMap(s->consumer);
  EXPECT_EQ(common["client.id"], "ingestor-1");
  EXPECT_EQ(common["max.in.flight.requests.per.connection"], "1");
  EXPECT_EQ(consumer["group.id"], "g1");
  EXPECT_EQ(consumer["enable.auto.commit"], "false");
  EXPECT_EQ(s->balancer, Balancer::kReferenceHash);
}

// librdkafka takes every property for the kind of client it is meant for.
TEST(KafkaGetConfig, LibrdkafkaAcceptsEveryProperty) {
  KafkaConfig c = Brokers({"k:9092"});
  // With a client id set, client.id is present in the common list and gets checked as well; the
  // default configuration leaves it out.
  c.client_id = "x";
  c.group_id = "g";
  c.auto_commit = true;
  auto s = GetConfig(c, KafkaOptions{});
  ASSERT_TRUE(s.ok());
  for (const KafkaProperties* props : {&s->common, &s->producer, &s->consumer}) {
    // A fresh configuration for each list keeps the three checks independent. It is never handed
    // to rd_kafka_new, which would take ownership, so it has to be destroyed here.
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char errstr[512];
    for (const auto& [k, v] : *props) {
      EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr), RD_KAFKA_CONF_OK)
          << k << "=" << v << ": " << errstr;
    }
    rd_kafka_conf_destroy(conf);
  }
}

}  // namespace
}  // namespace trel::sdk::conn::mq
