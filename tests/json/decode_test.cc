/*
 * Pins how JSON text becomes typed records and dynamic values. Unmarshal follows the Fields()
 * lists of nested records, matches keys without regard to case and converts each member to its C++
 * type, while ParseValue builds a dynamic value with no target type. Much of the checking is on
 * exact error texts, which name the JSON kind or number, the path to the field and the wanted
 * type. The last tests add a type with its own decoding hook and a round trip through Marshal.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trel::json {
namespace {

struct Device {
  std::string id;
  int32_t port = 0;
  // Each entry gives a declared name, the JSON key and the member. The key is what texts are
  // matched against and what error paths show.
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &Device::id), base::Field("Port", "port", &Device::port)};
  }
};

struct Table {
  std::string id;
  std::vector<Device> devices;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &Table::id), base::Field("Devices", "devices", &Table::devices)};
  }
};

// Some defaults are not zero, such as retries at 3 and scale at 1, so a test can tell a member
// left alone from one that was reset.
struct DriverInstance {
  std::string id;
  std::optional<bool> debug;
  std::string group_id = "default-group";
  std::vector<Table> tables;
  uint8_t retries = 3;
  double scale = 1;
  float ratio = 0;
  std::optional<int64_t> fixed;
  std::map<std::string, std::string> labels;
  base::Bytes key;
  std::chrono::nanoseconds timeout{0};
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &DriverInstance::id),
                      base::Field("Debug", "debug", &DriverInstance::debug),
                      base::Field("GroupID", "groupId", &DriverInstance::group_id),
                      base::Field("Tables", "tables", &DriverInstance::tables),
                      base::Field("Retries", "retries", &DriverInstance::retries),
                      base::Field("Scale", "scale", &DriverInstance::scale),
                      base::Field("Ratio", "ratio", &DriverInstance::ratio),
                      base::Field("Fixed", "fixed", &DriverInstance::fixed),
                      base::Field("Labels", "labels", &DriverInstance::labels),
                      base::Field("Key", "key", &DriverInstance::key),
                      base::Field("Timeout", "timeout", &DriverInstance::timeout)};
  }
};

TEST(UnmarshalTest, MatchesKeysIgnoringCaseAndSkipsUnknownMembers) {
  // "GROUPID" and "DEVICES" match in spite of their case, the unknown member is skipped along with
  // what is nested in it, and 255 is the largest value retries can hold.
  base::Result<DriverInstance> r = Unmarshal<DriverInstance>(R"({
    "ID": "inst-1", "GROUPID": "g2", "unknown": {"deep": [1, 2]},
    "Tables": [{"id": "t1", "DEVICES": [{"Id": "d1", "port": 502}, {"id": "d2"}]}],
    "retries": 255, "scale": 2, "ratio": 0.25, "labels": {"b": "2", "a": "1"},
    "key": "AQI=", "timeout": 1500000000})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->id, "inst-1");
  EXPECT_EQ(r->group_id, "g2");
  ASSERT_EQ(r->tables.size(), 1u);
  ASSERT_EQ(r->tables[0].devices.size(), 2u);
  EXPECT_EQ(r->tables[0].devices[0].id, "d1");
  EXPECT_EQ(r->tables[0].devices[0].port, 502);
  EXPECT_EQ(r->tables[0].devices[1].id, "d2");
  EXPECT_EQ(r->retries, 255);
  EXPECT_EQ(r->scale, 2.0);
  EXPECT_EQ(r->ratio, 0.25f);
  EXPECT_EQ(r->labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Byte members are read from base64: "AQI=" holds the two bytes 1 and 2.
  EXPECT_EQ(r->key.data, "\x01\x02");
  // Durations are plain numbers of nanoseconds, so 1500000000 is 1.5 seconds.
  EXPECT_EQ(r->timeout, std::chrono::milliseconds(1500));
}

TEST(UnmarshalTest, ExactKeyWinsOverCaseVariant) {
  // "Id" sorts before "id"; the exact spelling still decides.
  EXPECT_EQ(Unmarshal<Device>(R"({"Id": "folded", "id": "exact"})")->id, "exact");
  // Without an exact spelling in the object, the variant in another case is used.
  EXPECT_EQ(Unmarshal<Device>(R"({"ID": "folded"})")->id, "folded");
}

TEST(UnmarshalTest, NullAndAbsentMembersKeepValuesOptionalTracksPresence) {
  DriverInstance d;
  d.fixed = 7;
  d.tables = {Table{"keep", {}}};
  // A null leaves an ordinary member as it is, but empties an optional one, so `fixed` loses its 7
  // while `retries` keeps its 3.
  ASSERT_TRUE(Unmarshal(R"({"groupId": null, "tables": null, "retries": null, "fixed": null})", d).ok());
  EXPECT_EQ(d.group_id, "default-group");
  EXPECT_EQ(d.tables.size(), 1u);
  EXPECT_EQ(d.retries, 3);
  EXPECT_FALSE(d.fixed.has_value());
  EXPECT_FALSE(d.debug.has_value());

  // Decodes into the same object again. False and 0 count as present values, distinct from an
  // empty optional.
  ASSERT_TRUE(Unmarshal(R"({"debug": false, "fixed": 0})", d).ok());
  ASSERT_TRUE(d.debug.has_value());
  EXPECT_FALSE(*d.debug);
  ASSERT_TRUE(d.fixed.has_value());
  EXPECT_EQ(*d.fixed, 0);
}

TEST(UnmarshalTest, WrongTypeFailsTheWholeDecodeNamingFieldAndType) {
  // Range cases sit just past a limit: 2147483648 is one more than int32 holds, and 256 one more
  // than uint8. 1e3 is refused for an integer although its value is whole, because it is written
  // with an exponent, and the message shows it as 1000. -1e400 is too large even for a double, so
  // parsing itself fails and no field is named.
  struct Case {
    std::string text;
    std::string want;
  };
  // The name before the first dot is the record that holds the failing field, and the rest is the
  // path of keys from the top. A bad id three levels down therefore reads
  // Device.tables.devices.id, without list positions. Columns in parse errors count from 1: in
  // {"id": "x",} the stray brace is the 12th character.
  const Case cases[] = {
      {R"({"tables": "t1"})", "json: cannot unmarshal string into Go struct field DriverInstance.tables of type []Table"},
      {R"({"tables": [{"devices": [{"id": 7}]}]})",
       "json: cannot unmarshal number into Go struct field Device.tables.devices.id of type string"},
      {R"({"tables": [{"devices": [{"port": 1.5}]}]})",
       "json: cannot unmarshal number 1.5 into Go struct field Device.tables.devices.port of type int32"},
      {R"({"tables": [{"devices": [{"port": 2147483648}]}]})",
       "json: cannot unmarshal number 2147483648 into Go struct field Device.tables.devices.port of type int32"},
      {R"({"retries": 256})", "json: cannot unmarshal number 256 into Go struct field DriverInstance.retries of type uint8"},
      {R"({"retries": -1})", "json: cannot unmarshal number -1 into Go struct field DriverInstance.retries of type uint8"},
      {R"({"fixed": 1e3})", "json: cannot unmarshal number 1000 into Go struct field DriverInstance.fixed of type int64"},
      {R"({"fixed": 18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into Go struct field DriverInstance.fixed of type int64"},
      {R"({"ratio": 1e39})", "json: cannot unmarshal number 1e+39 into Go struct field DriverInstance.ratio of type float32"},
      {R"({"scale": -1e400})", "json: number overflow parsing '-1e400'"},
      {R"({"scale": "2"})", "json: cannot unmarshal string into Go struct field DriverInstance.scale of type float64"},
      {R"({"debug": 1})", "json: cannot unmarshal number into Go struct field DriverInstance.debug of type bool"},
      {R"({"labels": {"a": 1}})", "json: cannot unmarshal number into Go struct field DriverInstance.labels of type string"},
      {R"({"labels": []})",
       "json: cannot unmarshal array into Go struct field DriverInstance.labels of type map[string]string"},
      {R"({"timeout": "5s"})", "json: cannot unmarshal string into Go struct field DriverInstance.timeout of type time.Duration"},
      {R"({"key": "AQI"})", "illegal base64 data at input byte 3"},
      {R"([1])", "json: cannot unmarshal array into Go value of type DriverInstance"},
      {R"({"id": "x",})", "json: parse error at line 1, column 12: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"", "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    DriverInstance d;
    d.id = "before";
    base::Status st = Unmarshal(c.text, d);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().message(), c.want) << c.text;
  }
  // The failure is not limited to the member: the decode as a whole fails.
  base::Result<DriverInstance> r = Unmarshal<DriverInstance>(R"({"id": "ok", "scale": "2", "tables": []})");
  EXPECT_FALSE(r.ok());
}

TEST(UnmarshalTest, TopLevelValuesNameTheirType) {
  // With no enclosing record there is no field to name, so the text says "Go value" instead.
  EXPECT_EQ(Unmarshal<int32_t>("1.5").error().message(), "json: cannot unmarshal number 1.5 into Go value of type int32");
  // The type named is that of the failing element, not of the list around it.
  EXPECT_EQ(Unmarshal<std::vector<int>>(R"(["a"])").error().message(),
            "json: cannot unmarshal string into Go value of type int32");
  // Both limits must be read as integers. A double holds every whole number exactly only up to
  // 2^53, so going through one would change the digits of the unsigned limit.
  EXPECT_EQ(*Unmarshal<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*Unmarshal<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*Unmarshal<double>("7"), 7.0);
}

TEST(ParseValueTest, IntegersThatFitInt64StayIntegersOtherNumbersAreDoubles) {
  base::Result<base::Value> v = ParseValue(
      R"({"i": -3, "big": 9223372036854775807, "huge": 18446744073709551615, "f": 1.0, "e": 1e2,
          "s": "x", "b": true, "n": null, "l": [1, "a"], "m": {"k": {}}})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const base::Value::Map& m = *v->map();
  EXPECT_EQ(m.at("i"), base::Value(-3));
  // The largest int64, so the last value that stays an integer.
  EXPECT_EQ(m.at("big"), base::Value(int64_t{9223372036854775807}));
  // Too large for int64, so it becomes a double, which rounds it to 2^64.
  EXPECT_EQ(m.at("huge"), base::Value(18446744073709551615.0));
  // A fraction or an exponent in the text makes the number a double, even where its value is
  // whole.
  EXPECT_EQ(m.at("f"), base::Value(1.0));
  EXPECT_EQ(m.at("e"), base::Value(100.0));
  EXPECT_EQ(m.at("s"), base::Value("x"));
  EXPECT_EQ(m.at("b"), base::Value(true));
  EXPECT_TRUE(m.at("n").is_null());
  EXPECT_EQ(m.at("l"), (base::Value(base::Value::List{1, "a"})));
  EXPECT_EQ(m.at("m"), (base::Value(base::Value::Map{{"k", base::Value::Map{}}})));
}

TEST(ParseTest, RejectsNestingBeyondTheLimitButNotBracketsInStrings) {
  // 1000 levels are accepted and 1001 are not.
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  EXPECT_EQ(ParseValue(deep).error().message(), "json: exceeded max depth");
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(ParseValue(ok).ok());
  // 2000 brackets inside a string do not count as nesting. The escaped quote after them checks
  // that it is not taken for the end of the string.
  std::string quoted = "\"" + std::string(2000, '[') + "\\\"\"";
  EXPECT_TRUE(ParseValue(quoted).ok());
}

// A text type with a fixed set of values, decoded by its own hook.
struct Mode {
  std::string text;
};
// The decoder picks this function up by its name and the type of `out`. It assigns only after the
// text is accepted, so a refused value leaves `out` unchanged.
base::Status TmJsonDecode(Decoder& d, const nlohmann::json& j, Mode& out) {
  if (j.is_string() && (j == "fast" || j == "slow")) {
    out.text = j.get<std::string>();
    return base::Ok();
  }
  // The error is built by the decoder, which knows the path so far. That is how a number given for
  // `mode` is reported as Job.mode although this function knows nothing of Job.
  return d.TypeError(Decoder::Kind(j), "Mode");
}

struct Job {
  Mode mode;
  static constexpr auto Fields() { return std::tuple{base::Field("Mode", "mode", &Job::mode)}; }
};

TEST(UnmarshalTest, DecodingHookKeepsTheFieldPath) {
  EXPECT_EQ(Unmarshal<Job>(R"({"MODE": "slow"})")->mode.text, "slow");
  EXPECT_EQ(Unmarshal<Job>(R"({"mode": 3})").error().message(),
            "json: cannot unmarshal number into Go struct field Job.mode of type Mode");
}

TEST(UnmarshalTest, RoundTripsWhatMarshalWrites) {
  DriverInstance in;
  // These characters are escaped when written, so the id also tests that the escapes are undone.
  in.id = "<i&d>\u2028";
  in.debug = true;
  in.tables = {Table{"t", {Device{"d", 80}}}};
  in.scale = 0.1;
  in.ratio = 0.3f;
  in.fixed = -2;
  in.labels = {{"x", "y"}};
  // The length is given because the first byte is zero and would end a C string. The two bytes are
  // not valid UTF-8 text and survive because they travel as base64.
  in.key.data = std::string("\0\xff", 2);
  in.timeout = std::chrono::nanoseconds(42);
  base::Result<std::string> text = Marshal(in);
  ASSERT_TRUE(text.ok());
  base::Result<DriverInstance> out = Unmarshal<DriverInstance>(*text);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Comparing the two texts covers every field at once. It works because fields are written in
  // declared order and map keys sorted.
  EXPECT_EQ(*Marshal(*out), *text);
  EXPECT_EQ(out->id, in.id);
  EXPECT_EQ(out->scale, 0.1);
  // The float is written with just enough digits for its own precision, and those must read back
  // to the same float.
  EXPECT_EQ(out->ratio, 0.3f);
  EXPECT_EQ(out->key, in.key);
}

}  // namespace
}  // namespace trel::json
