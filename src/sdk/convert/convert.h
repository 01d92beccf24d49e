// Tag value conversion: from the number a device reports to the number the
// platform stores.
//
//   Decimal converted = convert::Value(tag, Decimal::FromDouble(reported));
//   RangeResult r = convert::Range(tag.range, previous, converted);
//   if (r.new_value) ... report it; if (r.is_save) remember it as previous
//
// Value applies the tag's scaling, decimals and multiplier; Range applies its
// valid-range policy, given the tag's previous value. GetValueByType
// normalises any host value to what a point carries (a number or a text).
// All functions are pure: no state, no locks, safe from any thread. Value and
// Range do not allocate unless a number outgrows 128 bits (or a long label
// is copied into the result).
//
// A setting that is NaN or infinite (only possible when built in code; JSON
// cannot carry one) counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "sdk/convert/decimal.h"
#include "sdk/convert/tag.h"

namespace trel::sdk::convert {

// The text of GetValueByType's failure for a value that is no number, text
// or boolean.
inline constexpr std::string_view kUnsupportedTypeError =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

// The scaling, decimals and multiplier of `tag` applied to `raw`, exactly:
//  1. with a raw range and an engineering range (MinRaw ≠ MaxRaw), raw is
//     mapped linearly; values outside the raw range are extrapolated;
//     otherwise raw is clamped to whichever raw bounds are present;
//  2. rounded to `fixed` decimals, halves away from zero;
//  3. multiplied by `mod`.
Decimal Value(const Tag& tag, const Decimal& raw);

struct RangeResult {
  std::optional<double> new_value;  // what the point reports; absent: leave the tag out
  std::optional<double> raw_value;  // the rejected value, reported beside it ("save")
  std::string invalid_type;         // label of the condition that rejected the value
  bool is_save = false;             // remember new_value as the tag's previous value
  bool operator==(const RangeResult&) const = default;
};

// The valid-range policy `tag_range` applied to `raw` (the result of Value),
// with `pre` the tag's previous value if there is one. Without a policy the
// value passes unchanged. With both bounds of the range the bounded check
// decides; otherwise the method "valid" or "invalid" tests the conditions;
// an invalid value is replaced as the policy's `active` says.
RangeResult Range(const std::optional<struct Range>& tag_range, const std::optional<Decimal>& pre,
                  const Decimal& raw);

// `v` normalised for a point. With an empty `type`: text stays text;
// integers, floats and booleans become a double (true 1, false 0); anything
// else fails with kUnsupportedTypeError.
// A type name forces the kind of the result:
//   "string"   text; numbers in their shortest decimal form, booleans as
//              true/false;
//   "float"    a double; text holding a number is read as that number;
//   "integer"  an int64; floats are cut toward zero, text holding a number is
//              read as that number; values beyond int64 fail;
//   "boolean"  a bool; numbers are true when not zero, text "true"/"false"/
//              "1"/"0" in any letter case.
// Lists, maps, byte strings and null never convert; an unknown type name fails.
base::Result<base::Value> GetValueByType(std::string_view type, const base::Value& v);

}  // namespace trel::sdk::convert
