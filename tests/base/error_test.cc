/*
 * Tests the error and result types: early return, wrapping and printing with a stack.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace trel::base {
namespace {

struct Detail : ErrorDetail {
  int code = 7;
};

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("%d 不是偶数", v);
  return v / 2;
}

// Each step either unpacks its value or returns the error at once: 8 gives 4 and then 2, while 6
// gives 3, which the second Half refuses.
Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int half, Half(v));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ResultTest, PassesValuesAndFirstErrorUp) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "3 不是偶数");
}

TEST(ErrorTest, WrappingKeepsCauseAndDetail) {
  Error inner = Error("inner").WithDetail(std::make_shared<Detail>());
  // %w prints the inner message and also keeps the error as cause, so its detail can be found from
  // outside.
  Error outer = Errorf("外层, %w", inner);
  EXPECT_EQ(outer.message(), "外层, inner");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "inner");
  ASSERT_NE(outer.As<Detail>(), nullptr);
  EXPECT_EQ(outer.As<Detail>()->code, 7);
}

TEST(ErrorTest, PlusVPrintsStackOnlyWhenCarried) {
  Error plain("boom");
  EXPECT_EQ(Sprintf("%+v", plain), "boom");
  Error traced = plain.WithStack();
  std::string text = Sprintf("%+v", traced);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(text.rfind("boom\n", 0), 0u) << text;
  EXPECT_GT(text.size(), 5u);
  EXPECT_EQ(Sprintf("%v", traced), "boom");
}

}  // namespace
}  // namespace trel::base
