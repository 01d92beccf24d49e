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

TEST(Utf8Test, IllFormedBytesBecomeReplacementCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"表1 \u00e9 \U0001F600 \U0010FFFF", "表1 \u00e9 \U0001F600 \U0010FFFF"},
      {"a\xff", "a\ufffd"},                     // never a UTF-8 byte
      {"\x80x", "\ufffdx"},                     // continuation without a lead
      {"\xe8\xa1", "\ufffd\ufffd"},           // cut off at the end
      {"\xe8\xa1z", "\ufffd\ufffdz"},         // cut off before ASCII
      {"\xc0\xaf", "\ufffd\ufffd"},           // overlong '/'
      {"\xe0\x80\xaf", "\ufffd\ufffd\ufffd"},  // overlong, three bytes
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // a surrogate
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace trel::base
