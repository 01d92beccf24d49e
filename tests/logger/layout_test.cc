// Record layouts: key order, time forms, quoting and value encodings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/error.h"
#include "base/value.h"
#include "logger/logger.h"

namespace trel::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Pairs a logger with the sink it writes to, so that a test can log and then read the lines back.
// The tests unpack it as [log, sink], so the order of the members matters.
struct Written {
  Logger log;
  std::shared_ptr<MemorySink> sink;
};

Written NewMemoryLogger(std::string format, LogLevel level = kDebugLevel) {
  Config cfg;
  cfg.format = std::move(format);
  cfg.level = level;
  auto sink = std::make_shared<MemorySink>();
  return Written{NewLogger(cfg, sink), sink};
}

// The line with its time value replaced by T, for exact comparisons.
std::string WithoutTime(const std::string& line) {
  static constexpr std::string_view kJson = "{\"time\":\"";
  static constexpr std::string_view kText = "time=";
  if (line.starts_with(kJson)) {
    size_t end = line.find('"', kJson.size());
    return std::string(kJson) + "T" + line.substr(end);
  }
  if (line.starts_with(kText)) return "time=T" + line.substr(line.find(' '));
  return line;
}

// Fields() gives the encoder a name, a JSON key and a member for each field. In JsonValueForms the
// "pw" held by secret must be missing from the written object.
struct Endpoint {
  std::string host;
  int port = 0;
  std::vector<std::string> paths;
  std::string secret;  // no JSON key: never encoded
  static constexpr auto Fields() {
    return std::tuple{base::Field("Host", "host", &Endpoint::host), base::Field("Port", "port", &Endpoint::port),
                      base::Field("Paths", "paths", &Endpoint::paths),
                      base::Field("Secret", "", &Endpoint::secret)};
  }
};

TEST(LayoutTest, JsonRecordHasTimeLevelMsgThenAttributesInBindingOrder) {
  auto [log, sink] = NewMemoryLogger("json");
  // The largest uint64_t is here because a detour through a signed or floating type would change
  // its digits. "table" is bound twice on purpose: both pairs are written, in binding order, and
  // the later one does not replace the first.
  log.WithField("table", "t1", "n", 3, "u", uint64_t{18446744073709551615u}, "ratio", 1.5, "ok", true)
      .WithField("err", base::Error("连接失败"), "table", "t2")
      .Infof("设备表=%s,设备=%d", "t1", 7);
  ASSERT_EQ(sink->Lines().size(), 1u);
  const std::string line = sink->Lines()[0];
  // The fraction is optional and may not end in 0. The second piece needs the delimiter re because
  // its pattern contains )" and would otherwise end the raw string early.
  EXPECT_THAT(line, MatchesRegex(R"(\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                                 R"re((\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})",.*)re"));
  EXPECT_EQ(WithoutTime(line),
            R"({"time":"T","level":"INFO","msg":"设备表=t1,设备=7","table":"t1","n":3,)"
            R"("u":18446744073709551615,"ratio":1.5,"ok":true,"err":"连接失败","table":"t2"})");
}

TEST(LayoutTest, TextRecordQuotesOnlyWhatNeedsIt) {
  auto [log, sink] = NewMemoryLogger("text");
  // Quotes are expected for an empty value, a blank, a quote, an equals sign and a line break.
  // Chinese text and a lone backslash stay bare.
  log.WithField("plain", "t1", "empty", "", "blank", "a b", "quote", "say \"hi\"", "eq", "a=b", "nl", "x\ny",
                "zh", "设备表", "slash", "a\\b", "n", -3, "big", 1e8, "ok", false, "err", base::Error("失败 原因"))
      .Warnf("注册路由: 设备表=%s", "t1");
  ASSERT_EQ(sink->Lines().size(), 1u);
  const std::string line = sink->Lines()[0];
  // Unlike the JSON form, the text time has exactly three fraction digits.
  EXPECT_THAT(line, MatchesRegex(R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})"
                                 R"((Z|[+-][0-9]{2}:[0-9]{2}) .*)"));
  EXPECT_EQ(WithoutTime(line),
            R"(time=T level=WARN msg="注册路由: 设备表=t1" plain=t1 empty="" blank="a b" quote="say \"hi\"" )"
            R"(eq="a=b" nl="x\ny" zh=设备表 slash=a\b n=-3 big=1e+08 ok=false err="失败 原因")");
}

TEST(LayoutTest, TextQuotesKeysAndUnicodeSpacesToo) {
  // An empty format selects the text layout. The wide blank U+3000 forces quotes but is itself
  // written as it is, while the control byte turns into \x01.
  auto [log, sink] = NewMemoryLogger("");
  log.WithField("a key", "v", "wide", "a\u3000b", "ctl", std::string("x\x01y", 3)).Infof("ok");
  EXPECT_EQ(WithoutTime(sink->Lines().at(0)),
            "time=T level=INFO msg=ok \"a key\"=v wide=\"a\u3000b\" ctl=\"x\\x01y\"");
}

TEST(LayoutTest, JsonStringsAreEscaped) {
  auto [log, sink] = NewMemoryLogger("json");
  log.Infof("%s", "q\" bs\\ nl\n tab\t cr\r ctl\x01 <a>&b \xff \u2028 中");
  EXPECT_EQ(WithoutTime(sink->Lines().at(0)),
            R"({"time":"T","level":"INFO","msg":"q\" bs\\ nl\n tab\t cr\r ctl\u0001 \u003ca\u003e\u0026b \ufffd \u2028 中"})");
}

TEST(LayoutTest, JsonValueForms) {
  auto [log, sink] = NewMemoryLogger("json");
  // The keys are given as b, a, c and expected as a, b, c, so map output does not depend on the
  // order of insertion. Bytes come out as base64 text.
  base::Value data = base::Value::Map{{"b", base::Value::List{1, "x", nullptr}},
                                      {"a", base::Bytes{"hi!?"}},
                                      {"c", base::Value::Map{{"f", 0.5f}}}};
  Endpoint ep{"h", 80, {"/a", "/b"}, "pw"};
  log.NewData(data)
      .WithField("ep", ep, "tiny", 1e-7, "huge", 1e21, "whole", 1e8, "nan", std::nan(""), "odd")
      .Infof("m");
  EXPECT_EQ(WithoutTime(sink->Lines().at(0)),
            R"({"time":"T","level":"INFO","msg":"m","data":{"a":"aGkhPw==","b":[1,"x",null],"c":{"f":0.5}},)"
            R"("ep":{"host":"h","port":80,"paths":["/a","/b"]},"tiny":1e-7,"huge":1e+21,"whole":100000000,)"
            R"("nan":"NaN","!BADKEY":"odd"})");
}

TEST(LayoutTest, NonTextKeyIsWrittenAsBadKey) {
  auto [log, sink] = NewMemoryLogger("text");
  // Only the 42 is used up as a bad key. Pairing starts again at the next argument, so "k" still
  // gets "v".
  log.WithField(42, "k", "v").Infof("m");
  EXPECT_EQ(WithoutTime(sink->Lines().at(0)), "time=T level=INFO msg=m !BADKEY=42 k=v");
}

TEST(LayoutTest, LnJoinsOperandsWithSingleBlanksAndNoLineEnd) {
  auto [log, sink] = NewMemoryLogger("json");
  log.Debugln("温度", 21.5, 3);
  log.Errorln(base::Error("boom"));
  // The expected pieces run up to the closing brace, so a line end inside the message or an extra
  // attribute would fail here.
  EXPECT_THAT(sink->Lines(), ElementsAre(::testing::HasSubstr(R"("level":"DEBUG","msg":"温度 21.5 3"})"),
                                         ::testing::HasSubstr(R"("level":"ERROR","msg":"boom"})")));
}

TEST(LayoutTest, PlusVOfAnErrorWithStackPrintsTheStack) {
  auto [log, sink] = NewMemoryLogger("json");
  base::Error err = base::Error("读取失败").WithStack();
  log.Errorf("启动: %+v", err);
  const std::string line = sink->Lines().at(0);
  // Only the message and the escaped line break after it are checked, since the frames of a stack
  // differ from build to build.
  EXPECT_THAT(line, ::testing::HasSubstr(R"("msg":"启动: 读取失败\n)"));
}

// Runs `fn` with the local zone set to `tz`, restoring the previous zone.
template <class Fn>
void InZone(const char* tz, Fn fn) {
  const char* old = std::getenv("TZ");
  // The text is copied before setenv, which may overwrite what getenv pointed to. Afterwards `old`
  // only tells whether TZ was set at all, because an unset TZ and an empty one are different
  // states.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  fn();
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LayoutTest, TimeFormsPerLayout) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    const char* tz;
    int64_t sec;  // distinct seconds: the per-second text is cached per thread
    int64_t ns;
    std::string json, text;
  };
  // POSIX zone strings count westward, so CST-8 means +08:00 and NST+3:30 means -03:30. JSON drops
  // trailing zeros of the fraction (.12, or none at all for 0 ns), while text keeps three digits
  // (.120, .000).
  const Case cases[] = {
      {"CST-8", 1714552200, 123456789, "2024-05-01T16:30:00.123456789+08:00", "2024-05-01T16:30:00.123+08:00"},
      {"CST-8", 1714552201, 120000000, "2024-05-01T16:30:01.12+08:00", "2024-05-01T16:30:01.120+08:00"},
      {"UTC0", 1714552202, 0, "2024-05-01T08:30:02Z", "2024-05-01T08:30:02.000Z"},
      {"NST+3:30", 1714552203, 999, "2024-05-01T05:00:03.000000999-03:30", "2024-05-01T05:00:03.000-03:30"},
  };
  for (const auto& c : cases) {
    InZone(c.tz, [&] {
      system_clock::time_point t{std::chrono::duration_cast<system_clock::duration>(seconds(c.sec) +
                                                                                     nanoseconds(c.ns))};
      std::string json, text;
      internal::AppendTime(json, internal::Layout::kJson, t);
      internal::AppendTime(text, internal::Layout::kText, t);
      EXPECT_EQ(json, c.json) << c.tz;
      EXPECT_EQ(text, c.text) << c.tz;
    });
  }
}

}  // namespace
}  // namespace trel::logger
