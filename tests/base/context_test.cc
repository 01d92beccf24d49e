/*
 * Tests the context type: values are looked up through the chain of parents, and cancellation and
 * deadlines pass from parent to child.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace trel::base {
namespace {

constexpr ContextKey kKey{"k"};

TEST(ContextTest, ChildrenSeeParentValuesAndShadowThem) {
  Context root;
  Context a = root.WithValue(kKey, std::string("a"));
  Context b = a.WithValue(kKey, std::string("b"));
  EXPECT_EQ(root.Value<std::string>(kKey), nullptr);
  EXPECT_EQ(*a.Value<std::string>(kKey), "a");
  EXPECT_EQ(*b.Value<std::string>(kKey), "b");
  EXPECT_EQ(b.Value<int>(kKey), nullptr);  // wrong type counts as absent
}

TEST(ContextTest, CancelReachesDescendantsAndWakesSleepers) {
  auto [parent, cancel] = Context().WithCancel();
  // The child's own cancel function is thrown away, so only the parent can end it.
  Context child = parent.WithValue(kKey, 1).WithCancel().first;
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // True means the sleep was cut short, here after about 20 milliseconds instead of 30 seconds.
  EXPECT_TRUE(child.SleepFor(std::chrono::seconds(30)));
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().message(), "context canceled");
}

TEST(ContextTest, DeadlineIsTheEarlierOne) {
  // A child cannot extend its parent's deadline: 10 milliseconds win over one hour.
  Context c = Context().WithTimeout(std::chrono::milliseconds(10)).WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(c.SleepFor(std::chrono::seconds(30)));
  EXPECT_EQ(c.Err().error().message(), "context deadline exceeded");
  EXPECT_FALSE(c.WithoutCancel().Done());
}

}  // namespace
}  // namespace trel::base
