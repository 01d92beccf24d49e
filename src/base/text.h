// Text helpers shared by every module that reads what users typed.
#pragma once

#include <string>
#include <string_view>

namespace trel::base {

// `s` without white space at either end, white space as Unicode defines it
// (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000): ids typed into the platform may carry full-width
// blanks.
std::string_view TrimSpace(std::string_view s);

// Whether `s` is empty or white space only.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Whether `a` and `b` are equal with ASCII letter case ignored (names in
// protocols and configuration keys).
bool EqualFold(std::string_view a, std::string_view b);

// `s` with the ASCII letters in lower case.
std::string ToLowerAscii(std::string_view s);

// Whether `s` is well-formed UTF-8 (no stray or missing continuation byte,
// overlong form, surrogate or code point past U+10FFFF).
bool IsValidUtf8(std::string_view s);
// `s` with every byte of its ill-formed UTF-8 sequences replaced by U+FFFD,
// for text that must be UTF-8 on the way out (Prometheus label values).
std::string ToValidUtf8(std::string_view s);

// Percent-decoding of a URL component into `out`, with "+" as a blank when
// `plus_is_space` (query components); false when an escape is malformed
// ("%" not followed by two hex digits), which `out` then keeps as it is.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string& out);

}  // namespace trel::base
