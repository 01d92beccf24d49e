// A connection observer for queue tests: counts Connect and Lost and lets a
// test wait for them; on_connect (set before handing it to the queue) runs
// after each Connect is counted, to subscribe again say. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "sdk/conn/mq/mq.h"

namespace trel::testsupport {

class RecordingCallback final : public sdk::conn::mq::Callback {
 public:
  std::function<base::Status(sdk::conn::mq::MQ&)> on_connect;

  base::Status Connect(sdk::conn::mq::MQ& mq) override {
    RETURN_IF_ERROR(Bump(connects_));
    return on_connect ? on_connect(mq) : base::Ok();
  }
  base::Status Lost(sdk::conn::mq::MQ&) override { return Bump(losts_); }
  int connects() {
    std::lock_guard lk(mu_);
    return connects_;
  }
  int losts() {
    std::lock_guard lk(mu_);
    return losts_;
  }
  // Whether the count reached `n` within `t`.
  bool WaitConnects(int n, std::chrono::milliseconds t) { return Wait(connects_, n, t); }
  bool WaitLosts(int n, std::chrono::milliseconds t) { return Wait(losts_, n, t); }

 private:
  base::Status Bump(int& counter) {
    std::lock_guard lk(mu_);
    ++counter;
    cv_.notify_all();
    return base::Ok();
  }
  bool Wait(int& counter, int n, std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return counter >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  int losts_ = 0;
};

}  // namespace trel::testsupport
