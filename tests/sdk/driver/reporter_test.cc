// Point, warning and recovery publishing against a recording queue.
#include "sdk/driver/reporter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "logger/capture.h"
#include "logger/logger.h"
#include "metrics/ingestor.h"
#include "sdk/conn/mq/spooled.h"
#include "sdk/convert/convert.h"
#include "support/recording_mq.h"

namespace trel::sdk::driver {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingMQ;

convert::Tag PlainTag(std::string id) {
  convert::Tag t;
  t.id = std::move(id);
  return t;
}

// The text between `before` and the next `after` in `s`, or "" when absent.
std::string Between(const std::string& s, const std::string& before, const std::string& after) {
  auto start = s.find(before);
  if (start == std::string::npos) return "";
  start += before.size();
  auto end = s.find(after, start);
  return end == std::string::npos ? "" : s.substr(start, end - start);
}

// 2024-05-06T07:08:09+08:00 or ...Z: whole seconds with the zone offset.
bool IsRfc3339Seconds(const std::string& t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() < shape.size() + 1) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  }
  std::string zone = t.substr(shape.size());
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(static_cast<unsigned char>(zone[1])) &&
         std::isdigit(static_cast<unsigned char>(zone[2])) && zone[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(zone[4])) && std::isdigit(static_cast<unsigned char>(zone[5]));
}

Field F(std::string tag, base::Value v) { return Field{PlainTag(std::move(tag)), std::move(v)}; }
Field F(convert::Tag tag, base::Value v) { return Field{std::move(tag), std::move(v)}; }

class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest()
      : reporter_(mq_, DataReporter::Options{
                           .project = "p1",
                           .timeout = 60s,
                           .group_id = [] { return std::string("g1"); },
                           .tables_of =
                               [this](const std::string& device) {
                                 auto it = index_.find(device);
                                 return it == index_.end() ? DeviceTables{} : it->second;
                               },
                       }) {}

  Point MakePoint(std::vector<Field> fields, int64_t time = 1700000000123) {
    Point p;
    p.table = "t1";
    p.id = "d1";
    p.cid = "c1";
    p.fields = std::move(fields);
    p.unix_time = time;
    return p;
  }

  // The "fields" object of the only published message.
  std::string PublishedFields() {
    auto msgs = mq_.Messages();
    EXPECT_EQ(msgs.size(), 1u);
    if (msgs.empty()) return "";
    const std::string& p = msgs[0].payload;
    auto start = p.find("\"fields\":");
    auto end = p.find(",\"time\":");
    if (start == std::string::npos || end == std::string::npos) return p;
    return p.substr(start + 9, end - start - 9);
  }

  std::map<std::string, DeviceTables> index_{
      {"solo", {DeviceTables::Kind::kOne, "t9"}},
      {"shared", {DeviceTables::Kind::kMany, ""}},
      {"blank", {DeviceTables::Kind::kOne, ""}},
  };
  RecordingMQ mq_;
  DataReporter reporter_;
};

TEST_F(ReporterTest, PointIsConvertedAndPublishedAsExactJson) {
  convert::Tag scaled = PlainTag("temp");
  scaled.tag_value = convert::TagValue{.min_value = 0, .max_value = 100, .min_raw = 4, .max_raw = 20};
  convert::Tag text = PlainTag("code");
  text.mod = 10;  // no conversion applies to text
  convert::Tag rejected = PlainTag("lvl");
  rejected.range = convert::RangeSettings{.method = "valid",
                                          .conditions = {{.mode = "number", .condition = "greater", .value = 10}},
                                          .active = "discard",
                                          .invalid_action = "save"};
  convert::Tag labelled = PlainTag("inv");
  labelled.range =
      convert::RangeSettings{.method = "invalid",
                             .conditions = {{.mode = "number", .condition = "less", .value = 0, .invalid_type = "neg"}},
                             .active = "fixed",
                             .fixed_value = 0};

  Point p = MakePoint({F(scaled, int64_t{12}), F("flag", true), F("raw", base::Bytes{"\x01\xab"}), F(text, "0042"),
                       F(rejected, int64_t{9}), F(labelled, int64_t{-1}), F("f32", 1.1f), F("html", "<a&b>")});
  p.field_types = std::map<std::string, std::string>{{"temp", "float"}};

  auto st = reporter_.WritePoints(base::Context(), p);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto msgs = mq_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(msgs[0].payload, R"({"id":"d1","cid":"c1","source":"device","fields":{"code":"0042","f32":1.1,"flag":1,)"
                             R"("html":"\u003ca\u0026b\u003e","inv":0,"inv__invalid__type":"neg","lvl__invalid":9,)"
                             R"("raw":"hex__01ab","temp":50},"time":1700000000123,"fieldTypes":{"temp":"float"}})");
  EXPECT_TRUE(msgs[0].had_deadline);
}

TEST_F(ReporterTest, PointWithoutFieldTypesWritesNullAndEmptyCid) {
  Point p = MakePoint({F("a", int64_t{1})});
  p.cid.clear();
  ASSERT_TRUE(reporter_.WritePoints(base::Context(), p).ok());
  EXPECT_EQ(mq_.Messages().at(0).payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"a":1},"time":1700000000123,"fieldTypes":null})");
}

TEST_F(ReporterTest, ChecksFailWithTheirTextsAndPublishNothing) {
  struct Case {
    std::string table, device;
    std::vector<Field> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "unknown", {F("a", 1)}, "传入表id为空且未在配置中找到"},
      {"", "shared", {F("a", 1)}, "传入表id为空且在配置中找到多个表id"},
      {"t1", "", {F("a", 1)}, "设备id为空"},
      {"t1", "d1", {}, "采集数据有空值"},
      {"t1", "d1", {F("a", nullptr), F("b", nullptr)}, "数据点为空值"},
      {"t1", "d1", {F(" \t\u3000", 1)}, "数据点为空值"},
  };
  for (const auto& c : cases) {
    Point p = MakePoint(c.fields);
    p.table = c.table;
    p.id = c.device;
    auto st = reporter_.WritePoints(base::Context(), p);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    auto rendered = reporter_.RenderPoint(base::Context(), p);
    ASSERT_FALSE(rendered.ok());
    EXPECT_EQ(rendered.error().message(), c.want);
  }
  EXPECT_TRUE(mq_.Messages().empty());
}

TEST_F(ReporterTest, FieldsThatCannotBeUsedAreLoggedAndLeftOut) {
  logger::LogCapture capture;
  Point p =
      MakePoint({F("empty", nullptr), F("  ", 5), F("nan", std::nan("")),
                 F("inf", -std::numeric_limits<double>::infinity()), F("list", base::Value::List{1, 2}), F("ok", 2.5)});
  ASSERT_TRUE(reporter_.WritePoints(base::Context(), p).ok());
  EXPECT_EQ(PublishedFields(), R"({"ok":2.5})");
  EXPECT_TRUE(capture.Contains("存数据点: 设备表=t1,设备=d1. 设备数据点值为空")) << capture.Text();
  EXPECT_TRUE(capture.Contains("存数据点: 设备表=t1,设备=d1. 设备数据点标识为空")) << capture.Text();
  EXPECT_TRUE(capture.Contains("存数据点: 设备表=t1,设备=d1,数据点=nan,值=NaN. 设备数据点值不合法")) << capture.Text();
  // Lines of one kind come from devices: within the second, the next is held back.
  EXPECT_FALSE(capture.Contains("存数据点: 设备表=t1,设备=d1,数据点=inf,值=-Inf. 设备数据点值不合法")) << capture.Text();
  EXPECT_TRUE(capture.Contains("存数据点: 设备表=t1,设备=d1,数据点=list. 设备数据点转类型失败")) << capture.Text();
  // The conversion error goes with the line as its detail, the ids as attributes.
  EXPECT_TRUE(capture.Contains(std::string(convert::kUnsupportedTypeError))) << capture.Text();
  EXPECT_TRUE(capture.Contains("\"group\":\"g1\"")) << capture.Text();
}

TEST_F(ReporterTest, Unsigned64BitValueIsReadAsSigned) {
  Point p = MakePoint({F("big", uint64_t{1} << 63), F("max", std::numeric_limits<uint64_t>::max())});
  ASSERT_TRUE(reporter_.WritePoints(base::Context(), p).ok());
  std::string fields = PublishedFields();
  std::string big = Between(fields, R"({"big":)", R"(,"max":-1})");
  ASSERT_FALSE(big.empty()) << fields;
  EXPECT_EQ(std::stod(big), -9223372036854775808.0) << fields;
}

TEST_F(ReporterTest, ZeroTimeBecomesPublicationTime) {
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = now_ms();
  ASSERT_TRUE(reporter_.WritePoints(base::Context(), MakePoint({F("a", 1)}, 0)).ok());
  int64_t after = now_ms();
  std::string payload = mq_.Messages().at(0).payload;
  std::string time = Between(payload, R"("time":)", ",");
  ASSERT_FALSE(time.empty()) << payload;
  int64_t t = std::stoll(time);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(ReporterTest, TableComesFromTheIndexWhenThePointHasNone) {
  Point p = MakePoint({F("a", 1)});
  p.table = "";
  p.id = "solo";
  ASSERT_TRUE(reporter_.WritePoints(base::Context(), p).ok());
  EXPECT_EQ(mq_.Messages().at(0).topic, (std::vector<std::string>{"data", "p1", "t9", "solo"}));
}

TEST_F(ReporterTest, AcceptedValuesAreRememberedForTheNextConversion) {
  convert::Tag t = PlainTag("v");
  t.range =
      convert::RangeSettings{.method = "valid",
                             .conditions = {{.mode = "number", .condition = "range", .min_value = 0, .max_value = 100}},
                             .active = "latest"};
  ASSERT_TRUE(reporter_.WritePoints(base::Context(), MakePoint({F(t, 50)})).ok());
  EXPECT_EQ(reporter_.CachedValue("t1", "d1", "v"), 50.0);

  // Rendering shows the message but remembers nothing.
  auto rendered = reporter_.RenderPoint(base::Context(), MakePoint({F(t, 70)}));
  ASSERT_TRUE(rendered.ok()) << rendered.error().message();
  EXPECT_EQ(rendered->topic, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_NE(rendered->payload.find(R"("fields":{"v":70})"), std::string::npos) << rendered->payload;
  EXPECT_EQ(reporter_.CachedValue("t1", "d1", "v"), 50.0);
  EXPECT_EQ(mq_.Messages().size(), 1u);

  // Out of range: replaced by the remembered value.
  ASSERT_TRUE(reporter_.WritePoints(base::Context(), MakePoint({F(t, 150)})).ok());
  EXPECT_NE(mq_.Messages().at(1).payload.find(R"("fields":{"v":50})"), std::string::npos);

  // Values of tags without a range policy and byte strings are not remembered.
  convert::Tag raw = PlainTag("raw");
  raw.range = t.range;
  ASSERT_TRUE(reporter_.WritePoints(base::Context(), MakePoint({F("plain", 1), F(raw, base::Bytes{"\x01"})})).ok());
  EXPECT_FALSE(reporter_.CachedValue("t1", "d1", "plain").has_value());
  EXPECT_FALSE(reporter_.CachedValue("t1", "d1", "raw").has_value());
}

TEST_F(ReporterTest, PublicationErrorIsReturnedAndDebugLineComesFirst) {
  logger::LogCapture capture;  // records at DEBUG
  mq_.FailWith(base::Error("MQTT error [-3]: Disconnected"));
  auto st = reporter_.WritePoints(base::Context(), MakePoint({F("a", 1)}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "MQTT error [-3]: Disconnected");
  std::string payload = mq_.Messages().at(0).payload;
  std::string line = "存数据点: 设备表=t1,设备=d1,数据=" + payload + ". 保存数据成功";
  bool found = false;
  for (const auto& m : capture.Messages()) found = found || m == line;
  EXPECT_TRUE(found) << capture.Text();
  // The queue's error itself is left to the caller to log.
  EXPECT_FALSE(capture.Contains("Disconnected"));
}

TEST_F(ReporterTest, ConcurrentWritersAllPublish) {
  constexpr int kThreads = 8, kPoints = 200;
  convert::Tag remembered = PlainTag("v");
  remembered.range = convert::RangeSettings{.method = "valid"};  // no conditions: every value is valid and kept
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPoints; ++j) {
        Point p = MakePoint({F(remembered, j), F(base::Sprintf("t%d", j % 7), i)});
        p.id = base::Sprintf("d%d", i % 3);
        EXPECT_TRUE(reporter_.WritePoints(base::Context(), p).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mq_.Messages().size(), size_t{kThreads * kPoints});
  EXPECT_EQ(reporter_.CachedValue("t1", "d0", "v"), double{kPoints - 1});
}

// Points store and forward keeps while the broker is away count as
// "spooled", not "published"; through a queue without a spool, on the same
// thread, the next one counts "published" again.
TEST_F(ReporterTest, PointsTheSpoolKeepsAreCountedApart) {
  std::string dir = (std::filesystem::temp_directory_path() / "tm-reporter-spool-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  conn::mq::Config config;
  config.type = "mqtt";
  config.spool.dir = dir;
  auto away = [] { return base::Result<conn::mq::Queue>(base::Error("the broker is away")); };
  base::Result<conn::mq::Queue> q = conn::mq::NewSpooledMQ(config, away);
  ASSERT_TRUE(q.ok()) << q.error().message();
  DataReporter spooling(*q->mq, DataReporter::Options{.project = "p1"});
  auto count = [](std::string_view table, std::string_view outcome) {
    return metrics::Ingestor().points.With({table, outcome}).value();
  };

  Point p = MakePoint({F("a", 1)});
  p.table = "spooled_t1";  // series of this test's own: the counters are process-wide
  EXPECT_TRUE(spooling.WritePoints(base::Context(), p).ok());
  std::promise<base::Status> written;
  spooling.WritePointsAsync(base::Context(), p, [&](base::Status st) { written.set_value(std::move(st)); });
  EXPECT_TRUE(written.get_future().get().ok());
  p.table = "spooled_t2";
  EXPECT_TRUE(reporter_.WritePoints(base::Context(), p).ok());

  EXPECT_EQ(count("spooled_t1", "spooled"), 2u);
  EXPECT_EQ(count("spooled_t1", "published"), 0u);
  EXPECT_EQ(count("spooled_t2", "published"), 1u);
  EXPECT_EQ(count("spooled_t2", "spooled"), 0u);
  q->clean();
  std::filesystem::remove_all(dir);
}

// --- warnings ---

ZonedTime At20240506() {
  return ZonedTime{std::chrono::system_clock::time_point(std::chrono::seconds(1714950489)), std::chrono::hours(8)};
}

TEST_F(ReporterTest, WarningIsPublishedAsExactJsonUnderTheDevicesTable) {
  Warn w;
  w.id = "w1";
  w.table_data_id = "solo";
  w.level = "high";
  w.ruleid = "r1";
  convert::Tag tag = PlainTag("temp");
  tag.name = "温度";
  convert::Tag ranged = PlainTag("hum");
  ranged.fixed = 1;
  ranged.range = convert::RangeSettings{.method = "valid", .active = "discard"};
  w.fields = std::vector<WarnTag>{{tag, 21.5}, {ranged, "x"}};
  w.warning_type = std::vector<std::string>{"over"};
  w.processed = "no";
  w.time = At20240506();
  w.alert = true;
  w.status = "open";
  w.desc = "a<b";
  auto st = reporter_.WriteWarning(base::Context(), w);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto msgs = mq_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, (std::vector<std::string>{"warningStorage", "p1", "t9", "solo"}));
  EXPECT_EQ(msgs[0].payload,
            R"({"id":"w1","table":{"id":"t9"},"tableData":{"table":"","id":"solo","data":null},)"
            R"("level":"high","ruleid":"r1","fields":[)"
            R"({"id":"temp","name":"温度","tagValue":null,"fixed":null,"mod":null,"range":null,"value":21.5},)"
            R"({"id":"hum","name":"","tagValue":null,"fixed":1,"mod":null,"range":{"method":"valid",)"
            R"("minValue":null,"maxValue":null,"conditions":[],"active":"discard","fixedValue":null,)"
            R"("invalidAction":""},"value":"x"}],)"
            R"("type":["over"],"processed":"no","time":"2024-05-06T07:08:09+08:00",)"
            R"("alert":true,"status":"open","handle":false,"desc":"a\u003cb"})");
  EXPECT_TRUE(msgs[0].had_deadline);
}

TEST_F(ReporterTest, WarningWithoutTimeCarriesLocalTimeWithOffsetAndNoFraction) {
  Warn w;
  w.table_id = "t1";
  w.table_data_id = "d1";
  ASSERT_TRUE(reporter_.WriteWarning(base::Context(), w).ok());
  auto msgs = mq_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, (std::vector<std::string>{"warningStorage", "p1", "t1", "d1"}));
  const std::string& payload = msgs[0].payload;
  std::string time = Between(payload, R"("fields":null,"type":null,"processed":"","time":")", "\"");
  EXPECT_TRUE(IsRfc3339Seconds(time)) << payload;
  // The process's own zone offset.
  std::string local = FormatRFC3339(LocalNow());
  EXPECT_EQ(time.substr(19), local.substr(19)) << payload;
}

TEST_F(ReporterTest, WarningChecksFailWithTheirTexts) {
  struct Case {
    std::string table, device, want;
  };
  const Case cases[] = {
      {"", "unknown", "传入表id为空且未在配置中找到"},
      {"", "shared", "传入表id为空且在配置中找到多个表id"},
      {"t1", "", "设备id为空"},
      {"", "blank", "表id为空"},
  };
  for (const auto& c : cases) {
    Warn w;
    w.table_id = c.table;
    w.table_data_id = c.device;
    auto st = reporter_.WriteWarning(base::Context(), w);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(mq_.Messages().empty());
}

TEST_F(ReporterTest, RecoveryIsPublishedAsExactJson) {
  WarnRecovery r;
  r.id = {"w1", "w2"};
  r.data.time = At20240506();
  ASSERT_TRUE(reporter_.WriteWarningRecovery(base::Context(), "t1", "d1", r).ok());
  r.data.time.reset();
  r.data.fields = std::vector<WarnTag>{{PlainTag("a"), 1}};
  ASSERT_TRUE(reporter_.WriteWarningRecovery(base::Context(), "t1", "d1", r).ok());

  auto msgs = mq_.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].topic, (std::vector<std::string>{"warningUpdate", "p1", "t1", "d1"}));
  EXPECT_EQ(msgs[0].payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-06T07:08:09+08:00","recoveryFields":null}})");
  const std::string& second = msgs[1].payload;
  std::string time = Between(second, R"({"id":["w1","w2"],"data":{"recoveryTime":")", "\"");
  EXPECT_TRUE(IsRfc3339Seconds(time)) << second;
  EXPECT_EQ(second.substr(second.find(time) + time.size()),
            R"(","recoveryFields":[{"id":"a","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,)"
            R"("value":1}]}})");
}

TEST_F(ReporterTest, RecoveryChecksFailInOrderAndPublishNothing) {
  struct Case {
    std::string table, device;
    std::vector<std::string> ids;
    std::string want;
  };
  const Case cases[] = {
      {"", "", {}, "表id为空"},
      {"t1", "", {}, "设备id为空"},
      {"t1", "d1", {}, "报警id为空"},
  };
  for (const auto& c : cases) {
    WarnRecovery r;
    r.id = c.ids;
    auto st = reporter_.WriteWarningRecovery(base::Context(), c.table, c.device, r);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(mq_.Messages().empty());
}

}  // namespace
}  // namespace trel::sdk::driver
