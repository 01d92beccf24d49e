/*
 * Converts loosely typed values into the exact C++ type a setting needs, or into an error saying
 * why they don't fit. The Loose functions switch on the kind a base::Value holds; text goes on to
 * the small parsers at the top or to ParseDuration, and numbers are checked against the target's
 * limits before they are cast. Messages built from a rejected value show it through Excerpt, so
 * they carry a fragment and a length, not the whole text. DecodeErrors collects problems under the
 * paths they belong to, and ToStatus turns the collection into one result.
 */
#include "config/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/text.h"

namespace trel::config {

namespace {

// 2^63, the magnitude of the lowest int64. It is one more than the highest int64, so ParseDuration
// works in unsigned magnitudes up to this value and settles the sign at the end.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

base::Error InvalidDuration(std::string_view orig) {
  return base::Error("time: invalid duration " + config_internal::Excerpt(orig));
}

// Gives the unit's length in nanoseconds. Zero means the unit is unknown, and ParseDuration must
// test for it before dividing by the result.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // micro sign, Greek mu
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign, nothing else around it.
std::optional<int64_t> ParseIntText(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so one plus is removed here first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring end to reach the end of the text refuses trailing characters: "12x" parses as 12 but
  // stops early, so it yields nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUintText(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // The first character must be a digit, so "-5" is refused here. LooseUint relies on that to tell
  // a negative number from text that is no number.
  if (s.empty() || !IsDigit(s[0])) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Exponents such as "1e3" are accepted, and so are "inf" and "nan", which std::from_chars reads as
// floating-point values. A number too large for a double yields nothing.
std::optional<double> ParseFloatText(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The bounds are printed whole but the value is shortened: 70000 against 0 and 65535 is shown as
// its first two digits, with length 5.
base::Error OutOfRange(std::string_view shown, std::string_view min, std::string_view max) {
  return base::Error(base::Sprintf("value %s is out of range [%s, %s]", config_internal::Excerpt(shown), min, max));
}

// A double that holds a whole number inside [min, max].
bool WholeInRange(double d, double min, double max) {
  return std::isfinite(d) && std::trunc(d) == d && d >= min && d <= max;
}

}  // namespace

// Reads a signed sequence of number and unit pairs and sums them: "1h30m" is 3600 s plus 1800 s.
// The sign applies to the whole sum and may appear only at the front, because a later one would be
// taken as part of a unit. Spaces are refused for the same reason.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign. Empty text and a lone
  // sign fail on the next line.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit can't wrap around 64 bits. The second
      // check catches the last digit: 9223372036854775808 passes and 9223372036854775809 does not.
      if (v > kMaxMagnitude / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits past the limit are still stepped over, so that j covers them and the unit is
        // found behind them, but neither f nor scale changes any more.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // At least one digit is needed on either side of the point: ".5s" and "1.s" are accepted, ".s"
    // is not.
    if (!pre && !post) return InvalidDuration(orig);
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || IsDigit(s[u]))) ++u;
    if (u == 0) return base::Error("time: missing unit in duration " + config_internal::Excerpt(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return base::Error("time: unknown unit in duration " + config_internal::Excerpt(orig));
    }
    // Dividing the limit by the unit tests the product without computing it, so the multiplication
    // below can't wrap.
    if (v > kMaxMagnitude / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so this adds 5 * (3600 s / 10) = 1800 s to the 3600 s
      // in v. The cast drops what is below a nanosecond: "1.5ns" gives 1 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(orig);
  }
  if (neg) {
    // -(1<<63) is the one magnitude that only fits negative.
    return std::chrono::nanoseconds(total == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                                           : -static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return InvalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// Only these exact spellings count; "yes" or "tRUE" gives no value, which LooseBool reports as an
// error.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace config_internal {

// An empty path stands for the value as a whole, so the problem is stored without a prefix.
void DecodeErrors::Add(std::string_view path, std::string_view problem) {
  if (path.empty()) {
    items_.emplace_back(problem);
  } else {
    items_.push_back(base::Sprintf("error decoding '%s': %s", path, problem));
  }
}

// Success means that nothing was added. Otherwise the problems are joined with "; " in the order
// they came in, so the user sees them together.
base::Status DecodeErrors::ToStatus() const {
  if (items_.empty()) return base::Ok();
  std::string message;
  for (const std::string& item : items_) {
    if (!message.empty()) message += "; ";
    message += item;
  }
  return base::Error(std::move(message));
}

// Returns only the message text; callers wrap it in base::Error themselves. It names the kind of
// the value, not its content.
std::string Unconvertible(std::string_view want, const base::Value& v) {
  return base::Sprintf("expected %s, got '%s'", want, v.TypeName());
}

// A 3-byte value shows 1 byte and a 10-byte value shows 4, while a single byte shows none of
// itself. The length printed is that of the full value in bytes.
std::string Excerpt(std::string_view value) {
  if (value.empty()) return "\"\"";
  // At most half of the value and never more than 4 bytes, cut at a
  // character boundary.
  std::size_t shown = std::min<std::size_t>(4, value.size() / 2);
  while (shown > 0 && (static_cast<unsigned char>(value[shown]) & 0xC0) == 0x80) --shown;
  std::string out;
  base::AppendQuoted(out, std::string(value.substr(0, shown)) + "...");
  return base::Sprintf("%s (length %d)", out, value.size());
}

// Scalars become text, with booleans as "1" and "0". Kinds that have no case here, lists and maps
// among them, are errors.
base::Result<std::string> LooseText(const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::kString: return *v.string();
    case K::kBytes: return v.bytes()->data;
    case K::kBool: return std::string(*v.boolean() ? "1" : "0");
    case K::kInt: return std::to_string(*v.int64());
    case K::kUint: return std::to_string(*v.uint64());
    case K::kDouble:
    case K::kFloat: {
      // Plain decimal digits, never an exponent: 1e21 reads as the number it is.
      char buf[400];
      // Each width is formatted from its own type, because the shortest digits differ: 0.1 held as
      // a 32-bit float prints as 0.1, but widened to a double first it would print as
      // 0.10000000149011612.
      std::to_chars_result r = v.kind() == K::kFloat
          ? std::to_chars(buf, buf + sizeof(buf), *v.float32(), std::chars_format::fixed)
          : std::to_chars(buf, buf + sizeof(buf), *v.float64(), std::chars_format::fixed);
      if (r.ec != std::errc()) return base::Error(Unconvertible("text", v));
      return std::string(buf, r.ptr);
    }
    default: return base::Error(Unconvertible("text", v));
  }
}

base::Result<bool> LooseBool(const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::kBool: return *v.boolean();
    case K::kInt: return *v.int64() != 0;
    case K::kUint: return *v.uint64() != 0;
    case K::kDouble:
    case K::kFloat: return v.AsDouble() != 0;
    case K::kString: {
      // Empty text counts as false here, as it counts as 0 in LooseInt, LooseUint and LooseFloat.
      if (v.string()->empty()) return false;
      if (auto b = ParseBoolText(*v.string())) return *b;
      return base::Error(base::Sprintf("cannot parse %s as a boolean", Excerpt(*v.string())));
    }
    default: return base::Error(Unconvertible("a boolean", v));
  }
}

base::Result<int64_t> LooseInt(const base::Value& v, int64_t min, int64_t max) {
  using K = base::Value::Kind;
  const std::string lo = std::to_string(min), hi = std::to_string(max);
  switch (v.kind()) {
    case K::kBool: return int64_t{*v.boolean() ? 1 : 0};
    case K::kInt: {
      int64_t i = *v.int64();
      if (i < min || i > max) return OutOfRange(std::to_string(i), lo, hi);
      return i;
    }
    case K::kUint: {
      uint64_t u = *v.uint64();
      // Only the upper bound is compared, in unsigned arithmetic, so max must not be negative and
      // min must not be above zero.
      if (u > static_cast<uint64_t>(max)) return OutOfRange(std::to_string(u), lo, hi);
      return static_cast<int64_t>(u);
    }
    case K::kDouble:
    case K::kFloat: {
      double d = v.AsDouble();
      // 2^63 itself is not representable, so compare against the bounds as doubles
      // and refuse the top edge.
      if (!WholeInRange(d, static_cast<double>(min), static_cast<double>(max)) ||
          d >= 9223372036854775808.0) {
        return base::Error(base::Sprintf("cannot use %s as an integer in [%s, %s]", Excerpt(base::Sprintf("%v", d)), lo, hi));
      }
      // Converting a double outside the target's range is undefined behaviour in C++, so the test
      // above has to come first. 3.0 becomes 3, while 3.5 is refused rather than rounded.
      return static_cast<int64_t>(d);
    }
    case K::kString: {
      const std::string& s = *v.string();
      if (s.empty()) return int64_t{0};
      auto i = ParseIntText(s);
      if (!i) {
        // Text such as "9223372036854775808" is a proper number that merely exceeds int64, so it
        // is reported as out of range instead of unparsable.
        if (ParseUintText(s)) return OutOfRange(s, lo, hi);
        return base::Error(base::Sprintf("cannot parse %s as an integer", Excerpt(s)));
      }
      if (*i < min || *i > max) return OutOfRange(s, lo, hi);
      return *i;
    }
    default: return base::Error(Unconvertible("an integer", v));
  }
}

base::Result<uint64_t> LooseUint(const base::Value& v, uint64_t max) {
  using K = base::Value::Kind;
  const std::string hi = std::to_string(max);
  switch (v.kind()) {
    case K::kBool: return uint64_t{*v.boolean() ? 1u : 0u};
    case K::kInt: {
      int64_t i = *v.int64();
      if (i < 0 || static_cast<uint64_t>(i) > max) return OutOfRange(std::to_string(i), "0", hi);
      return static_cast<uint64_t>(i);
    }
    case K::kUint: {
      uint64_t u = *v.uint64();
      if (u > max) return OutOfRange(std::to_string(u), "0", hi);
      return u;
    }
    case K::kDouble:
    case K::kFloat: {
      double d = v.AsDouble();
      // The largest uint64 rounds up to 2^64 as a double, so the comparison with max alone would
      // let 2^64 through. The second test refuses it.
      if (!WholeInRange(d, 0, static_cast<double>(max)) || d >= 18446744073709551616.0) {
        return base::Error(
            base::Sprintf("cannot use %s as an unsigned integer in [0, %s]", Excerpt(base::Sprintf("%v", d)), hi));
      }
      return static_cast<uint64_t>(d);
    }
    case K::kString: {
      const std::string& s = *v.string();
      if (s.empty()) return uint64_t{0};
      auto u = ParseUintText(s);
      if (!u) {
        // A negative number such as "-5" fails the unsigned parser but is still an integer, so the
        // message gives the range.
        if (ParseIntText(s)) return OutOfRange(s, "0", hi);
        return base::Error(base::Sprintf("cannot parse %s as an unsigned integer", Excerpt(s)));
      }
      if (*u > max) return OutOfRange(s, "0", hi);
      return *u;
    }
    default: return base::Error(Unconvertible("an unsigned integer", v));
  }
}

base::Result<double> LooseFloat(const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::kBool: return *v.boolean() ? 1.0 : 0.0;
    case K::kInt:
    case K::kUint:
    case K::kDouble:
    // A double holds integers exactly only up to 2^53, so larger ones may lose their low digits.
    case K::kFloat: return v.AsDouble();
    case K::kString: {
      const std::string& s = *v.string();
      if (s.empty()) return 0.0;
      if (auto d = ParseFloatText(s)) return *d;
      return base::Error(base::Sprintf("cannot parse %s as a number", Excerpt(s)));
    }
    default: return base::Error(Unconvertible("a number", v));
  }
}

// Plain numbers count nanoseconds, while text needs a unit: the integer 90 is 90 ns, but the text
// "90" fails for want of one. Empty text is an error here too, since it goes straight to
// ParseDuration.
base::Result<std::chrono::nanoseconds> LooseDuration(const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::kString: return ParseDuration(*v.string());
    case K::kInt: return std::chrono::nanoseconds(*v.int64());
    case K::kUint:
    case K::kDouble:
    case K::kFloat: {
      // LooseInt over the full int64 range refuses fractions and values that would not fit the
      // nanosecond count.
      auto n = LooseInt(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!n.ok()) return n.error();
      return std::chrono::nanoseconds(*n);
    }
    default: return base::Error(Unconvertible("a duration", v));
  }
}

base::Result<base::Value::List> LooseList(const base::Value& v) {
  if (const auto* l = v.list()) return *l;
  if (const auto* s = v.string()) {
    base::Value::List items;
    if (s->empty()) return items;
    std::string_view rest = *s;
    while (true) {
      size_t comma = rest.find(',');
      // The piece is added before the test for a further comma, so the last one is kept too. Empty
      // pieces stay: "a, ,b" gives "a", "" and "b".
      items.emplace_back(std::string(Trim(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return items;
  }
  if (const auto* m = v.map()) {
    // An empty map passes as an empty list; one with entries has no order to take them in and is
    // refused.
    if (m->empty()) return base::Value::List{};
    return base::Error(Unconvertible("a list", v));
  }
  // A single value of another kind becomes a list of one, so the number 5 reads as a list holding
  // 5.
  return base::Value::List{v};
}

// An exact key wins over one that matches only through EqualFold; among several of those, the
// first in map order is taken. The pointer refers into m, so it is good only while that entry
// exists. Null means no match.
const base::Value* FindField(const base::Value::Map& m, std::string_view name) {
  if (auto it = m.find(name); it != m.end()) return &it->second;
  for (const auto& [key, value] : m) {
    if (base::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// At the top level, where path is empty, the name stands alone without a leading dot; below it,
// "a" and "b" give "a.b".
std::string JoinPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  out += '.';
  out += name;
  return out;
}

}  // namespace config_internal
}  // namespace trel::config
