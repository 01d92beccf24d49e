/*
 * Handles text as bytes, without regard to locale: compares and lowers ASCII letters, trims
 * Unicode white space, checks or repairs UTF-8 and decodes percent escapes. Trimming rests on
 * LeadingSpace, which TrailingSpace reuses on short tails. Both UTF-8 functions step through the
 * text by SequenceLength, where 0 means that no well-formed sequence starts at that byte.
 */
#include "base/text.h"

#include <cstddef>

namespace trel::base {
namespace {

// Length of the white-space character at the start of `s`, or 0.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  if (s.size() >= 2 && c == 0xC2) {
    auto c1 = static_cast<unsigned char>(s[1]);
    return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;
  }
  if (s.size() >= 3) {
    auto c1 = static_cast<unsigned char>(s[1]);
    auto c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                          // U+1680
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                          // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                          // U+3000
  }
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t TrailingSpace(std::string_view s) {
  // The space must fill the whole tail. In "xa b" the two-byte tail " b" starts with a space of
  // length 1, not 2, so nothing is trimmed.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 (Unicode's table
// of well-formed byte sequences: the second byte's range depends on the lead).
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return n;
}

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Only ASCII letters fold, which never changes a length, so unequal sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  // A view into the caller's text, valid only as long as that is; white space alone comes back
  // empty.
  return s;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = SequenceLength(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, so reading resumes at the next good sequence: E4 BD followed by b
      // gives two U+FFFD and then b. The result can be up to three times as long as the input.
      ++i;
    }
  }
  return out;
}

bool PercentDecode(std::string_view in, bool plus_is_space, std::string& out) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(in.size());
  bool well_formed = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // hi and lo are -1 unless both characters lie inside the text and are hex digits.
    const int hi = c == '%' && i + 2 < in.size() ? hex(in[i + 1]) : -1;
    const int lo = hi >= 0 ? hex(in[i + 2]) : -1;
    if (lo >= 0) {
      // Decoded bytes are not looked at again: %2B stays a plus even with plus_is_space, and %2541
      // gives %41.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '%') {
      // The stray % is kept and decoding goes on, so out is filled to the end even when the result
      // is false.
      well_formed = false;
      out += c;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return well_formed;
}

}  // namespace trel::base
