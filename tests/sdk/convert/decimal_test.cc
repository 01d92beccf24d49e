/*
 * Tests the decimal type: conversion from and to binary floating point, parsing, exact arithmetic,
 * division and rounding, ordering and text output. Most tests are tables of decimal texts with
 * known answers. Two use seeded random input instead, one checking doubles against the standard
 * library's shortest digits, the other comparing small operands with the same operands scaled up
 * by 10^50. Many tables include numbers on both sides of the 128-bit limit, since the arithmetic
 * switches representation there and results must not show it.
 */
#include "sdk/convert/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace trel::sdk::convert {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Decimal and outside the unnamed one below.
void PrintTo(const Decimal& d, std::ostream* os) { *os << d.ToString(); }

namespace {

// A literal that does not parse is reported and replaced by a default Decimal, so the remaining
// cases still run.
Decimal D(std::string_view text) {
  auto r = Decimal::Parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Decimal();
}

// A number far beyond 128 bits, so that arithmetic with it runs on GMP.
const std::string kHuge = "123456789012345678901234567890123456789012345678901234567890";

TEST(DecimalTest, FromDoubleTakesTheShortestDecimalThatReadsBack) {
  struct Case {
    double in;
    std::string want;
  };
  // Negative zero loses its sign, as a decimal zero has none. The last case is the smallest
  // positive double, which needs 323 zeros after the point before its single digit.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {2.675, "2.675"},  // the double is 2.67499999999999982236431605997495353221893310546875
      {-2.675, "-2.675"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not a double
      {1e23, "100000000000000000000000"},       // not exact in binary
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decimal::FromDouble(c.in).ToString(), c.want) << c.in;
  }
}

// A float needs its own conversion: widened to double first, 0.1f would print as
// 0.10000000149011612. 16777217 is 2^24 + 1, which no float can hold, so the literal is already
// 16777216.
TEST(DecimalTest, FromFloatTakesTheShortestDecimalOfTheFloat) {
  EXPECT_EQ(Decimal::FromFloat(0.1f).ToString(), "0.1");
  EXPECT_EQ(Decimal::FromFloat(2.675f).ToString(), "2.675");
  EXPECT_EQ(Decimal::FromFloat(16777217.0f).ToString(), "16777216");
  EXPECT_EQ(Decimal::FromFloat(-3.4028235e38f).ToString(), "-340282350000000000000000000000000000000");
}

// Against std::to_chars' shortest digits, read back through Parse. (The
// scientific form: the plain overload prints whole numbers with all digits.)
void ExpectShortestAndReadsBack(double d) {
  // Ample room: the longest scientific form of a double has 24 characters. to_chars writes no
  // terminator, so the text is cut at res.ptr.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  const std::string text(buf, res.ptr);
  const Decimal got = Decimal::FromDouble(d);
  // A failing ASSERT leaves only this helper, so the calling loop goes on to its next value.
  ASSERT_EQ(got, D(text)) << text << " became " << got.ToString();
  ASSERT_EQ(got.ToDouble(), d) << text;
}

TEST(DecimalTest, EveryDoubleIsItsShortestDecimalAndReadsBack) {
  // The fixed seed keeps the raw bit patterns the same from run to run. Random bits reach every
  // exponent, including the one for infinity and NaN, which have no decimal form and are skipped.
  std::mt19937_64 rng(20240607);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) ExpectShortestAndReadsBack(d);
  }
  // Readings with few decimals (the fast path), at every scale, and values
  // next to them.
  std::uniform_real_distribution<double> unit(-1, 1);
  // The cycle lengths 18 and 19 share no factor, so every pairing of decimals and magnitude comes
  // up, each more than a hundred times. Magnitudes run from 1e-6 to 1e12.
  for (int i = 0; i < 40000; ++i) {
    const int decimals = i % 18;
    const double magnitude = std::pow(10.0, i % 19 - 6);
    const double p = std::pow(10.0, decimals);
    const double d = std::round(unit(rng) * magnitude * p) / p;
    ExpectShortestAndReadsBack(d);
    // Steps to the adjacent double, upward for d above -1 and downward below it. Such a neighbour
    // usually needs 16 or 17 digits, unlike the rounded d.
    ExpectShortestAndReadsBack(std::nextafter(d, 2 * d + 1));
  }
  // Around 2^50, where the fast path hands over.
  for (double d = 1125899906842624.0 / 1000 - 2; d < 1125899906842624.0 / 1000 + 2; d += 0.0625) {
    // Multiplied by 1000, these values run from about 2^50 - 2000 to 2^50 + 2000, so both sides of
    // the switch are covered.
    ExpectShortestAndReadsBack(d + 0.001);
  }
}

TEST(DecimalTest, ToDoubleGivesTheNearestDouble) {
  struct Case {
    std::string in;
    double want;
  };
  // Exact halves go to the even neighbour: 9007199254740993 lies between ...992 and ...994 and
  // takes ...992. Too large a magnitude becomes infinity with its sign, and too small a one
  // becomes 0; neither is an error.
  const Case cases[] = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"9007199254740995", 9007199254740996.0},
      {"0.52125000000000000000", 0.52125},
      {"1" + std::string(400, '0'), std::numeric_limits<double>::infinity()},
      {"-1" + std::string(400, '0'), -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {kHuge, 1.2345678901234567e59},
      {"3.14159265358979323846264338327950288419716939937510", 3.141592653589793},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).ToDouble(), c.want) << c.in;
  }
}

TEST(DecimalTest, ParseAcceptsPlainAndExponentNotation) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Trailing zeros are kept, as in -12.50, while a plus sign and leading zeros are dropped. Digits
  // on one side of the point are enough.
  const Case cases[] = {
      {"12", "12"},          {"-12.50", "-12.50"}, {"+0.5", "0.5"},     {"007", "7"},
      {"1e-7", "0.0000001"}, {"3.25E+2", "325"},   {"-0.000", "0"},     {".5", "0.5"},
      {"5.", "5"},           {"1.5e3", "1500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).ToString(), std::string(c.want)) << c.in;
  }
  // Spaces are not trimmed, and a well-formed exponent is still refused when it is as large as
  // 1234567890. The message quotes the input as given.
  for (const char* bad : {"", "-", ".", "1.2.3", "1e", "1e+", "12a", " 1", "1e1234567890", "e5"}) {
    auto r = Decimal::Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), base::Sprintf("无效的十进制数: %q", bad));
  }
}

TEST(DecimalTest, AdditionSubtractionAndMultiplicationAreExact) {
  struct Case {
    std::string a;
    char op;
    std::string b;
    std::string want;
  };
  // 170141183460469231731687303715884105727 is 2^127 - 1, the largest signed 128-bit integer, so
  // the last three cases step across that limit in both directions.
  const Case cases[] = {
      {"0.1", '+', "0.2", "0.3"},
      {"1.1", '*', "3", "3.3"},
      {"12.5", '-', "20", "-7.5"},
      {"-0.001", '*', "-0.02", "0.00002"},
      {"5", '-', "5", "0"},
      {"1", '+', "1e-19", "1.0000000000000000001"},
      {"-9223372036854775807", '-', "1e-20", "-9223372036854775807.00000000000000000001"},
      // Operands and results beyond 128 bits.
      {"1e30", '*', "1e30", "1" + std::string(60, '0')},
      {kHuge, '-', kHuge, "0"},
      {kHuge, '+', "0.5", kHuge + ".5"},
      {"1e-30", '+', "1e30", "1" + std::string(30, '0') + "." + std::string(29, '0') + "1"},
      {"170141183460469231731687303715884105727", '+', "1", "170141183460469231731687303715884105728"},
      {"-170141183460469231731687303715884105727", '-', "1", "-170141183460469231731687303715884105728"},
      {"-170141183460469231731687303715884105728", '+', "1", "-170141183460469231731687303715884105727"},
  };
  for (const auto& c : cases) {
    const Decimal a = D(c.a), b = D(c.b);
    const Decimal got = c.op == '+' ? a + b : (c.op == '-' ? a - b : a * b);
    // Equality ignores trailing zeros, so the text is compared too; it also fixes the number of
    // decimals.
    EXPECT_EQ(got.ToString(), D(c.want).ToString()) << c.a << c.op << c.b;
    EXPECT_EQ(got, D(c.want));
  }
}

TEST(DecimalTest, DivisionIsCutToSixteenDecimalsHalvesAwayFromZero) {
  struct Case {
    std::string a, b, want;
  };
  // Without a second argument the quotient is rounded to 16 decimals. 5e-17 is half of the last
  // step and goes away from zero to 1e-16, while 4.999e-17 and 2 / 1e17 fall to 0.
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"1", "32", "0.03125"},
      {"0.00000000000000005", "1", "0.0000000000000001"},  // exactly half a step
      {"-0.00000000000000005", "1", "-0.0000000000000001"},
      {"0.00000000000000004999", "1", "0"},
      {"8.34", "16", "0.52125"},
      {"0", "7", "0"},
      {"1e-30", "1e30", "0"},
      {kHuge, kHuge, "1"},
      {"1", kHuge, "0"},
      {kHuge, "3", "41152263004115226300411522630041152263004115226300411522630"},
      {"2", "1e16", "0.0000000000000002"},
      {"2", "1e17", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.a).Div(D(c.b)), D(c.want)) << c.a << "/" << c.b << " = " << D(c.a).Div(D(c.b)).ToString();
  }
  // The second argument sets the number of decimals; a negative one rounds left of the point, so
  // 25 to tens is 30.
  EXPECT_EQ(D("2").Div(D("3"), 2), D("0.67"));
  EXPECT_EQ(D("25").Div(D("1"), -1), D("30"));
}

TEST(DecimalTest, RoundingTakesHalvesAwayFromZero) {
  struct Case {
    std::string in;
    int32_t places;
    std::string want;
  };
  // Negative places round to powers of ten: 999 to -5 is below half of 100000 and gives 0. The
  // extreme places values must neither overflow when negated nor lead to a power of ten of that
  // size. kHuge has 60 digits, so -59 keeps its leading digit and -60 leaves nothing.
  const Case cases[] = {
      {"2.675", 2, "2.68"},     {"-2.675", 2, "-2.68"},  {"2.665", 2, "2.67"},  {"0.25", 1, "0.3"},
      {"0.5", 0, "1"},          {"-0.5", 0, "-1"},       {"0.49999", 0, "0"},   {"1234", -1, "1230"},
      {"1250", -2, "1300"},     {"-1250", -2, "-1300"},  {"999", -5, "0"},      {"12.34", 5, "12.34"},
      {"12.34", 2147483647, "12.34"},                    {"12.34", -2147483647 - 1, "0"},
      {kHuge, -59, "1e59"},
      {kHuge, -60, "0"},        {kHuge + ".5", 0, kHuge.substr(0, kHuge.size() - 1) + "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).Round(c.places), D(c.want)) << c.in << " to " << c.places << " = "
                                                  << D(c.in).Round(c.places).ToString();
  }
}

TEST(DecimalTest, ComparisonIsByValue) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"1.50", "1.5", 0},   {"-0", "0", 0},       {"0.1", "0.10000000000000001", -1},
      {"-3", "2", -1},      {"1e30", "1e-30", 1}, {"-1e30", "-1e-30", -1},
      {kHuge, "1e59", 1},   {"-" + kHuge, "1", -1}, {kHuge, kHuge + ".0", 0},
  };
  for (const auto& c : cases) {
    const auto order = D(c.a) <=> D(c.b);
    // Reduces the ordering to -1, 0 or 1 so that it can be listed in the table and printed on
    // failure.
    const int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
  }
}

TEST(DecimalTest, ResultsDoNotDependOnTheRepresentation) {
  // The same computation once within 128 bits and once lifted beyond them.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> coef(-1000000000, 1000000000);
  std::uniform_int_distribution<int> scale(0, 8);
  // Large enough to push any nonzero operand past 128 bits, as 2^127 is only about 1.7e38.
  const Decimal lift = D("1e50");
  for (int i = 0; i < 2000; ++i) {
    const Decimal a = D(std::to_string(coef(rng)) + "e-" + std::to_string(scale(rng)));
    Decimal b = D(std::to_string(coef(rng)) + "e-" + std::to_string(scale(rng)));
    // b is used as a divisor below, so zero is replaced.
    if (b.IsZero()) b = Decimal(7);
    const Decimal big_a = a * lift, big_b = b * lift;
    ASSERT_EQ((big_a + big_b).Div(lift), (a + b).Div(Decimal(1)));
    // The factors have at most 8 decimals each, so the product has at most 16 and the division by
    // lift loses nothing. In the quotient of the two lifted numbers the factor cancels.
    ASSERT_EQ((big_a * b).Div(lift), a * b);
    ASSERT_EQ(big_a.Div(big_b), a.Div(b));
    ASSERT_EQ((big_a <=> big_b), (a <=> b));
    // Rounding a lifted number at 10^50 is the same as rounding the original to a whole number and
    // lifting it afterwards.
    ASSERT_EQ(big_a.Round(-50), (a.Round(0) * lift));
  }
}

// The %v verb prints the plain form: trailing zeros survive and an exponent in the input is
// written out.
TEST(DecimalTest, FormatsAsPlainText) {
  EXPECT_EQ(base::Sprintf("%v", D("-0.0500")), "-0.0500");
  EXPECT_EQ(base::Sprintf("%v", D("12e2")), "1200");
}

}  // namespace
}  // namespace trel::sdk::convert
