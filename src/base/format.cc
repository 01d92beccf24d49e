/*
 * Turns values into text by appending to a caller's string, and builds printf-style messages from
 * a format and type-erased arguments. Render walks the format once and calls each argument's own
 * format function, which may come back to the Append functions here. Two limits apply on the way:
 * text_limit travels in the FormatSpec to single texts, value_limit cuts the finished output of an
 * argument.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace trel::base {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, end);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, end);
}

void AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest digits and decimal exponent, then the %g layout.
  char buf[64];
  // A float is cast back first, so that the shortest digits are those that tell floats apart: 0.1f
  // gives 0.1, where its double value would give 0.10000000149011612.
  std::to_chars_result r = bits == 32
      ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific)
      : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  // The mantissa without its point: 12.5 arrives as 1.25e+01 and becomes digits 125 with exp 1.
  // The layouts below place the point by exp alone.
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    AppendInt(out, a);
    return;
  }
  // Here exp is -4 to -1: 0.00012 has digits 12 and exp -4, so three zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // exp + 1 digits stand before the point. 1200 has digits 12 and exp 3, so two zeros are added;
  // 12.5 has digits 125 and exp 1, so the point goes after 12.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

void AppendFixed(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    AppendFloat(out, v);
    return;
  }
  // The largest double has 309 digits before the point; with sign, point and six decimals that
  // makes 317 characters.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 6);
  out.append(buf, r.ptr);
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep a well-formed UTF-8 sequence; escape stray bytes.
    size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // The length is checked before the loop reads s[i + k], so a sequence cut off at the end of
    // the text is escaped byte by byte.
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (!valid) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    out.append(s.substr(i, len));
    i += len - 1;
  }
  out += '"';
}

namespace {

// Writes the fraction of v / 10^prec without trailing zeros, right to left.
char* FormatFrac(char* w, uint64_t& v, int prec) {
  // Stays false through the trailing zeros, so they are not written. v is a reference and keeps
  // the whole part: 1500000 with prec 6 writes .5 and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* FormatUint(char* w, uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // Filled from the end towards the front, so units are written before their numbers. The most
  // negative count gives the longest text, -2562047h47m16.854775808s, 25 characters.
  char buf[40];
  char* end = buf + sizeof(buf);
  char* w = end;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t defined; its positive value does
  // not fit int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    *--w = 's';
    int prec = 0;
    if (u == 0) {
      *--w = '0';
      out.append(w, end);
      return;
    } else if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xb5';
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFrac(w, u, prec);
    w = FormatUint(w, u);
  } else {
    *--w = 's';
    // For 90 s, u drops from 90000000000 to 90 here; 90 % 60 writes 30s and 90 / 60 leaves 1,
    // giving 1m30s. A full hour prints its zeros too, as 1h0m0s.
    w = FormatFrac(w, u, 9);
    w = FormatUint(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatUint(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatUint(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, end);
}

std::string DurationString(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

namespace {

// Room for the note AppendLimited adds: a text at most this much longer
// than the limit is taken as cut already.
constexpr std::size_t kCutNoteRoom = 32;

void AppendCutNote(std::string& out, std::size_t full) {
  out += "...(共 ";
  AppendUint(out, full);
  out += " 字节)";
}

// The longest prefix of `s` of at most `n` bytes that ends at a character
// boundary.
std::size_t CharBoundary(std::string_view s, std::size_t n) {
  // Also keeps s[n] below inside the text. Stepping back over continuation bytes drops a character
  // that the cut would split: a three-byte one starting at 99 turns a limit of 100 into 99.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

void AppendLimited(std::string& out, std::string_view s, std::size_t limit) {
  // With a limit of 100, 132 bytes pass whole and 133 are cut to at most 100 plus the note.
  if (limit == 0 || s.size() <= limit + kCutNoteRoom) {
    out += s;
    return;
  }
  out += s.substr(0, CharBoundary(s, limit));
  AppendCutNote(out, s.size());
}

void AppendQuotedLimited(std::string& out, std::string_view s, std::size_t limit) {
  if (limit == 0 || s.size() <= limit + kCutNoteRoom) {
    AppendQuoted(out, s);
    return;
  }
  // The limit counts bytes before escaping, so the quoted text can come out longer. The note
  // stands outside the quotes.
  AppendQuoted(out, s.substr(0, CharBoundary(s, limit)));
  AppendCutNote(out, s.size());
}

void CutFrom(std::string& out, std::size_t from, std::size_t limit) {
  // from must not be past out.size(), or the subtraction wraps. Taken before the resize, as the
  // note reports the uncut length.
  const std::size_t full = out.size() - from;
  if (limit == 0 || full <= limit + kCutNoteRoom) return;
  out.resize(from + CharBoundary(std::string_view(out).substr(from), limit));
  AppendCutNote(out, full);
}

namespace internal {

namespace {

// Renders fmt; reports the first Error argument (for Errorf's cause). Each
// argument's texts are cut at `text_limit`, its whole text at `value_limit`.
std::string Render(std::string_view fmt, std::span<const FmtArg> args, const Error** first_error,
                   std::size_t text_limit = 0, std::size_t value_limit = 0) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec style;
    style.limit = text_limit;
    char verb = fmt[++i];
    if (verb == '+' && i + 1 < fmt.size()) {
      style.plus = true;
      verb = fmt[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    style.verb = verb;
    // A marker takes the place of the value and rendering goes on: %d without an argument gives
    // %!d(MISSING).
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[next++];
    // Any verb counts, not just %w, and only the first Error is kept. The pointer refers to the
    // caller's argument.
    if (arg.error != nullptr && first_error != nullptr && *first_error == nullptr) {
      *first_error = arg.error;
    }
    if (verb == 'w') style.verb = 'v';
    const std::size_t from = out.size();
    arg.format(out, arg.value, style);
    CutFrom(out, from, value_limit);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      const std::size_t from = out.size();
      args[k].format(out, args[k].value, FormatSpec{.limit = text_limit});
      CutFrom(out, from, value_limit);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string Format(std::string_view fmt, std::span<const FmtArg> args, std::size_t text_limit,
                   std::size_t value_limit) {
  return Render(fmt, args, nullptr, text_limit, value_limit);
}

Error MakeError(std::string_view fmt, std::span<const FmtArg> args) {
  const Error* cause = nullptr;
  std::string text = Render(fmt, args, &cause);
  if (cause != nullptr) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace internal
}  // namespace trel::base
