// Bounds how many scripts execute at the same moment.
//
// A thread holds a slot while its script executes; natives that block
// (sleep, calls to the platform) give the slot up for as long as they wait,
// so a slow script never holds up the others. Giving it up also opens a
// base::BlockingScope, so a thread that serves many connections hands them
// to another thread meanwhile.
//
//   {
//     engine::ExecutionSlots::Hold hold(engine::ExecutionSlots::Default());
//     vm.Call(...);                       // script code runs in a slot
//   }
//   // inside a blocking native:
//   { engine::ExecutionSlots::Yield away; SleepFor(ms); }
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/blocking.h"

namespace trel::scriptlib::engine {

class ExecutionSlots {
 public:
  explicit ExecutionSlots(int slots);
  ExecutionSlots(const ExecutionSlots&) = delete;
  ExecutionSlots& operator=(const ExecutionSlots&) = delete;

  // The process's slots: twice the processors, at least 4.
  static ExecutionSlots& Default();

  class Yield;

  // Holds a slot of `slots` on this thread from construction to
  // destruction. Holds nest: an inner Hold on a thread that already holds
  // a slot takes no second one.
  class Hold {
   public:
    explicit Hold(ExecutionSlots& slots);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ExecutionSlots* slots_;  // null when nested
    Hold* outer_;
    bool held_ = false;
    friend class ExecutionSlots::Yield;
  };

  // Gives this thread's slot up from construction to destruction, when it
  // holds one, and marks the time as blocking either way.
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
  void Acquire();
  void Release();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // guarded by mu_
};

}  // namespace trel::scriptlib::engine
