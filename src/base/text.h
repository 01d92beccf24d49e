// Text helpers shared by every module that reads what users typed.
#pragma once

#include <string_view>

namespace trel::base {

// `s` without white space at either end, white space as Unicode defines it
// (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000): ids typed into the platform may carry full-width
// blanks.
std::string_view TrimSpace(std::string_view s);

// Whether `s` is empty or white space only.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace trel::base
