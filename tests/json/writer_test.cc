/*
 * Fixes the exact bytes that encoding produces: string escapes, number formats, base64 and the
 * layout of records, maps and dynamic values. Low-level tests call the append functions on a
 * string directly, and the others go through Marshal, which returns either the whole text or an
 * error. Types can supply their own encoding hook, which writes through the Writer and can make
 * the whole encoding fail. The last test reads base64 back and checks the offsets reported for bad
 * input.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace trel::json {
namespace {

// An empty string is no JSON document, so after a failed encoding the caller's comparison fails
// too.
std::string Encode(const auto& v) {
  base::Result<std::string> r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(AppendStringTest, EscapesLikeThePlatformServices) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character for JSON
      {"温度 ✓ 😀", "\"温度 ✓ 😀\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself stays
      // Every byte that does not start a well-formed sequence is replaced.
      {"a\xff", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"x\x80y", R"("x\ufffdy")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(AppendFloatTest, ShortestFormWithExponentOnlyAtTheExtremes) {
  struct Case {
    double v;
    // Chooses the precision that the digits must restore. The float 0.1f widened to a double needs
    // 0.10000000149011612 at 64 bits, but 0.1 is enough at 32.
    int bits;
    std::string want;
  };
  // Plain notation covers sizes from 1e-6 up to, but not including, 1e21, so 1e20 is written out
  // in full. Exponents carry a sign and no leading zero, as in 1e-7. 16777217 is 2^24 + 1, which a
  // float cannot hold, so the constant is already 16777216 before it is formatted.
  const Case cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {0.1, 64, "0.1"},
      {1.5, 64, "1.5"},
      {-2.675, 64, "-2.675"},
      {100, 64, "100"},
      {123456789.125, 64, "123456789.125"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.5e300, 64, "1.5e+300"},
      {1e-6, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {1.25e-7, 64, "1.25e-7"},
      {1.5e-10, 64, "1.5e-10"},
      {5e-324, 64, "5e-324"},
      {0.30000000000000004, 64, "0.30000000000000004"},
      {static_cast<double>(0.1f), 64, "0.10000000149011612"},
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(16777217.0f), 32, "16777216"},
      {static_cast<double>(3.4e38f), 32, "3.4e+38"},
      {static_cast<double>(1e-7f), 32, "1e-7"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.v, c.bits).ok());
    EXPECT_EQ(out, c.want) << "bits " << c.bits;
  }
}

TEST(MarshalTest, FloatsWithoutJsonFormFail) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Marshal(std::nan("")).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(kInf).error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(Marshal(-std::numeric_limits<float>::infinity()).error().message(),
            "json: unsupported value: -Inf");
  // Deep inside a document the whole encoding fails.
  base::Value v = base::Value::Map{{"a", base::Value::List{1, std::nan("")}}};
  EXPECT_EQ(Marshal(v).error().message(), "json: unsupported value: NaN");
  // AppendJson leaves the buffer as it was.
  std::string out = "prefix";
  // The 1 can be encoded and the infinity after it cannot, so the check shows that no partial list
  // is left behind the prefix.
  EXPECT_FALSE(AppendJson(out, std::vector<double>{1, kInf}).ok());
  EXPECT_EQ(out, "prefix");
}

struct Inner {
  bool on = false;
  std::optional<int> level;
  static constexpr auto Fields() {
    return std::tuple{base::Field("On", "on", &Inner::on), base::Field("Level", "level", &Inner::level)};
  }
};

// A type that has no JSON form of its own; its field is left out below.
struct Opaque {};

struct Outer {
  std::string zeta = "z";
  // The empty key in Fields() keeps this member out of the output, so its type needs no encoding.
  Opaque hidden;
  int64_t alpha = -5;
  Inner inner;
  // A vector of bytes is written as a list of numbers, unlike base::Bytes, which becomes base64
  // text.
  std::vector<uint8_t> list;
  std::map<std::string, double> sorted{{"b", 2}, {"a", 1}};
  // An unordered map has no stable order, so its keys are sorted when written. The comparison is
  // by byte, which puts "K0" before "k1".
  std::unordered_map<std::string, int> hashed{{"k3", 3}, {"k1", 1}, {"k2", 2}, {"K0", 0}};
  base::Bytes raw{"\x01\xab"};
  // Written as nanoseconds: 5 seconds gives 5000000000.
  std::chrono::nanoseconds wait{std::chrono::seconds(5)};
  static constexpr auto Fields() {
    return std::tuple{base::Field("Zeta", "zeta", &Outer::zeta),       base::Field("Hidden", "", &Outer::hidden),
                      base::Field("Alpha", "alpha", &Outer::alpha),    base::Field("Inner", "inner", &Outer::inner),
                      base::Field("List", "list", &Outer::list),       base::Field("Sorted", "sorted", &Outer::sorted),
                      base::Field("Hashed", "hashed", &Outer::hashed), base::Field("Raw", "raw", &Outer::raw),
                      base::Field("Wait", "wait", &Outer::wait)};
  }
};

TEST(MarshalTest, RecordsInDeclaredOrderMapsSortedNoBlanks) {
  EXPECT_EQ(Encode(Outer{}),
            R"({"zeta":"z","alpha":-5,"inner":{"on":false,"level":null},"list":[],)"
            R"("sorted":{"a":1,"b":2},"hashed":{"K0":0,"k1":1,"k2":2,"k3":3},"raw":"Aas=","wait":5000000000})");
}

TEST(MarshalTest, Base64PadsEveryLength) {
  // Three bytes make four characters. One leftover byte gives two characters and "==", two
  // leftover bytes give three and "=".
  EXPECT_EQ(Encode(base::Bytes{""}), R"("")");
  EXPECT_EQ(Encode(base::Bytes{"f"}), R"("Zg==")");
  EXPECT_EQ(Encode(base::Bytes{"fo"}), R"("Zm8=")");
  EXPECT_EQ(Encode(base::Bytes{"foo"}), R"("Zm9v")");
  EXPECT_EQ(Encode(base::Bytes{std::string("\xff\xfe\x00\x80", 4)}), R"("//4AgA==")");
}

TEST(MarshalTest, HostValuesOfEveryKind) {
  // The value keeps the number kind it was given: 0.1f prints as 0.1 and not with the digits of a
  // double, and the largest uint64 keeps all its digits.
  base::Value v = base::Value::Map{
      {"s", "<b>"},
      {"n", nullptr},
      {"i", -3},
      {"u", uint64_t{18446744073709551615u}},
      {"d", 0.5},
      {"f", 0.1f},
      {"t", true},
      {"by", base::Bytes{"hi"}},
      {"l", base::Value::List{1, "x", base::Value::List{}}},
      {"B", base::Value::Map{}},
  };
  EXPECT_EQ(Encode(v), R"({"B":{},"by":"aGk=","d":0.5,"f":0.1,"i":-3,"l":[1,"x",[]],"n":null,)"
                       R"("s":"\u003cb\u003e","t":true,"u":18446744073709551615})");
}

struct Celsius {
  double degrees = 0;
};
// The encoder calls this for a Celsius wherever it occurs, as a list element or a map value too. A
// failure is recorded with Fail, and the return keeps the object from being started.
void TmJsonEncode(Writer& w, const Celsius& c) {
  if (c.degrees < -273.15) {
    w.Fail(base::Error("below absolute zero"));
    return;
  }
  w.BeginObject();
  w.Key("c");
  w.Write(c.degrees);
  w.EndObject();
}

TEST(MarshalTest, EncodingHookTakesOverAndCanFail) {
  std::vector<Celsius> temps{{21.5}, {-4}};
  EXPECT_EQ(Encode(temps), R"([{"c":21.5},{"c":-4}])");
  // The hook's message comes out unchanged, with no prefix and no mention of the map key.
  EXPECT_EQ(Marshal(std::map<std::string, Celsius>{{"x", {-300}}}).error().message(), "below absolute zero");
}

TEST(MarshalTest, TextsAndAbsentValues) {
  const char* none = nullptr;
  std::optional<std::string> empty;
  EXPECT_EQ(Encode(none), "null");
  EXPECT_EQ(Encode(empty), "null");
  EXPECT_EQ(Encode(std::optional<std::string>("a&b")), R"("a\u0026b")");
  EXPECT_EQ(Encode(std::string_view("sv")), R"("sv")");
  EXPECT_EQ(Encode(Raw{R"({"pre":1})"}), R"({"pre":1})");
  // Raw text is copied as it stands, but an empty Raw becomes null, since nothing at all between
  // the commas would not be valid JSON.
  EXPECT_EQ(Encode(std::vector<Raw>{Raw{}, Raw{"2"}}), "[null,2]");
  // std::vector<bool> hands out proxy objects and not bool references, so it needs a check of its
  // own.
  EXPECT_EQ(Encode(std::vector<bool>{true, false}), "[true,false]");
  // int8_t is a character type in C++, yet it must be written as a number.
  EXPECT_EQ(Encode(int8_t{-128}), "-128");
  EXPECT_EQ(Encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(DecodeBase64Test, ReadsStandardPaddedText) {
  EXPECT_EQ(*DecodeBase64("//4AgA=="), std::string("\xff\xfe\x00\x80", 4));
  // Line breaks are skipped: "Zm9v" gives "foo" and "Zg==" gives the last "f".
  EXPECT_EQ(*DecodeBase64("Zm9v\r\nZg=="), "foof");
  EXPECT_EQ(*DecodeBase64(""), "");
  struct Case {
    std::string in;
    std::string want;
  };
  // Offsets count from 0 and point at the offending byte, or at the end when input runs out, as in
  // "Zg" at 2. In "Z===" the padding comes after a single character, at 1. In "Zg==Zg==" data
  // follows finished padding, at 4. The underscore belongs to the URL alphabet, not the standard
  // one.
  const Case bad[] = {
      {"Zg", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v_w==", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : bad) {
    base::Result<std::string> r = DecodeBase64(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace trel::json
