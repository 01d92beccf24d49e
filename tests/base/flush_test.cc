#include "base/flush.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trel::base {
namespace {

TEST(FlushBatchTest, DeferredPushesRunOncePerKeyAtTheNextFlush) {
  EXPECT_EQ(FlushBatch::Current(), nullptr);
  std::vector<std::string> ran;
  int a = 0, b = 0;
  {
    FlushBatch batch;
    EXPECT_EQ(FlushBatch::Current(), &batch);
    batch.Defer(&a, [&] { ran.push_back("a"); });
    batch.Defer(&b, [&] { ran.push_back("b"); });
    batch.Defer(&a, [&] { ran.push_back("a again"); });  // a stands
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(batch.Holds(&a));
    batch.Flush();
    EXPECT_FALSE(batch.Holds(&a));
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    batch.Flush();  // nothing left
    EXPECT_EQ(ran.size(), 2u);

    // A push that defers again runs at the following Flush, not in a loop.
    batch.Defer(&a, [&] {
      ran.push_back("a2");
      batch.Defer(&a, [&] { ran.push_back("a3"); });
    });
    batch.Flush();
    EXPECT_EQ(ran.back(), "a2");
    {
      FlushBatch inner;  // a nested batch is current until it goes, and flushes its own
      EXPECT_EQ(FlushBatch::Current(), &inner);
      inner.Defer(&b, [&] { ran.push_back("inner b"); });
    }
    EXPECT_EQ(ran.back(), "inner b");
    EXPECT_EQ(FlushBatch::Current(), &batch);
  }  // the batch's destructor flushes what is left
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "a2", "inner b", "a3"}));
  EXPECT_EQ(FlushBatch::Current(), nullptr);
}

}  // namespace
}  // namespace trel::base
