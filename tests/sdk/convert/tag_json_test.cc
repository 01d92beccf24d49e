/*
 * Decodes JSON text into Tag values and turns them back into text, comparing the results with
 * expected structs, error messages and printed forms. The tests call json::Unmarshal,
 * json::Marshal and base::ToString directly and share no state, so their order does not matter. A
 * setting that is absent must stay distinguishable from one that is zero on the way in, and comes
 * out as null on the way back. Errors and encoded text are compared whole, so a changed word or
 * key order fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "json/json.h"
#include "sdk/convert/tag.h"

namespace trel::sdk::convert {
namespace {

TEST(TagJsonTest, DecodesEverySetting) {
  // The "unknown" key holds a list and has no field in Tag; the decode has to skip it without
  // failing.
  const char* text = R"({
    "id": "pressure", "name": "Pressure", "unknown": [1, 2],
    "tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 4, "maxRaw": 20},
    "fixed": -1, "mod": 0.5,
    "range": {"method": "valid", "minValue": -10, "maxValue": 110, "active": "boundary",
              "fixedValue": 7.5, "invalidAction": "save",
              "conditions": [{"mode": "delta", "condition": "range", "minValue": -5, "maxValue": 5,
                              "value": 3, "defaultCondition": true, "invalidType": "jump"},
                             {"mode": "number", "condition": "less", "value": 0}]}})";
  auto tag = json::Unmarshal<Tag>(text);
  ASSERT_TRUE(tag.ok()) << tag.error().message();

  Tag want;
  want.id = "pressure";
  want.name = "Pressure";
  want.tag_value = TagValue{.min_value = 0, .max_value = 100, .min_raw = 4, .max_raw = 20};
  want.fixed = -1;
  want.mod = 0.5;
  // With the struct keyword, lookup finds the type even where a function or variable of the same
  // name is in scope.
  struct Range range;
  range.method = "valid";
  range.min_value = -10;
  range.max_value = 110;
  range.active = "boundary";
  range.fixed_value = 7.5;
  range.invalid_action = "save";
  // The second condition names no bounds, so its min_value and max_value must equal their
  // defaults, while its value of 0 must count as given.
  range.conditions = {RangeCondition{.mode = "delta",
                                     .condition = "range",
                                     .min_value = -5,
                                     .max_value = 5,
                                     .value = 3,
                                     .default_condition = true,
                                     .invalid_type = "jump"},
                      RangeCondition{.mode = "number", .condition = "less", .value = 0}};
  want.range = range;
  EXPECT_EQ(*tag, want) << base::ToString(*tag, true);
}

TEST(TagJsonTest, AbsentSettingsStayApartFromZero) {
  struct Case {
    const char* text;
    Tag want;
  };
  // Fields left out of an initializer keep their defaults. A missing key and an explicit null must
  // both give that default, whereas 0 must give a set value; likewise an empty "tagValue" object
  // gives a TagValue with nothing in it, not an absent one.
  const Case cases[] = {
      {R"({"id":"a"})", Tag{.id = "a"}},
      {R"({"id":"a","fixed":null,"mod":null,"tagValue":null,"range":null})", Tag{.id = "a"}},
      {R"({"id":"a","fixed":0,"mod":0})", Tag{.id = "a", .fixed = 0, .mod = 0.0}},
      {R"({"tagValue":{"minRaw":0}})", Tag{.tag_value = TagValue{.min_raw = 0.0}}},
      {R"({"tagValue":{}})", Tag{.tag_value = TagValue{}}},
      {R"({"range":{"minValue":0,"fixedValue":null}})", Tag{.range = [] {
                                                             // Only min_value is set, so the "fixedValue": null
                                                             // in the text must leave no trace in the decoded
                                                             // range.
                                                             struct Range r;
                                                             r.min_value = 0;
                                                             return r;
                                                           }()}},
      // Keys match ignoring letter case.
      {R"({"ID":"b","TAGVALUE":{"MaxRaw":20},"Fixed":3})",
       Tag{.id = "b", .tag_value = TagValue{.max_raw = 20.0}, .fixed = 3}},
  };
  for (const auto& c : cases) {
    auto tag = json::Unmarshal<Tag>(c.text);
    ASSERT_TRUE(tag.ok()) << c.text << ": " << tag.error().message();
    EXPECT_EQ(*tag, c.want) << c.text << " gave " << base::ToString(*tag, true);
  }
}

TEST(TagJsonTest, WrongJsonTypeFailsTheDecode) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A message names the struct that owns the field, then the path of JSON keys from the top:
  // minRaw inside tagValue gives TagValue.tagValue.minRaw. List positions are left out of the
  // path. 3000000000 is a whole number but exceeds the int32 maximum of 2147483647, so it is
  // refused just as 1.5 is.
  const Case cases[] = {
      {R"({"fixed":"2"})", "json: cannot unmarshal string into Go struct field Tag.fixed of type int32"},
      {R"({"fixed":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Tag.fixed of type int32"},
      {R"({"fixed":3000000000})",
       "json: cannot unmarshal number 3000000000 into Go struct field Tag.fixed of type int32"},
      {R"({"mod":true})", "json: cannot unmarshal bool into Go struct field Tag.mod of type float64"},
      {R"({"id":5})", "json: cannot unmarshal number into Go struct field Tag.id of type string"},
      {R"({"tagValue":{"minRaw":"4"}})",
       "json: cannot unmarshal string into Go struct field TagValue.tagValue.minRaw of type float64"},
      {R"({"tagValue":[]})", "json: cannot unmarshal array into Go struct field Tag.tagValue of type TagValue"},
      {R"({"range":{"conditions":{}}})",
       "json: cannot unmarshal object into Go struct field Range.range.conditions of type []RangeCondition"},
      {R"({"range":{"conditions":[{"defaultCondition":"true"}]}})",
       "json: cannot unmarshal string into Go struct field RangeCondition.range.conditions.defaultCondition of type "
       "bool"},
  };
  for (const auto& c : cases) {
    auto tag = json::Unmarshal<Tag>(c.text);
    ASSERT_FALSE(tag.ok()) << c.text;
    EXPECT_EQ(tag.error().message(), c.want);
  }
}

TEST(TagJsonTest, PrintsAndEncodesWithAbsentSettingsAsNull) {
  Tag tag{.id = "t1", .tag_value = TagValue{.min_raw = 4.0}, .fixed = 2};
  // Absent settings print as <nil>, while an empty name prints as nothing after its colon.
  EXPECT_EQ(base::ToString(tag, true),
            "{ID:t1 Name: TagValue:{MinValue:<nil> MaxValue:<nil> MinRaw:4 MaxRaw:<nil>} Fixed:2 Mod:<nil> "
            "Range:<nil>}");
  auto text = json::Marshal(tag);
  ASSERT_TRUE(text.ok());
  // Absent settings are written as null, not omitted, and the empty name stays "". Decoding treats
  // null as absent, so this text still says which settings were given.
  EXPECT_EQ(*text,
            R"({"id":"t1","name":"","tagValue":{"minValue":null,"maxValue":null,"minRaw":4,"maxRaw":null},)"
            R"("fixed":2,"mod":null,"range":null})");
}

}  // namespace
}  // namespace trel::sdk::convert
