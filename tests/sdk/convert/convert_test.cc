/*
 * Table-driven tests for three conversion steps applied to a tag reading: scaling it, checking it
 * against a range policy, and forcing it to a named data type. Small builders assemble the
 * settings, and each table row pairs an input with its exact expected result. Readings enter as
 * decimal text, so no binary rounding slips in before the code under test runs. Range cases also
 * carry an optional previous value, and they share one runner that compares whole results. The
 * cases are independent of each other: history is passed in as an argument and is not remembered
 * between rows.
 */
#include "sdk/convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace trel::sdk::convert {
namespace {

using std::nullopt;
using Opt = std::optional<double>;

// Parses a literal for a test. A bad literal is reported with its text and then replaced by a
// default Decimal, because EXPECT does not stop the test and dereferencing a failed result must be
// avoided.
Decimal D(std::string_view text) {
  auto r = Decimal::Parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Decimal();
}

// Arguments come in pairs, raw bounds first and engineering bounds second. Passing nullopt leaves
// that bound absent, which is different from passing 0.
TagValue Scale(Opt min_raw, Opt max_raw, Opt min_value, Opt max_value) {
  TagValue tv;
  tv.min_raw = min_raw;
  tv.max_raw = max_raw;
  tv.min_value = min_value;
  tv.max_value = max_value;
  return tv;
}

// Each setting can be left out separately, so a case can exercise scaling, rounding or the
// multiplier alone. A tag without a tag_value is not scaled or clamped.
Tag MakeTag(std::optional<TagValue> tv, std::optional<int32_t> fixed = nullopt, Opt mod = nullopt) {
  Tag tag;
  tag.id = "t1";
  tag.tag_value = tv;
  tag.fixed = fixed;
  tag.mod = mod;
  return tag;
}

// ---- Value ------------------------------------------------------------------

TEST(ValueTest, ScalesRoundsAndMultipliesExactly) {
  // With both ranges complete, scaling is linear: (raw - min_raw) * (max_value - min_value) /
  // (max_raw - min_raw) + min_value. Raw 12 gives 8 * 100 / 16 = 50. Nothing is clamped here, so
  // raw 24 gives 20 * 100 / 16 = 125 and raw 2 gives -12.5.
  const TagValue four_twenty = Scale(4, 20, 0, 100);
  // Raw input and expected output are text, so a value such as 2.675 reaches the test as that
  // decimal and not as the slightly smaller double.
  struct Case {
    const char* name;
    Tag tag;
    std::string raw;
    std::string want;
  };
  // Without a complete engineering range the raw bounds clamp instead of scale, each bound working
  // alone if the other is absent. Equal raw bounds also clamp, since the linear formula would
  // divide by zero. The order is scale, then fixed, then mod: 12.34 scales to 52.125, rounds to
  // 52.13 and is multiplied by 1.5 to 78.195. Because mod runs last, the result may have more
  // decimals than fixed asks for.
  const Case cases[] = {
      {"mid raw range maps to mid engineering range", MakeTag(four_twenty), "12", "50"},
      {"lower raw end", MakeTag(four_twenty), "4", "0"},
      {"above the raw range extrapolates", MakeTag(four_twenty), "24", "125"},
      {"below the raw range extrapolates", MakeTag(four_twenty), "2", "-12.5"},
      {"quotient is cut to 16 decimals", MakeTag(Scale(0, 3, 0, 1)), "1", "0.3333333333333333"},
      {"no double rounding error", MakeTag(Scale(0, 1, 0.1, 0.3)), "1", "0.3"},
      {"inverted raw range", MakeTag(Scale(20, 4, 0, 100)), "8", "75"},
      {"without engineering range: clamped above", MakeTag(Scale(4, 20, nullopt, nullopt)), "24", "20"},
      {"without engineering range: clamped below", MakeTag(Scale(4, 20, nullopt, nullopt)), "2", "4"},
      {"without engineering range: inside unchanged", MakeTag(Scale(4, 20, nullopt, nullopt)), "7.5", "7.5"},
      {"one engineering bound is not a range", MakeTag(Scale(4, 20, 0, nullopt)), "24", "20"},
      {"only a lower raw bound", MakeTag(Scale(4, nullopt, nullopt, nullopt)), "2", "4"},
      {"only an upper raw bound", MakeTag(Scale(nullopt, 20, nullopt, nullopt)), "24", "20"},
      {"empty scaling leaves the value", MakeTag(TagValue{}), "-3.25", "-3.25"},
      {"equal raw bounds: below", MakeTag(Scale(5, 5, 0, 100)), "1", "5"},
      {"equal raw bounds: above", MakeTag(Scale(5, 5, 0, 100)), "9", "5"},
      {"fixed 1 on 0.25", MakeTag(nullopt, 1), "0.25", "0.3"},
      {"fixed 2 on 2.675 rounds the decimal, not the double", MakeTag(nullopt, 2), "2.675", "2.68"},
      {"fixed 2 on -2.675 rounds away from zero", MakeTag(nullopt, 2), "-2.675", "-2.68"},
      {"fixed -1 rounds to tens", MakeTag(nullopt, -1), "1234", "1230"},
      {"fixed -2 on a half hundred", MakeTag(nullopt, -2), "1250", "1300"},
      {"fixed 0 then mod 0.1", MakeTag(nullopt, 0, 0.1), "12.34", "1.2"},
      {"mod after fixed may add decimals", MakeTag(nullopt, 1, 0.01), "12.34", "0.123"},
      {"mod is exact", MakeTag(nullopt, nullopt, 3), "1.1", "3.3"},
      {"mod 0", MakeTag(nullopt, nullopt, 0), "1.1", "0"},
      {"scale, fixed and mod together", MakeTag(four_twenty, 2, 1.5), "12.34", "78.195"},
      {"nothing set", MakeTag(nullopt), "0.1", "0.1"},
  };
  for (const auto& c : cases) {
    // Decimals compare by value, so a result with extra trailing zeros would still match; the text
    // form is there for the failure message.
    EXPECT_EQ(Value(c.tag, D(c.raw)), D(c.want)) << c.name << ": got " << Value(c.tag, D(c.raw)).ToString();
  }
}

// NaN and infinity have no decimal form, so such a setting has to act as if it were not set. A NaN
// max_value breaks up the engineering range, and raw 24 is therefore clamped to 20 instead of
// scaled; a NaN mod leaves 2.5 unmultiplied.
TEST(ValueTest, NonFiniteSettingsCountAsAbsent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Value(MakeTag(Scale(4, 20, 0, nan)), D("24")), D("20"));
  EXPECT_EQ(Value(MakeTag(Scale(-inf, 20, nullopt, nullopt)), D("-5")), D("-5"));
  EXPECT_EQ(Value(MakeTag(nullopt, nullopt, nan), D("2.5")), D("2.5"));
}

// ---- Range ------------------------------------------------------------------

struct Range Bounds(double lo, double hi, std::string active, Opt fixed_value = nullopt) {
  // The keyword struct is required: a function named Range lives in the same namespace and hides
  // the type name. Method and conditions stay empty here, because the two bounds alone select the
  // bounded check.
  struct Range r;
  r.min_value = lo;
  r.max_value = hi;
  r.active = std::move(active);
  r.fixed_value = fixed_value;
  return r;
}

// The meaning of a and b depends on the test. For a range they are the lower and upper bound; for
// any other test a is the limit and b is dropped.
RangeCondition Cond(std::string mode, std::string test, Opt a = nullopt, Opt b = nullopt) {
  RangeCondition c;
  c.mode = std::move(mode);
  c.condition = std::move(test);
  // Reads the member and not the parameter, which has been moved from by now.
  if (c.condition == kConditionRange) {
    c.min_value = a;
    c.max_value = b;
  } else {
    c.value = a;
  }
  return c;
}

// Takes the condition by value and returns the changed copy, so it can be wrapped directly around
// Cond inside an initializer list.
RangeCondition Default(RangeCondition c) {
  c.default_condition = true;
  return c;
}

RangeCondition Labelled(RangeCondition c, std::string label) {
  c.invalid_type = std::move(label);
  return c;
}

// Leaves min_value and max_value unset. This matters, because a policy with both bounds takes the
// bounded check and never looks at its method or conditions.
struct Range Policy(std::string method, std::vector<RangeCondition> conditions, std::string active,
                    std::string invalid_action = "", Opt fixed_value = nullopt) {
  struct Range r;
  r.method = std::move(method);
  r.conditions = std::move(conditions);
  r.active = std::move(active);
  r.invalid_action = std::move(invalid_action);
  r.fixed_value = fixed_value;
  return r;
}

// Expected result for an accepted value: it becomes the new value, with no rejected raw value and
// no label. The save flag is true whenever a policy was applied and false when the value merely
// passed through.
RangeResult Kept(double v, bool save = true) { return RangeResult{v, nullopt, "", save}; }

// An absent range means that the tag has no policy, and an absent pre means that no earlier value
// is known. The braces written for want follow the order new value, rejected raw value, label,
// save flag.
struct RangeCase {
  const char* name;
  std::optional<struct Range> range;
  std::optional<std::string> pre;
  std::string raw;
  RangeResult want;
};

void RunRangeCases(const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    std::optional<Decimal> pre;
    // Parsed only when given, so that missing history stays distinct from a previous value of 0.
    // The two lead to different results for delta conditions.
    if (c.pre) pre = D(*c.pre);
    const RangeResult got = Range(c.range, pre, D(c.raw));
    // The doubles are compared exactly, without a tolerance. That works because the arithmetic is
    // done in decimals and converted at the end.
    EXPECT_EQ(got, c.want) << c.name << ": got new=" << base::ToString(got.new_value)
                           << " raw=" << base::ToString(got.raw_value) << " type=" << got.invalid_type
                           << " save=" << got.is_save;
  }
}

// A method that is not recognised disables the policy rather than rejecting the value: 1 fails
// "greater 100" and would be discarded, yet it passes with the save flag off. Method names are
// case-sensitive, so "Valid" is not "valid".
TEST(RangeTest, WithoutPolicyOrKnownMethodTheValuePasses) {
  RunRangeCases({
      {"no policy", nullopt, "5", "12.5", Kept(12.5, false)},
      {"unknown method", Policy("Valid", {Cond("number", "greater", 100)}, "discard"), nullopt, "1", Kept(1, false)},
      {"empty method", Policy("", {Cond("number", "greater", 100)}, "discard"), nullopt, "1", Kept(1, false)},
  });
}

// Both bounds are inclusive. An outside value is replaced according to the active setting:
// boundary takes the bound that was crossed, latest the previous value, fixed the configured
// value, and discard nothing. Missing history leaves latest empty, while a missing fixed value or
// an unknown action keeps the reading. In the last case 0.30000000000000001 would equal 0.3 as a
// double; the decimal comparison sees that it lies above.
TEST(RangeTest, BoundedCheckReplacesValuesOutsideTheBounds) {
  RunRangeCases({
      {"upper bound included", Bounds(0, 100, "boundary"), nullopt, "100", Kept(100)},
      {"lower bound included", Bounds(0, 100, "boundary"), nullopt, "0", Kept(0)},
      {"boundary above", Bounds(0, 100, "boundary"), nullopt, "100.5", {100.0, nullopt, "", true}},
      {"boundary below", Bounds(0, 100, "boundary"), nullopt, "-0.001", {0.0, nullopt, "", true}},
      {"latest without previous leaves the tag out", Bounds(0, 100, "latest"), nullopt, "100.5",
       {nullopt, nullopt, "", true}},
      {"latest with previous", Bounds(0, 100, "latest"), "42.5", "100.5", {42.5, nullopt, "", true}},
      {"fixed", Bounds(0, 100, "fixed", 7), nullopt, "-3", {7.0, nullopt, "", true}},
      {"fixed without fixed value keeps the value", Bounds(0, 100, "fixed"), nullopt, "-3", {-3.0, nullopt, "", true}},
      {"discard", Bounds(0, 100, "discard"), "50", "101", {nullopt, nullopt, "", true}},
      {"unknown action keeps the value", Bounds(0, 100, "Boundary"), nullopt, "101", {101.0, nullopt, "", true}},
      {"exact comparison at the bound", Bounds(0, 0.3, "discard"), nullopt, "0.30000000000000001",
       {nullopt, nullopt, "", true}},
  });
}

TEST(RangeTest, BoundedCheckIgnoresMethodConditionsAndSaveAction) {
  struct Range r = Bounds(0, 100, "discard");
  r.method = "valid";
  // Chosen so that the condition would contradict the bounds: 50 is inside 0 to 100 but fails
  // "greater 1000". It is kept, which shows that the condition was not evaluated. The save action
  // is likewise without effect, as 150 is not reported as a rejected raw value.
  r.conditions = {Labelled(Cond("number", "greater", 1000), "big")};
  r.invalid_action = "save";
  RunRangeCases({
      {"inside: conditions not looked at", r, nullopt, "50", Kept(50)},
      {"outside: no rejected value, no label", r, nullopt, "150", {nullopt, nullopt, "", true}},
  });
}

// One passing condition is enough, and an empty list accepts everything. A condition with an
// unknown mode, an unknown test or a missing bound never passes, so on its own it rejects every
// value. The fallbacks differ from the bounded check: latest without history keeps the value,
// whereas fixed without a fixed value and unknown actions give nothing. The rejected value is
// reported only with the action "save".
TEST(RangeTest, ValidMethodKeepsValuesThatPassACondition) {
  // A single strict condition, so 10 itself is rejected. The tests vary what happens after the
  // rejection.
  const auto greater10 = [](std::string active, std::string action = "", Opt fixed = nullopt) {
    return Policy("valid", {Cond("number", "greater", 10)}, std::move(active), std::move(action), fixed);
  };
  RunRangeCases({
      {"no conditions", Policy("valid", {}, "discard"), nullopt, "-1e9", Kept(-1e9)},
      {"passes", greater10("discard"), nullopt, "11", Kept(11)},
      {"fails: discard", greater10("discard"), nullopt, "9", {nullopt, nullopt, "", true}},
      {"fails: discard and save", greater10("discard", "save"), nullopt, "9", {nullopt, 9.0, "", true}},
      {"fails: fixed", greater10("fixed", "save", 7), nullopt, "9", {7.0, 9.0, "", true}},
      {"fails: fixed without fixed value", greater10("fixed"), nullopt, "9", {nullopt, nullopt, "", true}},
      {"fails: latest with previous", greater10("latest"), "15", "9", {15.0, nullopt, "", true}},
      {"fails: latest without previous keeps the value", greater10("latest"), nullopt, "9", {9.0, nullopt, "", true}},
      {"fails: unknown action", greater10("keep"), nullopt, "9", {nullopt, nullopt, "", true}},
      {"greater is strict", greater10("discard"), nullopt, "10", {nullopt, nullopt, "", true}},
      {"less", Policy("valid", {Cond("number", "less", 0)}, "discard"), nullopt, "-0.5", Kept(-0.5)},
      {"range includes both ends", Policy("valid", {Cond("number", "range", 0, 10)}, "discard"), nullopt, "10",
       Kept(10)},
      {"range just outside", Policy("valid", {Cond("number", "range", 0, 10)}, "discard"), nullopt,
       "10.000000000000001", {nullopt, nullopt, "", true}},
      {"any passing condition is enough",
       Policy("valid", {Cond("number", "less", 0), Cond("number", "greater", 100)}, "discard"), nullopt, "150",
       Kept(150)},
      {"range with a missing bound never passes", Policy("valid", {Cond("number", "range", 0)}, "discard"), nullopt,
       "5", {nullopt, nullopt, "", true}},
      {"unknown test never passes", Policy("valid", {Cond("number", "between", 0, 10)}, "discard"), nullopt, "5",
       {nullopt, nullopt, "", true}},
      {"unknown mode is skipped", Policy("valid", {Cond("Number", "greater", 0)}, "discard"), nullopt, "5",
       {nullopt, nullopt, "", true}},
      {"the label plays no part", Policy("valid", {Labelled(Cond("number", "greater", 10), "low")}, "discard"),
       nullopt, "5", {nullopt, nullopt, "", true}},
  });
}

// Delta is the value minus the previous one, and rate is that difference as a percentage of the
// previous one. From 50, the value 54 is a change of 8 and passes, while 55.5 is a change of 11
// and fails. The last two cases show that order matters: a delta without history accepts at once,
// before the number condition behind it is tried.
TEST(RangeTest, ValidMethodTestsDeltaAndRateAgainstThePreviousValue) {
  const auto delta = Policy("valid", {Cond("delta", "range", -5, 5)}, "discard", "save");
  const auto rate = Policy("valid", {Cond("rate", "range", -10, 10)}, "discard", "save");
  RunRangeCases({
      {"delta within", delta, "10", "14.5", Kept(14.5)},
      {"delta at the end", delta, "10", "5", Kept(5)},
      {"delta beyond", delta, "10", "15.5", {nullopt, 15.5, "", true}},
      {"rate within", rate, "50", "54", Kept(54)},
      {"rate beyond: relative to the previous value", rate, "50", "55.5", {nullopt, 55.5, "", true}},
      {"rate is exact", Policy("valid", {Cond("rate", "range", 0, 10)}, "discard"), "0.1", "0.11", Kept(0.11)},
      {"rate from a negative previous value", rate, "-50", "-56", {nullopt, -56.0, "", true}},
      // Nothing to compare with: the value is accepted (and becomes the
      // previous value of the next one).
      {"delta without previous value", delta, nullopt, "1000", Kept(1000)},
      {"rate without previous value", rate, nullopt, "1000", Kept(1000)},
      {"rate from a previous value of 0", rate, "0", "1000", Kept(1000)},
      {"history-free acceptance before later conditions",
       Policy("valid", {Cond("delta", "range", -5, 5), Cond("number", "greater", 1e6)}, "discard"), nullopt, "50",
       Kept(50)},
      {"a failing number condition still rejects with history",
       Policy("valid", {Cond("number", "greater", 1e6), Cond("delta", "range", -5, 5)}, "discard"), "10", "50",
       {nullopt, nullopt, "", true}},
  });
}

// A rejected value moves to the limit of the default condition, or of the last one if several are
// marked. For delta the limit is previous + bound, 10 + 5 = 15; for rate it is previous * (1 +
// bound / 100), 50 * 1.1 = 55. The default need not be the condition that rejected the value: 150
// fails a delta test from 10, yet is cut to 100 by the number range. Without a usable default or
// limit the result is empty.
TEST(RangeTest, ValidMethodBoundaryComesFromTheDefaultCondition) {
  const auto boundary = [](std::vector<RangeCondition> conds) { return Policy("valid", std::move(conds), "boundary"); };
  RunRangeCases({
      {"number range above", boundary({Default(Cond("number", "range", 0, 100))}), nullopt, "150",
       {100.0, nullopt, "", true}},
      {"number range below", boundary({Default(Cond("number", "range", 0, 100))}), nullopt, "-5",
       {0.0, nullopt, "", true}},
      {"number greater gives its limit", boundary({Default(Cond("number", "greater", 10))}), nullopt, "5",
       {10.0, nullopt, "", true}},
      {"number less gives its limit", boundary({Default(Cond("number", "less", 10))}), nullopt, "50",
       {10.0, nullopt, "", true}},
      {"limit absent", boundary({Default(Cond("number", "greater"))}), nullopt, "5", {nullopt, nullopt, "", true}},
      {"no default condition", boundary({Cond("number", "range", 0, 100)}), nullopt, "150",
       {nullopt, nullopt, "", true}},
      {"the last default condition counts",
       boundary({Default(Cond("number", "range", 0, 100)), Default(Cond("number", "range", 0, 50))}), nullopt, "150",
       {50.0, nullopt, "", true}},
      {"the default condition need not come first",
       boundary({Cond("number", "greater", 200), Default(Cond("number", "range", 0, 100))}), nullopt, "150",
       {100.0, nullopt, "", true}},
      {"delta range above", boundary({Default(Cond("delta", "range", -5, 5))}), "10", "20",
       {15.0, nullopt, "", true}},
      {"delta range below", boundary({Default(Cond("delta", "range", -5, 5))}), "10", "2", {5.0, nullopt, "", true}},
      {"delta greater", boundary({Default(Cond("delta", "greater", 1))}), "10", "10.5", {11.0, nullopt, "", true}},
      {"delta boundary is exact", boundary({Default(Cond("delta", "range", -0.2, 0.2))}), "0.1", "1",
       {0.3, nullopt, "", true}},
      {"rate range above", boundary({Default(Cond("rate", "range", -10, 10))}), "50", "60",
       {55.0, nullopt, "", true}},
      {"rate range below", boundary({Default(Cond("rate", "range", -10, 10))}), "50", "40",
       {45.0, nullopt, "", true}},
      {"rate greater", boundary({Default(Cond("rate", "greater", -10))}), "200", "100", {180.0, nullopt, "", true}},
      {"rate boundary is exact", boundary({Default(Cond("rate", "range", -10, 10))}), "0.3", "1",
       {0.33, nullopt, "", true}},
      {"rate boundary divides the bound by 100 to 16 decimals",
       boundary({Default(Cond("rate", "range", -10, 0.000000000000001))}), "1", "2", {1.0, nullopt, "", true}},
      {"number default judges a delta-rejected value",
       boundary({Cond("delta", "range", -1, 1), Default(Cond("number", "range", 0, 100))}), "10", "150",
       {100.0, nullopt, "", true}},
      {"default with unknown mode", boundary({Cond("number", "range", 0, 100), Default(Cond("level", "range", 0, 1))}),
       "1", "150", {nullopt, nullopt, "", true}},
  });
}

// Here a match rejects, and the first matching condition in list order supplies the label. With
// previous value 0, the value 60 is not above 100 but has a delta above 5, so it is labelled
// "jump" and "warm" is never reached. Conditions that lack history are skipped, so they cannot
// reject; the valid method accepts the value in that situation. Boundary has no meaning for this
// method and yields nothing.
TEST(RangeTest, InvalidMethodRejectsValuesThatMatchACondition) {
  // The action defaults to "save", so the rejected value is expected in the result unless a case
  // passes an empty action.
  const auto negative = [](std::string active, std::string action = "save", Opt fixed = nullopt) {
    return Policy("invalid", {Labelled(Cond("number", "less", 0), "negative")}, std::move(active), std::move(action),
                  fixed);
  };
  RunRangeCases({
      {"no conditions", Policy("invalid", {}, "discard"), nullopt, "5", Kept(5)},
      {"no match", negative("discard"), nullopt, "1", Kept(1)},
      {"match: discard and save", negative("discard"), nullopt, "-1", {nullopt, -1.0, "negative", true}},
      {"match: without save", negative("discard", ""), nullopt, "-1", {nullopt, nullopt, "negative", true}},
      {"match: fixed", negative("fixed", "save", 0), nullopt, "-1", {0.0, -1.0, "negative", true}},
      {"match: fixed without fixed value", negative("fixed"), nullopt, "-1", {nullopt, -1.0, "negative", true}},
      {"match: latest with previous", negative("latest"), "3", "-1", {3.0, -1.0, "negative", true}},
      {"match: latest without previous keeps the value", negative("latest"), nullopt, "-1",
       {-1.0, -1.0, "negative", true}},
      {"match: boundary gives nothing", negative("boundary"), nullopt, "-1", {nullopt, -1.0, "negative", true}},
      {"the first matching condition labels the value",
       Policy("invalid",
              {Labelled(Cond("number", "greater", 100), "high"), Labelled(Cond("delta", "greater", 5), "jump"),
               Labelled(Cond("number", "greater", 50), "warm")},
              "discard"),
       "0", "60", {nullopt, nullopt, "jump", true}},
      {"delta without previous value is skipped",
       Policy("invalid", {Labelled(Cond("delta", "greater", 5), "jump")}, "discard"), nullopt, "60", Kept(60)},
      {"rate from 0 is skipped", Policy("invalid", {Labelled(Cond("rate", "greater", 5), "jump")}, "discard"), "0",
       "60", Kept(60)},
      {"rate match", Policy("invalid", {Labelled(Cond("rate", "greater", 5), "jump")}, "discard"), "50", "60",
       {nullopt, nullopt, "jump", true}},
      {"range match", Policy("invalid", {Labelled(Cond("number", "range", -1, 1), "idle")}, "discard"), nullopt, "1",
       {nullopt, nullopt, "idle", true}},
  });
}

// ---- GetValueByType ---------------------------------------------------------

TEST(GetValueByTypeTest, WithoutTypeNameNumbersBecomeDoublesAndTextStays) {
  struct Case {
    base::Value in;
    base::Value want;
  };
  // Text is not parsed, so "0123" keeps its leading zero. A float goes through its shortest
  // decimal: 0.1f becomes 0.1 and not the widened 0.10000000149011612. The largest uint64 has no
  // exact double and becomes the nearest one, 2^64, which is also what the expected literal rounds
  // to.
  const Case cases[] = {
      {base::Value("0123"), base::Value("0123")},
      {base::Value(true), base::Value(1.0)},
      {base::Value(false), base::Value(0.0)},
      {base::Value(int64_t{-5}), base::Value(-5.0)},
      {base::Value(std::numeric_limits<uint64_t>::max()), base::Value(18446744073709551615.0)},
      {base::Value(1.5), base::Value(1.5)},
      {base::Value(0.1f), base::Value(0.1)},
  };
  for (const auto& c : cases) {
    auto got = GetValueByType("", c.in);
    ASSERT_TRUE(got.ok()) << base::ToString(c.in);
    EXPECT_EQ(*got, c.want) << base::ToString(c.in);
  }
  // A default-constructed value, bytes, a list and a map have no scalar reading, so they fail with
  // one shared message that lists the accepted kinds.
  for (const base::Value& bad : {base::Value(), base::Value(base::Bytes{"ab"}), base::Value(base::Value::List{1}),
                                 base::Value(base::Value::Map{{"a", 1}})}) {
    auto got = GetValueByType("", bad);
    ASSERT_FALSE(got.ok()) << base::ToString(bad);
    EXPECT_EQ(got.error().message(),
              "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, "
              "bool");
  }
}

TEST(GetValueByTypeTest, TypeNameForcesTheKind) {
  struct Case {
    const char* type;
    base::Value in;
    base::Value want;
  };
  // Text output uses an exponent for very large and very small numbers: 1e21 and 1e-7 have one,
  // 123456789 and 0.000001 do not. Integer conversion cuts toward zero, so -12.7 gives -12. The
  // largest int64 given as text must not pass through a double, which would round it up to 2^63
  // and out of range. For boolean, any number other than zero is true, and text is matched without
  // regard to case.
  const Case cases[] = {
      {"string", base::Value(1.5), base::Value("1.5")},
      {"string", base::Value(1e21), base::Value("1e+21")},
      {"string", base::Value(123456789.0), base::Value("123456789")},
      {"string", base::Value(1e-7), base::Value("1e-7")},
      {"string", base::Value(0.000001), base::Value("0.000001")},
      {"string", base::Value(-2.5e-9), base::Value("-2.5e-9")},
      {"string", base::Value(0.1f), base::Value("0.1")},
      {"string", base::Value(int64_t{-42}), base::Value("-42")},
      {"string", base::Value(true), base::Value("true")},
      {"string", base::Value("x"), base::Value("x")},
      {"float", base::Value(" 2.5 "), base::Value(2.5)},
      {"float", base::Value(int64_t{3}), base::Value(3.0)},
      {"float", base::Value(true), base::Value(1.0)},
      {"integer", base::Value(12.7), base::Value(int64_t{12})},
      {"integer", base::Value(-12.7), base::Value(int64_t{-12})},
      {"integer", base::Value("42"), base::Value(int64_t{42})},
      {"integer", base::Value("9223372036854775807"), base::Value(int64_t{9223372036854775807})},
      {"integer", base::Value("-4.9"), base::Value(int64_t{-4})},
      {"integer", base::Value(uint64_t{7}), base::Value(int64_t{7})},
      {"integer", base::Value(false), base::Value(int64_t{0})},
      {"boolean", base::Value("TRUE"), base::Value(true)},
      {"boolean", base::Value("0"), base::Value(false)},
      {"boolean", base::Value(int64_t{0}), base::Value(false)},
      {"boolean", base::Value(-0.5), base::Value(true)},
  };
  for (const auto& c : cases) {
    auto got = GetValueByType(c.type, c.in);
    // ASSERT ends the test at the first failed conversion, because the next line dereferences the
    // result.
    ASSERT_TRUE(got.ok()) << c.type << " " << base::ToString(c.in) << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.type << " " << base::ToString(c.in);
  }
}

TEST(GetValueByTypeTest, ForcedConversionsThatCannotHoldFail) {
  struct Case {
    const char* type;
    base::Value in;
    const char* want;
  };
  // These fail on content, not merely on kind: uint64 7 converts to integer, but 2^63 is one above
  // the largest int64. The message names the source type, the value and the target type, with the
  // value in the same text form as the string conversion, hence 1e+19. An unknown target type has
  // its own message without the value.
  const Case cases[] = {
      {"float", base::Value("abc"), "数据类型string的值abc无法转换为float"},
      {"float", base::Value("1e999"), "数据类型string的值1e999无法转换为float"},
      {"integer", base::Value(1e19), "数据类型float64的值1e+19无法转换为integer"},
      {"integer", base::Value(uint64_t{1} << 63), "数据类型uint64的值9223372036854775808无法转换为integer"},
      {"integer", base::Value(std::numeric_limits<double>::quiet_NaN()), "数据类型float64的值NaN无法转换为integer"},
      {"boolean", base::Value("yes"), "数据类型string的值yes无法转换为boolean"},
      {"string", base::Value(base::Value::List{}), "数据类型[]interface {}的值[]无法转换为string"},
      {"decimal", base::Value(1.0), "不支持的数据类型: decimal"},
  };
  for (const auto& c : cases) {
    auto got = GetValueByType(c.type, c.in);
    ASSERT_FALSE(got.ok()) << c.type << " " << base::ToString(c.in);
    // The full message is compared, so any change to its wording has to be made here as well.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace trel::sdk::convert
