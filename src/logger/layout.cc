/*
 * Turns times, keys and values into the bytes of a log line, appending to a string the caller
 * owns. JSON strings and the text layout's quoting test share one UTF-8 decoder, so malformed
 * bytes are replaced in JSON and force quotes in text. Dynamic values recurse through the JSON
 * writer; in text, strings, numbers and booleans are written directly and other kinds from their
 * base text form. The only state kept here between calls is a per-thread copy of the last
 * formatted second, so no lock is needed.
 */
#include "logger/layout.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace trel::logger::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point of the UTF-8 sequence at s[i] and its length; length 0 for
// an invalid sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Needs i < s.size(). An ASCII byte also gives length 0, so callers deal with c < 0x80 first.
  // Example: E4 B8 AD starts as 0x04, grows to 0x138, then to 0x4E2D, with length 3.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t r;
  // 0xc0 and 0xc1 could only begin overlong forms and bytes above 0xf4 only values past U+10FFFF;
  // they are refused here together with stray continuation bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    r = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    r = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    r = c & 0x07;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the string is invalid; the loop below relies on this test to
  // stay in bounds.
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return {0, 0};
    r = (r << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10ffff)) || (r >= 0xd800 && r <= 0xdfff)) {
    return {0, 0};
  }
  return {r, len};
}

bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 ||
         r == 0x202f || r == 0x205f || r == 0x3000;
}

// Format characters, private use and non-characters: not printable.
bool IsUnprintable(char32_t r) {
  // The 0xfffe mask catches the last two code points of every plane, for example U+1FFFE and
  // U+1FFFF.
  return (r >= 0x80 && r <= 0x9f) || r == 0xad || (r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2060 && r <= 0x206f) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) ||
         (r >= 0xe000 && r <= 0xf8ff) || (r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef) || r >= 0xf0000;
}

bool NeedsQuoting(std::string_view s) {
  // Without quotes an empty value would leave a bare "key=" in front of the next pair.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == ' ' || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    // Other valid non-ASCII text, such as Chinese, stays unquoted.
    if (len == 0 || IsUnicodeSpace(r) || IsUnprintable(r)) return true;
    i += len;
  }
  return false;
}

// "2006-01-02T15:04:05" and the zone ("Z" or "+08:00") of one second of
// local time, remembered per thread: records come many to a second.
struct SecondText {
  // Cannot equal a real second: seconds come from a 64-bit nanosecond count, so they stay within
  // about 9.2e9 of zero.
  int64_t second = INT64_MIN;
  char date_time[20];
  char zone[7];
};

// The reference points at this thread's cache, and its text is overwritten by the next call with a
// different second.
const SecondText& LocalSecond(int64_t second) {
  thread_local SecondText cached;
  if (cached.second == second) return cached;
  time_t t = static_cast<time_t>(second);
  struct tm tm {};
  localtime_r(&t, &tm);
  // "2006-01-02T15:04:05"
  auto put = [](char* at, int value, int width) {
    // Fills from the right and pads with zeros: value 5 at width 2 gives "05".
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  char* d = cached.date_time;
  put(d, (tm.tm_year + 1900) % 10000, 4);
  d[4] = '-';
  put(d + 5, tm.tm_mon + 1, 2);
  d[7] = '-';
  put(d + 8, tm.tm_mday, 2);
  d[10] = 'T';
  put(d + 11, tm.tm_hour, 2);
  d[13] = ':';
  put(d + 14, tm.tm_min, 2);
  d[16] = ':';
  put(d + 17, tm.tm_sec, 2);
  d[19] = '\0';
  // tm_gmtoff is seconds east of UTC: 28800 becomes 480 minutes and then "+08:00". The sign is
  // split off before dividing so that -210 minutes gives "-03:30" with no negative digits.
  long off_min = tm.tm_gmtoff / 60;
  if (off_min == 0) {
    cached.zone[0] = 'Z';
    cached.zone[1] = '\0';
  } else {
    long a = off_min < 0 ? -off_min : off_min;
    cached.zone[0] = off_min < 0 ? '-' : '+';
    put(cached.zone + 1, static_cast<int>((a / 60) % 100), 2);
    cached.zone[3] = ':';
    put(cached.zone + 4, static_cast<int>(a % 60), 2);
    cached.zone[6] = '\0';
  }
  cached.second = second;
  return cached;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void AppendTime(std::string& out, Layout layout, std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t second = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ns starts
  // as second 0, frac -1 and becomes second -1, frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --second;
  }
  const SecondText& text = LocalSecond(second);
  out += text.date_time;
  char digits[10];
  digits[0] = '.';
  int64_t f = frac;
  for (int i = 9; i >= 1; --i) {
    digits[i] = static_cast<char>('0' + f % 10);
    f /= 10;
  }
  // For frac 120000000 the digits are ".120000000": JSON writes ".12", text ".120". A whole second
  // in JSON drops the point too. Text cuts to milliseconds and does not round.
  if (layout == Layout::kJson) {
    size_t len = 10;
    while (len > 1 && digits[len - 1] == '0') --len;
    if (len > 1) out.append(digits, len);
  } else {
    out.append(digits, 4);
  }
  out += text.zone;
}

void AppendKey(std::string& out, Layout layout, std::string_view key) {
  if (layout == Layout::kJson) {
    // The comma is unconditional, so a member must already precede the attribute in the object.
    out += ',';
    AppendJsonString(out, key);
    out += ':';
  } else {
    out += ' ';
    AppendTextString(out, key);
    out += '=';
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Unescaped bytes are copied in runs: s[start, i) is pending, and each escape first flushes it
  // and then moves start past the escaped input.
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, len] = DecodeRune(s, i);
      if (len != 0 && r != 0x2028 && r != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (len == 0) {
        out += "\\ufffd";
        // Skips one byte only, so decoding resumes at the next one and every bad byte yields its
        // own replacement character.
        i += 1;
      } else {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
      }
      start = i;
      continue;
    }
    // HTML-significant characters are escaped as everywhere in the system's JSON.
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        break;
    }
    ++i;
    start = i;
  }
  // When the last character was escaped, start equals s.size() and this appends nothing.
  out.append(s.substr(start));
  out += '"';
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    base::AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendJsonFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    // Not representable as JSON numbers.
    out += std::isnan(v) ? "\"NaN\"" : v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // With bits 32 the value is narrowed back to float before formatting, so 0.1f prints as 0.1 and
  // not with the extra digits of its double form.
  double a = std::fabs(v);
  bool exponent = false;
  if (a != 0) {
    exponent = bits == 32 ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                          : (a < 1e-6 || a >= 1e21);
  }
  // Fixed notation is used only for zero and magnitudes from 1e-6 to below 1e21, which keeps the
  // longest result well within 64 bytes. Widening that range means resizing the buffer, as the
  // conversion's error code is not examined.
  char buf[64];
  auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), format)
                                      : std::to_chars(buf, buf + sizeof(buf), v, format);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // e-07 -> e-7
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // to_chars writes at least two exponent digits, so "1e-07" becomes "1e-7" and n goes from 5 to
    // 4.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendJsonBytes(std::string& out, std::string_view bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  // Three bytes make 24 bits, written as four 6-bit letters: "Man" gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits and '=' fills the group to four characters: "M" gives
    // "TQ==", "Ma" gives "TWE=".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

void AppendJsonValue(std::string& out, const base::Value& v) {
  using Kind = base::Value::Kind;
  // The matching kind is what allows each accessor's pointer to be dereferenced. A new kind needs
  // its own case: falling out of the switch appends nothing and would leave a key without a value.
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += *v.boolean() ? "true" : "false";
      return;
    case Kind::kInt:
      base::AppendInt(out, *v.int64());
      return;
    case Kind::kUint:
      base::AppendUint(out, *v.uint64());
      return;
    case Kind::kDouble:
      AppendJsonFloat(out, *v.float64(), 64);
      return;
    case Kind::kFloat:
      AppendJsonFloat(out, *v.float32(), 32);
      return;
    case Kind::kString:
      AppendJsonString(out, *v.string());
      return;
    case Kind::kBytes:
      AppendJsonBytes(out, v.bytes()->data);
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.list()) {
        if (!first) out += ',';
        first = false;
        AppendJsonValue(out, item);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      // Members follow the map's own iteration order; nothing is sorted here.
      for (const auto& [key, item] : *v.map()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key);
        out += ':';
        AppendJsonValue(out, item);
      }
      out += '}';
      return;
    }
  }
}

void AppendHostValue(std::string& out, Layout layout, const base::Value& v) {
  if (layout == Layout::kJson) {
    AppendJsonValue(out, v);
    return;
  }
  // Accessors return null for a value of another kind, which is how the kind is tested here.
  // Numbers and booleans skip the quoting test.
  if (const std::string* s = v.string()) {
    AppendTextString(out, *s);
  } else if (v.is_number() || v.boolean() != nullptr) {
    base::FormatHostValue(out, v, base::FormatSpec{});
  } else {
    AppendTextString(out, base::ToString(v, true));
  }
}

}  // namespace trel::logger::internal
