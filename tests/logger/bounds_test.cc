// What outsiders cannot do to log lines: make them grow with a value, flood
// them with one kind of line, or get a secret into them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/value.h"
#include "logger/capture.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "logger/throttle.h"

namespace trel::logger {
namespace {

using base::SprintfLimited;
using base::Value;

// Each value of a line is cut where it is text, and as a whole, with its
// full length noted; what fits stays as it is.
TEST(LogBoundsTest, TextsAndValuesAreCutWithTheirLengthNoted) {
  const std::string long_text(10000, 'x');
  Value::Map many;
  for (int i = 0; i < 2000; ++i) many.emplace("k" + std::to_string(10000 + i), Value(i));
  struct Case {
    const char* name;
    std::string msg;
    std::string starts;  // the line's message starts so
    std::string ends;    // and ends so
  };
  const std::vector<Case> cases = {
      {"string", SprintfLimited(kLogTextLimit, kLogValueLimit, "a=%s.", long_text), "a=" + std::string(4096, 'x'),
       "...(共 10000 字节)."},
      {"text in a map", SprintfLimited(kLogTextLimit, kLogValueLimit, "%v", Value(Value::Map{{"body", long_text}})),
       "map[body:xxx", "...(共 10000 字节)]"},
      {"error", SprintfLimited(kLogTextLimit, kLogValueLimit, "%+v", base::Error(long_text)), "xxx",
       "...(共 10000 字节)"},
      {"bytes", SprintfLimited(kLogTextLimit, kLogValueLimit, "%v", base::Bytes{std::string(5000, '\1')}), "[1 1 1",
       "...(共 5000 字节)"},
      // The tenth byte is inside 温: the cut goes back to its start.
      {"multibyte text cut at a character",
       SprintfLimited(10, 0, "%s", std::string(8, 'a') + "温度温度温度温度温度温度温度温度温度温度"), "aaaaaaaa",
       "aaaaaaaa...(共 68 字节)"},
      {"a map of many small values", SprintfLimited(kLogTextLimit, kLogValueLimit, "%v", Value(std::move(many))),
       "map[k10000:0 k10001:1", "...(共 22894 字节)"},
      {"short values stay", SprintfLimited(kLogTextLimit, kLogValueLimit, "%s %d %q", "ok", 42, "q"), "ok 42 \"q\"",
       "\"q\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.msg.starts_with(c.starts)) << c.msg.substr(0, 80);
    EXPECT_TRUE(c.msg.ends_with(c.ends)) << c.msg.substr(c.msg.size() > 80 ? c.msg.size() - 80 : 0);
    EXPECT_LE(c.msg.size(), kLogValueLimit + 64);
  }
  // A text cut once (as a body for a log line) is not cut again.
  std::string once;
  base::AppendLimited(once, long_text, kLogTextLimit);
  EXPECT_EQ(SprintfLimited(kLogTextLimit, kLogValueLimit, "%s", once), once);

  // The logger's lines and the attributes of their context are held to it.
  LogCapture capture;
  base::Error cause(long_text);
  Default().WithContext(NewErrorContext(NewTableContext(base::Context(), long_text), &cause)).Warnf("v=%s", long_text);
  ASSERT_EQ(capture.Lines().size(), 1u);
  const std::string line = capture.Lines()[0];
  EXPECT_EQ(line.find(std::string(4097, 'x')), std::string::npos);
  EXPECT_NE(line.find("...(共 10000 字节)"), std::string::npos);
  EXPECT_LT(line.size(), 4 * 4096u);
}

// One line of a kind an interval, the next one saying how many were left
// out; kinds apart, and keys made up past the bound sharing one throttle.
TEST(LogBoundsTest, LinesOfAKindAreThrottledAndTheLeftOutCounted) {
  std::atomic<int64_t> ms{0};
  const base::Clock::time_point start = base::Clock::now();
  auto clock = [&] { return start + std::chrono::milliseconds(ms.load()); };
  ThrottleMap noise(std::chrono::seconds(1), 2, clock);
  struct Step {
    int64_t at_ms;
    const char* key;
    std::optional<uint64_t> allowed;  // nullopt: held back; else the count of the left out
  };
  const std::vector<Step> steps = {
      {0, "unknown-device", 0},   {10, "unknown-device", std::nullopt}, {999, "unknown-device", std::nullopt},
      {500, "bad-answer", 0},     {1000, "unknown-device", 2},          {1500, "unknown-device", std::nullopt},
      {1600, "made-up-1", 0},     {1700, "made-up-2", std::nullopt},    {2700, "made-up-3", 1},
  };
  for (const Step& s : steps) {
    ms = s.at_ms;
    EXPECT_EQ(noise.Allow(s.key), s.allowed) << s.key << " at " << s.at_ms;
  }
  EXPECT_EQ(HeldBackNote(0), "");
  EXPECT_EQ(HeldBackNote(2), " (此前另有 2 条同类日志未输出)");
}

// Names that look like secrets, built in or configured, have their values
// masked; others do not. Query values are masked by their decoded names.
TEST(LogBoundsTest, SecretLookingNamesAreMasked) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      {"Authorization", true}, {"Proxy-Authorization", true}, {"Cookie", true},      {"set-cookie", true},
      {"X-Api-Key", true},     {"X-Auth-Token", true},        {"access_token", true}, {"SIG", true},
      {"signature", true},     {"Password", true},            {"passwd", true},       {"db_pwd", true},
      {"client_secret", true}, {"deviceId", false},           {"temperature", false}, {"X-Request-Id", false},
      {"mode", false},         {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSecretName(c.name), c.secret) << c.name;

  SetSecretNames({"serial", ""});
  EXPECT_TRUE(IsSecretName("X-Serial-No"));
  SetSecretNames({});
  EXPECT_FALSE(IsSecretName("X-Serial-No"));

  struct Query {
    const char* in;
    const char* out;
  };
  const Query queries[] = {
      {"a=1&access_token=xyz&b=2", "a=1&access_token=***&b=2"},
      {"access%5Ftoken=xyz", "access%5Ftoken=***"},
      {"sig=1&sig=2", "sig=***&sig=***"},
      {"token", "token"},  // no value to mask
      {"", ""},
      {"deviceId=d1", "deviceId=d1"},
  };
  for (const Query& q : queries) EXPECT_EQ(RedactQuery(q.in), q.out) << q.in;
}

}  // namespace
}  // namespace trel::logger
