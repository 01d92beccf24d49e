/*
 * Pins the pure string handling of topics and broker addresses, then the two ways NewMQ reports
 * failure without a live broker. Splitting, joining and wildcard matching run over tables of
 * inputs and expected results, and the address tests build a config and compare the whole string.
 * The NewMQ tests compare complete error messages, so rewording one in the library breaks them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mqtt.h"
#include "support/ports.h"

namespace trel::sdk::conn::mq {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitTopic, CutsIntoAtMostNPiecesTheLastKeepingTheRest) {
  struct Case {
    std::string topic;
    int n;
    Pieces want;
  };
  // A positive n caps the pieces: "a/b/c/d" with 2 gives "a" and "b/c/d". A negative n means no
  // cap, 0 gives no pieces, and an empty topic still gives one empty piece.
  const Case cases[] = {
      {"a/b/c/d", 2, {"a", "b/c/d"}},        {"a/b/c/d", 1, {"a/b/c/d"}},
      {"a/b/c/d", 4, {"a", "b", "c", "d"}},  {"a/b/c/d", 9, {"a", "b", "c", "d"}},
      {"a/b/c/d", -1, {"a", "b", "c", "d"}}, {"a/b/c/d", 0, {}},
      {"/a//", -1, {"", "a", "", ""}},       {"", 3, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitTopic(c.topic, c.n), c.want) << c.topic << " n=" << c.n;
  }
  // AMQP routing keys are cut at dots, slashes stay inside a piece.
  EXPECT_EQ(SplitTopic("a.b/c.d", 2, '.'), (Pieces{"a", "b/c.d"}));
}

TEST(JoinTopic, JoinsSegmentsWithTheSeparator) {
  EXPECT_EQ(JoinTopic({"logs", "p1", "debug", "t1", "d1"}, "/"), "logs/p1/debug/t1/d1");
  EXPECT_EQ(JoinTopic({}, "/"), "");
}

TEST(TopicMatches, FollowsMqttWildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  // A trailing "#" also matches its parent level, so "a/#" takes "a". "/x" has an empty first
  // level, which "+" accepts. Topics starting with "$" stay hidden from a filter whose first level
  // is a wildcard.
  const Case cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a/+", "a/b", true},
      {"a/+", "a", false},
      {"a/+/c", "a/x/c", true},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"#", "a/b", true},
      {"+/+", "/x", true},
      {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},
      {"data/+/t1/#", "data/p1/t1/d1", true},
      {"data/+/t1/#", "data/p1/t2/d1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

TEST(MQTTConfig, DNSIsTcpHostPort) {
  MQTTConfig c;
  c.host = "mqtt";
  c.port = 1883;
  EXPECT_EQ(c.DNS(), "tcp://mqtt:1883");
}

TEST(RabbitMQConfig, DNSIsTheUnescapedUriAndMaskedDNSHidesThePassword) {
  RabbitMQConfig c;
  c.host = "rabbit";
  c.port = 5672;
  c.username = "u@x";
  c.password = "p@ss:w/rd";
  // An empty virtual host leaves the port followed by a single slash.
  EXPECT_EQ(c.DNS(), "amqp://u@x:p@ss:w/rd@rabbit:5672/");
  // The nine-character password becomes six asterisks.
  EXPECT_EQ(c.MaskedDNS(), "amqp://u@x:******@rabbit:5672/");
  c.vhost = "plant";
  EXPECT_EQ(c.MaskedDNS(), "amqp://u@x:******@rabbit:5672/plant");
}

TEST(NewMQ, RabbitTypeIsMatchedIgnoringCaseAndAnUnreachableBrokerFailsAtOnce) {
  Config c;
  c.rabbit.host = "127.0.0.1";
  c.rabbit.port = testsupport::FreeLoopbackPort();  // nobody listens there
  c.rabbit.username = "u";
  c.rabbit.password = "secret@:/";
  // Getting the dial error rather than the unknown-type one proves that each spelling selected the
  // AMQP client.
  for (const char* type : {"rabbit", "RABBIT", "Rabbit"}) {
    c.type = type;
    auto q = NewMQ(c);
    ASSERT_FALSE(q.ok()) << type;
    EXPECT_EQ(q.error().message(),
              base::Sprintf("创建AMQP客户端错误: dial tcp 127.0.0.1:%d: connect: connection refused", c.rabbit.port));
    ASSERT_NE(q.error().cause(), nullptr);  // the client's error stays inspectable
  }
}

TEST(NewMQ, RejectsUnknownType) {
  Config c;
  // "mqtt3" shows that a known type as prefix is not enough.
  for (const char* type : {"amqp", "", "mqtt3"}) {
    c.type = type;
    auto q = NewMQ(c);
    ASSERT_FALSE(q.ok()) << type;
    EXPECT_EQ(q.error().message(), "未知mq类型");
  }
}

}  // namespace
}  // namespace trel::sdk::conn::mq
