/*
 * Checks copying between unlike types by way of JSON: the source is encoded, and the text is
 * decoded into the destination. Small records that describe their members through Fields() stand
 * on one side, dynamic values and maps on the other. The failure tests show which of the two steps
 * an error came from, by its prefix, and that a failed copy leaves the destination as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "json/json.h"

namespace trel::json {
namespace {

struct CommandResult {
  std::string state;
  std::string result;
  static constexpr auto Fields() {
    return std::tuple{base::Field("State", "state", &CommandResult::state),
                      base::Field("Result", "result", &CommandResult::result)};
  }
};

struct CommandOptions {
  int64_t timeout = 0;
  static constexpr auto Fields() { return std::tuple{base::Field("Timeout", "timeout", &CommandOptions::timeout)}; }
};

TEST(CopyByJsonTest, CapitalisedKeyFillsRecordField) {
  // "State" fills the field whose key is "state" because keys match regardless of case. "extra"
  // has no field and is ignored.
  base::Value src = base::Value::Map{{"State", "success"}, {"Result", "ok"}, {"extra", 1}};
  CommandResult dst;
  ASSERT_TRUE(CopyByJson(&dst, &src).ok());
  EXPECT_EQ(dst.state, "success");
  EXPECT_EQ(dst.result, "ok");
}

TEST(CopyByJsonTest, RecordIntoMapAndBack) {
  // The angle brackets are escaped in the JSON text in between and must come back as plain
  // characters.
  CommandResult src{"pending", "<wait>"};
  std::map<std::string, base::Value> map;
  ASSERT_TRUE(CopyByJson(&map, &src).ok());
  EXPECT_EQ(map.at("state"), base::Value("pending"));
  EXPECT_EQ(map.at("result"), base::Value("<wait>"));
  CommandResult back;
  ASSERT_TRUE(CopyByJson(&back, &map).ok());
  EXPECT_EQ(back.result, "<wait>");
}

// Counts how often it is encoded.
struct Probe {
  int* encodes;
};
// Writes null, which decodes into a record without changing it, so the copy of a Probe succeeds.
void TmJsonEncode(Writer& w, const Probe& p) {
  ++*p.encodes;
  w.Null();
}

TEST(CopyByJsonTest, MissingDestinationFailsBeforeEncoding) {
  int encodes = 0;
  Probe probe{&encodes};
  CommandResult* no_dst = nullptr;
  // Both pointers are checked before any work is done, so the probe's counter is still 0
  // afterwards.
  EXPECT_EQ(CopyByJson(no_dst, &probe).error().message(), "dst cannot be nil");
  EXPECT_EQ(encodes, 0);
  const Probe* no_src = nullptr;
  CommandResult dst;
  EXPECT_EQ(CopyByJson(&dst, no_src).error().message(), "src cannot be nil");
  ASSERT_TRUE(CopyByJson(&dst, &probe).ok());
  EXPECT_EQ(encodes, 1);
}

TEST(CopyByJsonTest, EncoderAndDecoderFailuresAreWrappedAndLeaveDestination) {
  CommandResult dst{"failure", "before"};
  // NaN has no JSON form, so this fails in the encoding step and the destination is never reached.
  base::Value nan = base::Value::Map{{"state", std::nan("")}};
  EXPECT_EQ(CopyByJson(&dst, &nan).error().message(), "unable to marshal src: json: unsupported value: NaN");

  base::Value number_result = base::Value::Map{{"state", "success"}, {"result", 12}};
  EXPECT_EQ(CopyByJson(&dst, &number_result).error().message(),
            "unable to unmarshal into dst: json: cannot unmarshal number into Go struct field "
            "CommandResult.result of type string");
  // "state" alone would have decoded to "success", yet the bad "result" keeps that from reaching
  // dst.
  EXPECT_EQ(dst.state, "failure");
  EXPECT_EQ(dst.result, "before");

  base::Value text = "success";
  EXPECT_EQ(CopyByJson(&dst, &text).error().message(),
            "unable to unmarshal into dst: json: cannot unmarshal string into Go value of type CommandResult");

  CommandOptions options;
  base::Value fraction = base::Value::Map{{"TIMEOUT", 1.5}};
  EXPECT_EQ(CopyByJson(&options, &fraction).error().message(),
            "unable to unmarshal into dst: json: cannot unmarshal number 1.5 into Go struct field "
            "CommandOptions.timeout of type int64");
  // 3000.0 is written as 3000, without a fraction, so an integer field accepts it, while 1.5 keeps
  // its fraction and is refused.
  base::Value whole = base::Value::Map{{"Timeout", 3000.0}};  // a double with an integral value
  ASSERT_TRUE(CopyByJson(&options, &whole).ok());
  EXPECT_EQ(options.timeout, 3000);
}

}  // namespace
}  // namespace trel::json
