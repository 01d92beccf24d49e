// A one-shot signal with a bounded wait, so that a broken test fails
// instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace trel::testsupport {

class Latch {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // Whether Notify came within `limit`.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace trel::testsupport
