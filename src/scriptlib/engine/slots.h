// Bounds how many scripts execute at the same moment.
//
// A thread holds a slot while its script executes; natives that block
// (sleep, calls to the platform) give the slot up for as long as they wait,
// so a slow script never holds up the others. Giving it up also opens a
// base::BlockingScope, so a thread that serves many connections hands them
// to another thread meanwhile.
//
// A script that keeps its slot for longer than the lending time (a long
// computation, a loop that will only end at its time limit) lends it to a
// script that waits for one: the long one goes on outside the count, and
// the processors are shared between it and the rest instead of it keeping
// every other script waiting. At most as many scripts run on lent out as
// there are slots, so at most twice the count execute at once: on a
// machine so loaded that merely making runtimes takes longer than the
// lending time, lending cannot pile every waiting script onto the
// processors.
//
//   engine::ExecutionSlots slots(8);      // one bound for the scripts it covers
//   {
//     engine::ExecutionSlots::Hold hold(slots);
//     vm.Call(...);                       // script code runs in a slot
//   }
//   // inside a blocking native:
//   { engine::ExecutionSlots::Yield away; SleepFor(ms); }
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/blocking.h"

namespace trel::scriptlib::engine {

class ExecutionSlots {
 public:
  // How long a script keeps its slot before it lends it to a waiting one.
  // Long enough that making a runtime (tens of milliseconds, far more on a
  // loaded machine) does not count as running long.
  static constexpr std::chrono::milliseconds kLendAfter{1000};

  explicit ExecutionSlots(int slots, std::chrono::milliseconds lend_after = kLendAfter);
  ExecutionSlots(const ExecutionSlots&) = delete;
  ExecutionSlots& operator=(const ExecutionSlots&) = delete;

  class Yield;

  // Holds a slot of `slots` on this thread from construction to
  // destruction (unless it lends it out, see above). Holds nest: an inner
  // Hold on a thread that already holds a slot takes no second one.
  class Hold {
   public:
    explicit Hold(ExecutionSlots& slots);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Whether taking the slot had to wait because every slot was taken
    // (false for a nested Hold).
    bool waited() const { return waited_; }

   private:
    friend class ExecutionSlots;
    friend class ExecutionSlots::Yield;
    ExecutionSlots* slots_;  // null when nested
    Hold* outer_;
    bool waited_ = false;
    // Guarded by the slots' mutex: whether this hold has a slot, since
    // when, and its place in the list of holders (oldest first).
    bool held_ = false;
    std::chrono::steady_clock::time_point since_;
    Hold* prev_ = nullptr;
    Hold* next_ = nullptr;
  };

  // Gives this thread's slot up from construction to destruction, when it
  // holds one, and marks the time as blocking either way. At the end the
  // thread waits for a slot again.
  class Yield {
   public:
    Yield();
    ~Yield();
    Yield(const Yield&) = delete;
    Yield& operator=(const Yield&) = delete;

   private:
    base::BlockingScope waiting_;
    Hold* hold_;
  };

  int free() const;

 private:
  // Takes a slot for `h`; true when it had to wait for one.
  bool Acquire(Hold* h);
  void Release(Hold* h);
  void LinkLocked(Hold* h);
  void UnlinkLocked(Hold* h);

  const std::chrono::milliseconds lend_after_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int max_lent_;
  int free_;              // guarded by mu_
  int lent_ = 0;          // guarded by mu_: holders that run on after lending their slot
  Hold* oldest_ = nullptr;  // guarded by mu_: holders in the order they took their slots
  Hold* newest_ = nullptr;  // guarded by mu_
};

}  // namespace trel::scriptlib::engine
