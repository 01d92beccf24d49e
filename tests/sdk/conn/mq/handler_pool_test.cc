/*
 * Exercises a bounded thread pool by parking its tasks on a gate, so that the number of running
 * and queued tasks is known at the moment of each check. Tasks count themselves in as they reach
 * the gate, the test waits for that count, checks the pool's limits and then opens the gate. The
 * gate is declared before the pool, so it outlives the tasks that refer to it.
 */
#include "sdk/conn/mq/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

// Holds every task until opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    // The predicate lets tasks arriving after Open pass straight through, since open_ is never
    // reset.
    cv_.wait(lk, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitWaiting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return waiting_ >= n; });
  }
  int waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(HandlerPool, RunsAtMostTheThreadLimitAtOnce) {
  Gate gate;
  std::atomic<int> done{0};
  {
    HandlerPool pool({.threads = 3, .queue = 100});
    for (int i = 0; i < 10; ++i) {
      pool.Submit([&] {
        gate.Pass();
        ++done;
      });
    }
    // Three tasks hold all three threads here, and the other seven sit in the queue, well below
    // its bound of 100, so no Submit blocked.
    ASSERT_TRUE(gate.WaitWaiting(3));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(gate.waiting(), 3);
    gate.Open();
  }  // destruction runs what is queued
  EXPECT_EQ(done.load(), 10);
}

TEST(HandlerPool, SubmitWaitsWhileTheQueueIsFull) {
  Gate gate;
  HandlerPool pool({.threads = 1, .queue = 2});
  pool.Submit([&] { gate.Pass(); });  // running
  // The first task must have left the queue for the thread; otherwise it would still take one of
  // the two slots and a later Submit would block the test itself.
  ASSERT_TRUE(gate.WaitWaiting(1));
  pool.Submit([] {});  // queued
  pool.Submit([] {});  // queued: the queue is full now
  std::mutex mu;
  std::condition_variable cv;
  bool submitted = false;
  std::thread extra([&] {
    pool.Submit([] {});
    std::lock_guard lk(mu);
    submitted = true;
    cv.notify_all();
  });
  {
    // It cannot get in while the only thread is held.
    std::unique_lock lk(mu);
    EXPECT_FALSE(cv.wait_for(lk, 100ms, [&] { return submitted; }));
  }
  // Releasing the thread lets it take a queued task, which frees the slot the extra Submit waits
  // for.
  gate.Open();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return submitted; }));
  }
  extra.join();
}

}  // namespace
}  // namespace trel::sdk::conn::mq
