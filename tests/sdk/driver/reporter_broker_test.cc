// Points, warnings and recoveries through real brokers: the exact bytes
// and topics the platform's consumers read, on mosquitto and on
// rabbitmq-server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rabbit-sub/recording_consumer.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/reporter.h"
#include "support/mosquitto.h"
#include "support/rabbitmq.h"

namespace trel::sdk::driver {
namespace {

using namespace std::chrono_literals;

struct Expected {
  std::vector<std::string> topic;
  std::string payload;
};

// Writes a point (converted, guarded, saved-invalid, boolean and raw
// values), a warning and its recovery; returns what must arrive, in order.
std::vector<Expected> WriteSamples(DataReporter& reporter) {
  convert::Tag scaled;
  scaled.id = "temp";
  scaled.tag_value = convert::TagValue{.min_value = 0, .max_value = 100, .min_raw = 4, .max_raw = 20};
  scaled.fixed = 1;
  convert::Tag guarded;
  guarded.id = "lvl";
  guarded.range = convert::RangeSettings{.min_value = 0, .max_value = 10, .active = "boundary"};
  convert::Tag saved;
  saved.id = "p";
  saved.range = convert::RangeSettings{.method = "valid",
                                       .conditions = {{.mode = "number", .condition = "less", .value = 5}},
                                       .active = "fixed",
                                       .fixed_value = 0,
                                       .invalid_action = "save"};
  convert::Tag flag, raw;
  flag.id = "on";
  raw.id = "raw";

  Point p;
  p.table = "t1";
  p.id = "d1";
  p.cid = "c1";
  p.unix_time = 1700000000000;
  p.fields = {{scaled, 13.3}, {guarded, 12}, {saved, 7}, {flag, true}, {raw, base::Bytes{"\x01\xab"}}};
  auto st = reporter.WritePoints(base::Context(), p);
  EXPECT_TRUE(st.ok()) << st.error().message();

  Warn w;
  w.id = "w1";
  w.table_id = "t1";
  w.table_data_id = "d1";
  w.time = ZonedTime{std::chrono::system_clock::time_point(std::chrono::seconds(1714950489)), {}};
  st = reporter.WriteWarning(base::Context(), w);
  EXPECT_TRUE(st.ok()) << st.error().message();

  WarnRecovery r;
  r.id = {"w1"};
  r.data.time = w.time;
  st = reporter.WriteWarningRecovery(base::Context(), "t1", "d1", r);
  EXPECT_TRUE(st.ok()) << st.error().message();

  return {
      {{"data", "p1", "t1", "d1"},
       R"({"id":"d1","cid":"c1","source":"device","fields":{"lvl":10,"on":1,"p":0,"p__invalid":7,)"
       R"("raw":"hex__01ab","temp":58.1},"time":1700000000000,"fieldTypes":null})"},
      {{"warningStorage", "p1", "t1", "d1"},
       R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"",)"
       R"("ruleid":"","fields":null,"type":null,"processed":"","time":"2024-05-05T23:08:09Z",)"
       R"("alert":false,"status":"","handle":false,"desc":""})"},
      {{"warningUpdate", "p1", "t1", "d1"},
       R"({"id":["w1"],"data":{"recoveryTime":"2024-05-05T23:08:09Z","recoveryFields":null}})"},
  };
}

TEST(ReporterOverMqtt, PublishesExactBytesOnTheirTopics) {
  auto broker = testsupport::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  testsupport::RecordingSubscriber sub((*broker)->host(), (*broker)->port(), "#");
  ASSERT_TRUE(sub.ok()) << sub.status().error().message();

  conn::mq::Config cfg;
  cfg.type = "mqtt";
  cfg.mqtt.host = (*broker)->host();
  cfg.mqtt.port = (*broker)->port();
  auto queue = conn::mq::NewMQ(cfg);
  ASSERT_TRUE(queue.ok()) << queue.error().message();
  DataReporter reporter(*queue->mq, {.project = "p1", .timeout = 5s});

  std::vector<Expected> want = WriteSamples(reporter);
  auto msgs = sub.WaitFor(want.size(), 10s);
  ASSERT_EQ(msgs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(msgs[i].topic, conn::mq::JoinTopic(want[i].topic, "/"));
    EXPECT_EQ(msgs[i].payload, want[i].payload);
  }
  queue->clean();
}

TEST(ReporterOverRabbit, PublishesExactBytesUnderTheirRoutingKeysOnTheConfiguredExchange) {
  auto broker = testsupport::RabbitBroker::Shared();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  testsupport::RabbitBroker& b = **broker;
  auto sub = tools::rabbit_sub::RecordingConsumer::Start(
      {.host = b.host(), .port = b.port(), .username = b.username(), .password = b.password(),
       .exchange = "tm-platform", .binding_keys = {"data.#", "warningStorage.#", "warningUpdate.#"}});
  ASSERT_TRUE(sub.ok()) << sub.error().message();

  conn::mq::Config cfg;
  cfg.type = "rabbit";
  cfg.rabbit = {.host = b.host(), .port = b.port(), .username = b.username(), .password = b.password(),
                .exchange = "tm-platform"};
  auto queue = conn::mq::NewMQ(cfg);
  ASSERT_TRUE(queue.ok()) << queue.error().message();
  DataReporter reporter(*queue->mq, {.project = "p1", .timeout = 5s});

  std::vector<Expected> want = WriteSamples(reporter);
  auto msgs = (*sub)->WaitFor(want.size(), 10s);
  ASSERT_EQ(msgs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(msgs[i].routing_key, conn::mq::JoinTopic(want[i].topic, "."));
    EXPECT_EQ(msgs[i].body, want[i].payload);
    EXPECT_EQ(msgs[i].exchange, "tm-platform");
    EXPECT_EQ(msgs[i].content_type, "text/plain");
    EXPECT_EQ(msgs[i].delivery_mode, 1);
  }
  queue->clean();
}

}  // namespace
}  // namespace trel::sdk::driver
