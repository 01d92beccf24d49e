// Tag records: a device table's data point with its conversion settings.
//
// A tag turns the number a device reports into the number the platform
// stores: a linear scaling from a raw range to an engineering range
// (`tag_value`), a number of decimals (`fixed`), a multiplier (`mod`) and a
// valid-range policy (`range`). Every setting may be absent, which is not
// the same as 0. The records are plain values, read from the device-table
// configuration (JSON) and printed with "%+v"; convert.h applies them.
//
//   {"id":"t1","tagValue":{"minRaw":4,"maxRaw":20,"minValue":0,"maxValue":100},
//    "fixed":2,"range":{"method":"valid","active":"latest","conditions":[...]}}
//
// The enumerated settings are kept as text: an unknown text is legal and has
// its own meaning in convert.h (mostly "do nothing"); the named constants
// below are the texts that mean something.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace trel::sdk::convert {

// Range::method.
inline constexpr std::string_view kMethodValid = "valid";      // conditions describe valid values
inline constexpr std::string_view kMethodInvalid = "invalid";  // conditions describe invalid values

// Range::active: what replaces a value found invalid.
inline constexpr std::string_view kActiveFixed = "fixed";        // Range::fixed_value
inline constexpr std::string_view kActiveLatest = "latest";      // the tag's previous value
inline constexpr std::string_view kActiveDiscard = "discard";    // nothing: the tag is left out
inline constexpr std::string_view kActiveBoundary = "boundary";  // the bound that was crossed

// Range::invalid_action.
inline constexpr std::string_view kInvalidActionSave = "save";  // report the rejected value too

// RangeCondition::mode: what a condition tests.
inline constexpr std::string_view kModeNumber = "number";  // the value itself
inline constexpr std::string_view kModeDelta = "delta";    // value minus previous value
inline constexpr std::string_view kModeRate = "rate";      // change from the previous value, in percent

// RangeCondition::condition: how it tests.
inline constexpr std::string_view kConditionRange = "range";      // min_value <= x <= max_value
inline constexpr std::string_view kConditionGreater = "greater";  // x > value
inline constexpr std::string_view kConditionLess = "less";        // x < value

// Linear scaling: [min_raw, max_raw] maps onto [min_value, max_value].
struct TagValue {
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::optional<double> min_raw;
  std::optional<double> max_raw;

  static constexpr auto Fields() {
    return std::tuple{base::Field("MinValue", "minValue", &TagValue::min_value),
                      base::Field("MaxValue", "maxValue", &TagValue::max_value),
                      base::Field("MinRaw", "minRaw", &TagValue::min_raw),
                      base::Field("MaxRaw", "maxRaw", &TagValue::max_raw)};
  }
  bool operator==(const TagValue&) const = default;
};

struct RangeCondition {
  std::string mode;       // kMode*
  std::string condition;  // kCondition*
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::optional<double> value;
  bool default_condition = false;  // this condition computes the "boundary" replacement
  std::string invalid_type;        // label reported when this condition rejects a value

  static constexpr auto Fields() {
    return std::tuple{base::Field("Mode", "mode", &RangeCondition::mode),
                      base::Field("Condition", "condition", &RangeCondition::condition),
                      base::Field("MinValue", "minValue", &RangeCondition::min_value),
                      base::Field("MaxValue", "maxValue", &RangeCondition::max_value),
                      base::Field("Value", "value", &RangeCondition::value),
                      base::Field("DefaultCondition", "defaultCondition", &RangeCondition::default_condition),
                      base::Field("InvalidType", "invalidType", &RangeCondition::invalid_type)};
  }
  bool operator==(const RangeCondition&) const = default;
};

// Valid-range policy. With both min_value and max_value present the value is
// checked against them and method/conditions are ignored.
//
// Note: convert.h declares the function convert::Range, which hides this
// record's name in code that sees both; name the record `struct Range` or
// `RangeSettings` there.
struct Range {
  std::string method;  // kMethod*
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::vector<RangeCondition> conditions;  // tested in list order
  std::string active;                      // kActive*
  std::optional<double> fixed_value;
  std::string invalid_action;  // kInvalidAction*

  static constexpr auto Fields() {
    return std::tuple{base::Field("Method", "method", &Range::method),
                      base::Field("MinValue", "minValue", &Range::min_value),
                      base::Field("MaxValue", "maxValue", &Range::max_value),
                      base::Field("Conditions", "conditions", &Range::conditions),
                      base::Field("Active", "active", &Range::active),
                      base::Field("FixedValue", "fixedValue", &Range::fixed_value),
                      base::Field("InvalidAction", "invalidAction", &Range::invalid_action)};
  }
  bool operator==(const Range&) const = default;
};
using RangeSettings = Range;

struct Tag {
  std::string id;  // names the field in a point
  std::string name;
  std::optional<TagValue> tag_value;
  std::optional<int32_t> fixed;  // decimals; negative rounds to tens, hundreds...
  std::optional<double> mod;     // multiplier, applied last
  std::optional<Range> range;

  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &Tag::id),
                      base::Field("Name", "name", &Tag::name),
                      base::Field("TagValue", "tagValue", &Tag::tag_value),
                      base::Field("Fixed", "fixed", &Tag::fixed),
                      base::Field("Mod", "mod", &Tag::mod),
                      base::Field("Range", "range", &Tag::range)};
  }
  bool operator==(const Tag&) const = default;
};

}  // namespace trel::sdk::convert
