// A subscription handler for queue tests: keeps every message it is handed
// and lets a test wait for them. Thread-safe; must outlive the subscription.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/conn/mq/mq.h"

namespace trel::testsupport {

class RecordingHandler {
 public:
  struct Message {
    std::string topic;
    std::vector<std::string> pieces;
    std::string payload;
  };

  sdk::conn::mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& pieces, const std::string& payload) {
      {
        std::lock_guard lk(mu_);
        messages_.push_back(Message{topic, pieces, payload});
      }
      cv_.notify_all();
    };
  }

  // Waits until at least `n` messages arrived or `t` passed; returns all so far.
  std::vector<Message> WaitFor(size_t n, std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, t, [&] { return messages_.size() >= n; });
    return messages_;
  }
  // The same, running `poke` every 200 ms meanwhile (for a subscriber that
  // only sees what is sent once it has settled).
  std::vector<Message> WaitFor(size_t n, std::chrono::milliseconds t, const std::function<void()>& poke) {
    auto deadline = std::chrono::steady_clock::now() + t;
    std::unique_lock lk(mu_);
    while (messages_.size() < n && std::chrono::steady_clock::now() < deadline) {
      lk.unlock();
      poke();
      lk.lock();
      cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return messages_.size() >= n; });
    }
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace trel::testsupport
