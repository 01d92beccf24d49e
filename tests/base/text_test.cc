#include "base/text.h"

#include <gtest/gtest.h>

namespace trel::base {
namespace {

TEST(TrimSpaceTest, UnicodeBlanksAtEitherEnd) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u3000表1\u3000", "表1"},              // full-width blanks
      {"\u00a0a b\u2009", "a b"},              // no-break and thin spaces; inner blank kept
      {"\u200b\u200bx", "\u200b\u200bx"},      // zero-width space is not white space
      {"x\u2029\u0085", "x"},
      {"\xe2\x80", "\xe2\x80"},                // a cut-off sequence is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
  EXPECT_TRUE(IsBlank("\u1680\u205f\u202f"));
  EXPECT_FALSE(IsBlank("\u3000.\u3000"));
}

}  // namespace
}  // namespace trel::base
