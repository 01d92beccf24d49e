#include "scriptlib/engine/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace trel::scriptlib::engine {
namespace {

using namespace std::chrono_literals;

TEST(ExecutionSlotsTest, NestedHoldTakesNoSecondSlotAndYieldLendsItOut) {
  ExecutionSlots slots(1);
  ExecutionSlots::Hold outer(slots);
  {
    ExecutionSlots::Hold inner(slots);  // would wait for ever if it took a slot
    EXPECT_EQ(slots.free(), 0);
  }
  EXPECT_EQ(slots.free(), 0);  // the inner end gives nothing back

  // While this thread waits in a blocking native, another script runs.
  std::promise<void> ran;
  {
    ExecutionSlots::Yield away;
    EXPECT_EQ(slots.free(), 1);
    std::thread other([&] {
      ExecutionSlots::Hold hold(slots);
      ran.set_value();
    });
    other.join();
  }
  EXPECT_EQ(ran.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(slots.free(), 0);
}

TEST(ExecutionSlotsTest, NoMoreScriptsRunAtOnceThanSlots) {
  ExecutionSlots slots(2);
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ExecutionSlots::Hold hold(slots);
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(5ms);  // stands for script work
      --running;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(slots.free(), 2);
}

TEST(ExecutionSlotsTest, YieldOutsideASlotDoesNothing) {
  ExecutionSlots::Yield away;  // a native called from no script: no slot to give
  SUCCEED();
}

TEST(ExecutionSlotsTest, AScriptThatKeepsItsSlotTooLongLendsItToAWaitingOne) {
  ExecutionSlots slots(1, 50ms);
  std::promise<void> long_started, other_ran;
  std::promise<void> finish_long;
  std::atomic<bool> long_waited{true}, other_waited{false};
  std::thread long_one([&] {
    ExecutionSlots::Hold hold(slots);
    long_waited = hold.waited();
    long_started.set_value();
    finish_long.get_future().wait();  // computes on and on
  });
  long_started.get_future().wait();
  std::thread other([&] {
    ExecutionSlots::Hold hold(slots);  // gets the long one's slot once it has had its turn
    other_waited = hold.waited();
    other_ran.set_value();
  });
  auto ran = other_ran.get_future();
  EXPECT_EQ(ran.wait_for(10s), std::future_status::ready);
  other.join();
  finish_long.set_value();
  long_one.join();
  EXPECT_EQ(slots.free(), 1);  // the lent slot came back once, not twice
  EXPECT_FALSE(long_waited);   // a free slot: no wait
  EXPECT_TRUE(other_waited);   // what the driver counts as a wait for a slot
}

TEST(ExecutionSlotsTest, NoMoreScriptsRunLentOutThanThereAreSlots) {
  ExecutionSlots slots(1, 20ms);
  std::promise<void> first_started, second_ran, third_ran, finish_first, finish_second;
  std::thread first([&] {
    ExecutionSlots::Hold hold(slots);
    first_started.set_value();
    finish_first.get_future().wait();
  });
  first_started.get_future().wait();
  std::thread second([&] {
    ExecutionSlots::Hold hold(slots);  // borrows the first one's slot
    second_ran.set_value();
    finish_second.get_future().wait();
  });
  ASSERT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
  std::thread third([&] {
    ExecutionSlots::Hold hold(slots);
    third_ran.set_value();
  });
  // One script runs lent out already: the third waits, however long the
  // second keeps the slot ...
  auto third_ran_f = third_ran.get_future();
  EXPECT_EQ(third_ran_f.wait_for(300ms), std::future_status::timeout);
  // ... until the first ends, when the second may lend its slot in turn.
  finish_first.set_value();
  EXPECT_EQ(third_ran_f.wait_for(10s), std::future_status::ready);
  finish_second.set_value();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(slots.free(), 1);
}

TEST(ExecutionSlotsTest, AScriptThatLentItsSlotTakesOneAgainAfterWaiting) {
  ExecutionSlots slots(1, 50ms);
  std::promise<void> lent, done;
  std::thread long_one([&] {
    ExecutionSlots::Hold hold(slots);
    lent.get_future().wait();
    { ExecutionSlots::Yield away; }  // had nothing to give back
    EXPECT_EQ(slots.free(), 0);      // in a slot again
    done.set_value();
  });
  {
    ExecutionSlots::Hold hold(slots);  // waits 50ms, then borrows the slot
    lent.set_value();
  }
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  long_one.join();
  EXPECT_EQ(slots.free(), 1);
}

}  // namespace
}  // namespace trel::scriptlib::engine
