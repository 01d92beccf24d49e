// Points, warnings and recoveries through a real mosquitto broker.
#include <gtest/gtest.h>

#include <chrono>

#include "sdk/conn/mq/mq.h"
#include "sdk/driver/reporter.h"
#include "support/mosquitto.h"

namespace trel::sdk::driver {
namespace {

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::RecordingSubscriber;

TEST(ReporterOverMqtt, PublishesExactBytesOnTheirTopics) {
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  RecordingSubscriber sub((*broker)->host(), (*broker)->port(), "#");
  ASSERT_TRUE(sub.ok()) << sub.status().error().message();

  conn::mq::Config cfg;
  cfg.type = "mqtt";
  cfg.mqtt.host = (*broker)->host();
  cfg.mqtt.port = (*broker)->port();
  auto queue = conn::mq::NewMQ(cfg);
  ASSERT_TRUE(queue.ok()) << queue.error().message();
  DataReporter reporter(*queue->mq, {.project = "p1", .timeout = 5s});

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
  ASSERT_TRUE(st.ok()) << st.error().message();

  Warn w;
  w.id = "w1";
  w.table_id = "t1";
  w.table_data_id = "d1";
  w.time = ZonedTime{std::chrono::system_clock::time_point(std::chrono::seconds(1714950489)), {}};
  ASSERT_TRUE(reporter.WriteWarning(base::Context(), w).ok());

  WarnRecovery r;
  r.id = {"w1"};
  r.data.time = w.time;
  ASSERT_TRUE(reporter.WriteWarningRecovery(base::Context(), "t1", "d1", r).ok());

  auto msgs = sub.WaitFor(3, 10s);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(msgs[0].payload,
            R"({"id":"d1","cid":"c1","source":"device","fields":{"lvl":10,"on":1,"p":0,"p__invalid":7,)"
            R"("raw":"hex__01ab","temp":58.1},"time":1700000000000,"fieldTypes":null})");
  EXPECT_EQ(msgs[1].topic, "warningStorage/p1/t1/d1");
  EXPECT_EQ(msgs[1].payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"",)"
            R"("ruleid":"","fields":null,"type":null,"processed":"","time":"2024-05-05T23:08:09Z",)"
            R"("alert":false,"status":"","handle":false,"desc":""})");
  EXPECT_EQ(msgs[2].topic, "warningUpdate/p1/t1/d1");
  EXPECT_EQ(msgs[2].payload, R"({"id":["w1"],"data":{"recoveryTime":"2024-05-05T23:08:09Z","recoveryFields":null}})");
  queue->clean();
}

}  // namespace
}  // namespace trel::sdk::driver
