// A group of threads that run tasks one after another and are joined by
// their owner: no thread of the group outlives it unjoined.
//
//   net::ThreadGroup threads;
//   if (!threads.Run([&] { ServeLoop(); })) { ... no thread could be had ... }
//   ...
//   threads.Join();   // waits for the running tasks, ends the idle threads
//
// A thread whose task is done waits a while (`spare_life`) for another one
// before it ends, so a server that often needs one more thread for a moment
// does not start one each time. Threads that ended are joined by the next
// Run, by Join, and by the destructor.
//
// Threads: Run may be called from any thread, a task of the group included.
// Join and the destructor wait for every task; called from one of the
// group's own tasks (its last owner being that task), they join all the
// other threads and leave the calling thread's own handle to end with it:
// that thread has nothing of the group left to run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace trel::net {

class ThreadGroup {
 public:
  explicit ThreadGroup(std::chrono::nanoseconds spare_life = std::chrono::seconds(10));
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `task` on an idle thread of the group or a new one. False when no
  // thread could be started, or once Join has begun.
  bool Run(std::function<void()> task);

  // Refuses further tasks, ends the idle threads and waits until every
  // thread has ended (tasks still running are waited for).
  void Join();

  // Threads of the group alive now (running a task or idle).
  std::size_t threads() const;

  // Whether the calling thread is one of the group's.
  bool InGroup() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trel::net
