// Runs the handlers of received messages on a few owned threads.
//
//   HandlerPool pool({.threads = 8, .queue = 1024});
//   pool.Submit([msg] { handler(msg); });   // waits while the queue is full
//
// Threads start as work arrives, up to `threads`, and stay until the pool is
// destroyed. Tasks run in no fixed order relative to one another. At most
// `queue` tasks wait; Submit blocks while that many do, which holds up the
// connection that received them rather than growing without bound.
// Destruction runs the tasks still queued, then joins every thread; tasks
// must not destroy the pool.
//
// Submit may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trel::sdk::conn::mq {

class HandlerPool {
 public:
  struct Limits {
    size_t threads = 8;   // handlers running at once
    size_t queue = 1024;  // tasks waiting for a thread
  };

  explicit HandlerPool(Limits limits);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads started so far (never more than `threads`).
  size_t threads() const;

 private:
  void Work();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // a task or the end is there
  std::condition_variable room_cv_;   // the queue has room
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool done_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace trel::sdk::conn::mq
