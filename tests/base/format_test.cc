/*
 * Pins the exact text that Sprintf and DurationString produce. Two small records expose their
 * members through Fields(), which pairs each member pointer with a capitalised and an
 * uncapitalised name, and the tests print them next to plain scalars and a dynamic Value tree.
 * Whole strings are compared, so spacing, order and exponent form all count.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/value.h"

namespace trel::base {
namespace {

struct Inner {
  int retry = 3;
  std::chrono::nanoseconds wait{5'000'000'000};
  static constexpr auto Fields() {
    return std::tuple{Field("Retry", "retry", &Inner::retry), Field("WaitTime", "waitTime", &Inner::wait)};
  }
};

struct Outer {
  std::string host = "manager";
  Inner health;
  std::vector<std::string> ids{"a", "b"};
  static constexpr auto Fields() {
    return std::tuple{Field("Host", "host", &Outer::host), Field("Health", "health", &Outer::health),
                      Field("Ids", "ids", &Outer::ids)};
  }
};

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s-%v-%d", "a", 1, 42), "a-1-42"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v %v", 0.1, 1e6, 123456.0), "0.1 1e+06 123456"},
      {Sprintf("%v %v", 1e-5, 0.0001), "1e-05 0.0001"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, RecordsPrintFieldNamesWithPlus) {
  Outer o;
  // Of the two names given to Field, the first is the one printed: Host, not host. The plus sign
  // carries into the nested record, and 5'000'000'000 ns comes out as 5s.
  EXPECT_EQ(Sprintf("%+v", o), "{Host:manager Health:{Retry:3 WaitTime:5s} Ids:[a b]}");
  EXPECT_EQ(Sprintf("%v", o), "{manager {3 5s} [a b]}");
}

TEST(SprintfTest, ValuesPrintInDefaultForm) {
  // The keys go in as b, a, c and must print as a, b, c; the bytes 0x01 and 0xab print as the
  // decimal numbers 1 and 171.
  Value v = Value::Map{{"b", Value::List{1, "x"}}, {"a", nullptr}, {"c", Bytes{"\x01\xab"}}};
  EXPECT_EQ(Sprintf("%+v", v), "map[a:<nil> b:[1 x] c:[1 171]]");
}

TEST(DurationTest, PrintsLikeThePlatform) {
  using namespace std::chrono_literals;
  EXPECT_EQ(DurationString(0ns), "0s");
  EXPECT_EQ(DurationString(1500us), "1.5ms");
  EXPECT_EQ(DurationString(90s), "1m30s");
  EXPECT_EQ(DurationString(2h), "2h0m0s");
  EXPECT_EQ(DurationString(100ns), "100ns");
  EXPECT_EQ(DurationString(-1s), "-1s");
  EXPECT_EQ(DurationString(2us), "2\u00b5s");
}

}  // namespace
}  // namespace trel::base
