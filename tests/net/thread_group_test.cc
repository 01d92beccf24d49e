// Threads of a group: each task gets a thread, idle threads end after their
// spare life, and every thread is joined, also when the group's last owner
// is one of its own tasks.
#include "net/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/latch.h"

namespace trel::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Latch;

// Polls `cond` until it holds or 10 s pass.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadGroupTest, JoinWaitsForRunningTasksAndEndsIdleThreads) {
  ThreadGroup group(1h);  // idle threads would stay for ever unless joined
  Latch release;
  std::atomic<int> entered{0}, finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Run([&] {
      ++entered;
      release.Wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return entered.load() == 3; }));
  EXPECT_EQ(group.threads(), 3u);
  // Released from elsewhere, so that Join may well begin first.
  std::thread releaser([&] { release.Notify(); });
  group.Join();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(group.threads(), 0u);
  EXPECT_FALSE(group.Run([] {}));  // refused once joined
  releaser.join();
}

TEST(ThreadGroupTest, IdleThreadsEndAfterTheirSpareLife) {
  // Many threads go idle together and end together.
  ThreadGroup group(20ms);
  Latch release;
  std::atomic<int> entered{0};
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(group.Run([&] {
      ++entered;
      release.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return entered.load() == 16; }));
  release.Notify();
  EXPECT_TRUE(Eventually([&] { return group.threads() == 0; }));
  // The next task gets a new thread, and the ones that ended are joined.
  Latch again;
  ASSERT_TRUE(group.Run([&] { again.Notify(); }));
  EXPECT_TRUE(again.Wait());
}

TEST(ThreadGroupTest, IdleThreadsTakeFurtherTasks) {
  // One task after another: most find the thread of the one before idle.
  ThreadGroup group(1h);
  for (int i = 0; i < 100; ++i) {
    Latch ran;
    ASSERT_TRUE(group.Run([&] { ran.Notify(); }));
    ASSERT_TRUE(ran.Wait());
  }
  EXPECT_LT(group.threads(), 100u);
  group.Join();
  EXPECT_EQ(group.threads(), 0u);
}

TEST(ThreadGroupTest, ATaskMayRunFurtherTasks) {
  ThreadGroup group;
  Latch inner;
  ASSERT_TRUE(group.Run([&] { EXPECT_TRUE(group.Run([&] { inner.Notify(); })); }));
  EXPECT_TRUE(inner.Wait());
  group.Join();
}

TEST(ThreadGroupTest, ATaskThatDropsTheLastOwnerJoinsTheOtherThreads) {
  // The group lives in what its tasks share, as a server's state does: the
  // last task to finish frees it, on one of the group's own threads.
  struct Freed {
    Latch* latch = nullptr;
    std::thread::id* by = nullptr;
    ~Freed() {
      *by = std::this_thread::get_id();
      latch->Notify();
    }
  };
  struct Shared {
    Shared(Latch* latch, std::thread::id* by) : freed{latch, by} {}
    Freed freed;            // told last, once the group has joined its threads
    ThreadGroup group{1h};  // idle threads would stay for ever unless joined
  };
  Latch freed, release;
  std::thread::id freed_by;
  auto shared = std::make_shared<Shared>(&freed, &freed_by);
  std::atomic<int> entered{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shared->group.Run([s = shared, &entered, &release] {
      ++entered;
      release.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return entered.load() == 3; }));
  shared.reset();
  release.Notify();
  ASSERT_TRUE(freed.Wait());
  EXPECT_NE(freed_by, std::this_thread::get_id());
}

}  // namespace
}  // namespace trel::net
