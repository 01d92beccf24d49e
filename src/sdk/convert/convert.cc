#include "sdk/convert/convert.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/text.h"

namespace trel::sdk::convert {

namespace {

// Whether a setting is present; NaN and infinities count as absent.
// (The hot paths test with this and then build the Decimal in place: moving
// Decimals through std::optional costs more than the arithmetic.)
bool Has(const std::optional<double>& v) { return v && std::isfinite(*v); }

Decimal Dec(const std::optional<double>& v) { return Decimal::FromDouble(*v); }

std::optional<Decimal> Setting(const std::optional<double>& v) {
  if (!Has(v)) return std::nullopt;
  return Decimal::FromDouble(*v);
}

std::optional<double> FiniteOrAbsent(const std::optional<double>& v) {
  if (!Has(v)) return std::nullopt;
  return v;
}

const Decimal kHundred(100);
const Decimal kOne(1);

// Percentage change from p to raw; p != 0.
Decimal Rate(const Decimal& raw, const Decimal& p) { return (raw - p).Div(p) * kHundred; }

// The number a condition tests: the value, its delta or its rate. Absent when
// it cannot be computed; *no_history then tells whether that is for lack of
// a usable previous value (none, or 0 for a rate).
std::optional<Decimal> SubjectOf(const RangeCondition& c, const Decimal& raw, const std::optional<Decimal>& pre,
                                 bool* no_history) {
  *no_history = false;
  if (c.mode == kModeNumber) return raw;
  if (c.mode == kModeDelta) {
    if (!pre) {
      *no_history = true;
      return std::nullopt;
    }
    return raw - *pre;
  }
  if (c.mode == kModeRate) {
    if (!pre || pre->IsZero()) {
      *no_history = true;
      return std::nullopt;
    }
    return Rate(raw, *pre);
  }
  return std::nullopt;
}

// Whether the subject passes the condition's test; a test with a missing
// bound or an unknown name never passes.
bool Matches(const RangeCondition& c, const Decimal& subject) {
  if (c.condition == kConditionRange) {
    return Has(c.min_value) && Has(c.max_value) && Dec(c.min_value) <= subject && subject <= Dec(c.max_value);
  }
  if (c.condition == kConditionGreater) return Has(c.value) && subject > Dec(c.value);
  if (c.condition == kConditionLess) return Has(c.value) && subject < Dec(c.value);
  return false;
}

// The replacement at the bound the subject crossed: for "range" the lower or
// upper bound, for "greater"/"less" the limit; `at` maps a bound to the
// value it stands for.
template <class At>
std::optional<double> Crossed(const RangeCondition& d, const Decimal& subject, At at) {
  if (d.condition == kConditionRange) {
    const auto lo = Setting(d.min_value);
    const auto hi = Setting(d.max_value);
    if (!lo || !hi) return std::nullopt;
    if (subject < *lo) return at(*lo).ToDouble();
    if (subject > *hi) return at(*hi).ToDouble();
    return std::nullopt;
  }
  if (d.condition == kConditionGreater || d.condition == kConditionLess) {
    const auto limit = Setting(d.value);
    if (!limit) return std::nullopt;
    return at(*limit).ToDouble();
  }
  return std::nullopt;
}

// The "boundary" replacement computed from the default condition.
std::optional<double> Boundary(const RangeCondition* d, const Decimal& raw, const std::optional<Decimal>& pre,
                               double v) {
  if (d == nullptr) return std::nullopt;
  if (d->mode == kModeNumber) {
    return Crossed(*d, raw, [](const Decimal& bound) { return bound; });
  }
  if (d->mode == kModeDelta) {
    if (!pre) return v;
    const Decimal& p = *pre;
    return Crossed(*d, raw - p, [&](const Decimal& bound) { return p + bound; });
  }
  if (d->mode == kModeRate) {
    if (!pre || pre->IsZero()) return v;
    const Decimal& p = *pre;
    return Crossed(*d, Rate(raw, p), [&](const Decimal& bound) { return p * (bound.Div(kHundred) + kOne); });
  }
  return std::nullopt;
}

std::optional<double> RejectedValue(const RangeSettings& r, double v) {
  if (r.invalid_action == kInvalidActionSave) return v;
  return std::nullopt;
}

// Both bounds present: the value must lie within them.
RangeResult Bounded(const RangeSettings& r, const Decimal& lo, const Decimal& hi, const std::optional<Decimal>& pre,
                    const Decimal& raw, double v) {
  // Results of the bounded check are remembered too: without that, "latest"
  // would never find a previous value and would act as "discard".
  RangeResult out{std::nullopt, std::nullopt, "", true};
  if (lo <= raw && raw <= hi) {
    out.new_value = v;
  } else if (r.active == kActiveFixed) {
    out.new_value = Has(r.fixed_value) ? *r.fixed_value : v;
  } else if (r.active == kActiveLatest) {
    if (pre) out.new_value = pre->ToDouble();
  } else if (r.active == kActiveDiscard) {
    // left out
  } else if (r.active == kActiveBoundary) {
    if (raw < lo) {
      out.new_value = *r.min_value;
    } else if (raw > hi) {
      out.new_value = *r.max_value;
    }
  } else {
    out.new_value = v;
  }
  return out;
}

// Method "valid": the value is valid when some condition passes.
RangeResult ValidConditions(const RangeSettings& r, const std::optional<Decimal>& pre, const Decimal& raw, double v) {
  const RangeResult valid{v, std::nullopt, "", true};
  if (r.conditions.empty()) return valid;
  const RangeCondition* default_condition = nullptr;
  for (const RangeCondition& c : r.conditions) {
    if (c.default_condition) default_condition = &c;
    bool no_history = false;
    const auto subject = SubjectOf(c, raw, pre, &no_history);
    // A delta or rate with nothing to compare against cannot reject the
    // value: it is accepted and becomes the reference for the next one.
    // (Rejecting it would keep a "discard" tag from ever getting a previous
    // value, and freeze a "latest" rate tag once its value was 0.)
    if (no_history) return valid;
    if (subject && Matches(c, *subject)) return valid;
  }
  RangeResult out{std::nullopt, RejectedValue(r, v), "", true};
  if (r.active == kActiveFixed) {
    out.new_value = FiniteOrAbsent(r.fixed_value);
  } else if (r.active == kActiveLatest) {
    out.new_value = pre ? pre->ToDouble() : v;
  } else if (r.active == kActiveBoundary) {
    out.new_value = Boundary(default_condition, raw, pre, v);
  }
  // "discard" and unknown actions leave the tag out.
  return out;
}

// Method "invalid": the value is invalid when some condition passes.
RangeResult InvalidConditions(const RangeSettings& r, const std::optional<Decimal>& pre, const Decimal& raw,
                              double v) {
  const RangeCondition* hit = nullptr;
  for (const RangeCondition& c : r.conditions) {
    bool no_history = false;
    const auto subject = SubjectOf(c, raw, pre, &no_history);
    if (subject && Matches(c, *subject)) {
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) return RangeResult{v, std::nullopt, "", true};
  RangeResult out{std::nullopt, RejectedValue(r, v), hit->invalid_type, true};
  if (r.active == kActiveFixed) {
    out.new_value = FiniteOrAbsent(r.fixed_value);
  } else if (r.active == kActiveLatest) {
    out.new_value = pre ? pre->ToDouble() : v;
  }
  // "discard", "boundary" and unknown actions leave the tag out.
  return out;
}

// ---- GetValueByType ---------------------------------------------------------

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A float's value as the double of its shortest decimal (0.1f gives 0.1).
double FloatToDouble(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  return Decimal::FromFloat(f).ToDouble();
}

// Shortest decimal text of a double: plain notation from 1e-6 up to 1e21,
// exponent notation (1e-7, 1.5e+21) beyond.
std::string NumberText(double d, int bits) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return "0";
  char buf[64];
  constexpr auto kScientific = std::chars_format::scientific;
  const auto res = bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(d), kScientific)
                              : std::to_chars(buf, buf + sizeof(buf), d, kScientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string out = negative ? "-" : "";
  const double magnitude = std::fabs(d);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp10));
    return out;
  }
  const int point = exp10 + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

base::Error CannotConvert(std::string_view type, const base::Value& v) {
  return base::Errorf("数据类型%s的值%v无法转换为%s", v.TypeName(), v, type);
}

base::Result<base::Value> Natural(const base::Value& v) {
  using Kind = base::Value::Kind;
  switch (v.kind()) {
    case Kind::kString: return v;
    case Kind::kBool: return base::Value(*v.boolean() ? 1.0 : 0.0);
    case Kind::kInt: return base::Value(static_cast<double>(*v.int64()));
    case Kind::kUint: return base::Value(static_cast<double>(*v.uint64()));
    case Kind::kDouble: return v;
    case Kind::kFloat: return base::Value(FloatToDouble(*v.float32()));
    default: return base::Error(std::string(kUnsupportedTypeError));
  }
}

base::Result<base::Value> ToText(const base::Value& v) {
  using Kind = base::Value::Kind;
  switch (v.kind()) {
    case Kind::kString: return v;
    case Kind::kBool: return base::Value(*v.boolean() ? "true" : "false");
    case Kind::kInt: return base::Value(std::to_string(*v.int64()));
    case Kind::kUint: return base::Value(std::to_string(*v.uint64()));
    case Kind::kDouble: return base::Value(NumberText(*v.float64(), 64));
    case Kind::kFloat: return base::Value(NumberText(*v.float32(), 32));
    default: return CannotConvert("string", v);
  }
}

base::Result<base::Value> ToFloat(const base::Value& v) {
  if (const auto* s = v.string()) {
    if (auto d = ParseNumber(*s)) return base::Value(*d);
    return CannotConvert("float", v);
  }
  auto natural = Natural(v);
  if (!natural.ok()) return CannotConvert("float", v);
  return natural;
}

// A double cut toward zero, when the result fits in int64.
std::optional<int64_t> TruncateToInt(double d) {
  // [-2^63, 2^63): both ends exact in a double.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

base::Result<base::Value> ToInteger(const base::Value& v) {
  using Kind = base::Value::Kind;
  std::optional<int64_t> out;
  switch (v.kind()) {
    case Kind::kInt: out = *v.int64(); break;
    case Kind::kUint:
      if (*v.uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(*v.uint64());
      }
      break;
    case Kind::kBool: out = *v.boolean() ? 1 : 0; break;
    case Kind::kDouble: out = TruncateToInt(*v.float64()); break;
    case Kind::kFloat: out = TruncateToInt(*v.float32()); break;
    case Kind::kString: {
      const std::string_view text = Trim(*v.string());
      int64_t i = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) {
        out = i;
      } else if (auto d = ParseNumber(text)) {
        out = TruncateToInt(*d);
      }
      break;
    }
    default: break;
  }
  if (!out) return CannotConvert("integer", v);
  return base::Value(*out);
}

base::Result<base::Value> ToBoolean(const base::Value& v) {
  using Kind = base::Value::Kind;
  switch (v.kind()) {
    case Kind::kBool: return v;
    case Kind::kInt: return base::Value(*v.int64() != 0);
    case Kind::kUint: return base::Value(*v.uint64() != 0);
    case Kind::kDouble:
      if (std::isnan(*v.float64())) break;
      return base::Value(*v.float64() != 0);
    case Kind::kFloat:
      if (std::isnan(*v.float32())) break;
      return base::Value(*v.float32() != 0);
    case Kind::kString: {
      const std::string lower = base::ToLowerAscii(Trim(*v.string()));
      if (lower == "true" || lower == "1") return base::Value(true);
      if (lower == "false" || lower == "0") return base::Value(false);
      break;
    }
    default: break;
  }
  return CannotConvert("boolean", v);
}

}  // namespace

Decimal Value(const Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.tag_value) {
    const TagValue& tv = *tag.tag_value;
    // Distinct doubles have distinct shortest decimals, so comparing the
    // doubles tells whether the raw bounds differ.
    if (Has(tv.min_raw) && Has(tv.max_raw) && Has(tv.min_value) && Has(tv.max_value) &&
        *tv.max_raw != *tv.min_raw) {
      // The unclamped raw value: outside the raw range the line extends.
      const Decimal min_raw = Dec(tv.min_raw);
      const Decimal min_value = Dec(tv.min_value);
      v = (raw - min_raw).Div(Dec(tv.max_raw) - min_raw) * (Dec(tv.max_value) - min_value) + min_value;
    } else {
      if (Has(tv.min_raw)) {
        Decimal min_raw = Dec(tv.min_raw);
        if (v < min_raw) v = std::move(min_raw);
      }
      if (Has(tv.max_raw)) {
        Decimal max_raw = Dec(tv.max_raw);
        if (v > max_raw) v = std::move(max_raw);
      }
    }
  }
  if (tag.fixed) v = v.Round(*tag.fixed);
  if (Has(tag.mod)) v = v * Dec(tag.mod);
  return v;
}

RangeResult Range(const std::optional<RangeSettings>& tag_range, const std::optional<Decimal>& pre,
                  const Decimal& raw) {
  const double v = raw.ToDouble();
  if (!tag_range) return RangeResult{v, std::nullopt, "", false};
  const RangeSettings& r = *tag_range;
  if (Has(r.min_value) && Has(r.max_value)) return Bounded(r, Dec(r.min_value), Dec(r.max_value), pre, raw, v);
  if (r.method == kMethodValid) return ValidConditions(r, pre, raw, v);
  if (r.method == kMethodInvalid) return InvalidConditions(r, pre, raw, v);
  return RangeResult{v, std::nullopt, "", false};
}

base::Result<base::Value> GetValueByType(std::string_view type, const base::Value& v) {
  if (type.empty()) return Natural(v);
  if (type == "string") return ToText(v);
  if (type == "float") return ToFloat(v);
  if (type == "integer") return ToInteger(v);
  if (type == "boolean") return ToBoolean(v);
  return base::Errorf("不支持的数据类型: %s", type);
}

}  // namespace trel::sdk::convert
