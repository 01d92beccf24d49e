// A message queue that records what is published, for tests of the
// publishing code. Safe for concurrent publishers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/mq.h"

namespace trel::testsupport {

class RecordingMQ final : public sdk::conn::mq::MQ {
 public:
  struct Message {
    std::vector<std::string> topic;
    std::string payload;
    bool had_deadline = false;
  };

  void Callback(std::shared_ptr<sdk::conn::mq::Callback>) override {}
  base::Status Consume(const base::Context&, const std::vector<std::string>&, int, sdk::conn::mq::Handler) override {
    return base::Error("RecordingMQ: no subscriptions");
  }
  base::Status Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                       std::string_view payload) override {
    std::lock_guard lk(mu_);
    messages_.push_back(Message{topic, std::string(payload), ctx.Deadline().has_value()});
    if (fail_) return *fail_;
    return base::Ok();
  }
  // Records and answers as Publish does; after AnswerLater, the answer
  // comes later from a thread of its own, as a broker's confirm does.
  void PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic, std::string_view payload,
                    std::function<void(base::Status)> done) override {
    base::Status st = Publish(ctx, topic, payload);
    std::unique_lock lk(mu_);
    if (!later_) {
      lk.unlock();
      done(std::move(st));
      return;
    }
    due_.push_back({std::chrono::steady_clock::now() + *later_, std::move(done), std::move(st)});
    if (!answering_.joinable()) answering_ = std::thread([this] { Answer(); });
    cv_.notify_all();
  }
  base::Status UnSubscription(const base::Context&, const std::vector<std::string>&) override { return base::Ok(); }
  bool Connected() const override { return connected.load(); }
  // What Connected answers.
  std::atomic<bool> connected{true};

  ~RecordingMQ() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (answering_.joinable()) answering_.join();
  }

  // PublishAsync answers `delay` after the call, on another thread.
  void AnswerLater(std::chrono::milliseconds delay) {
    std::lock_guard lk(mu_);
    later_ = delay;
  }

  // Every later Publish records the message and then fails with `err`.
  void FailWith(base::Error err) {
    std::lock_guard lk(mu_);
    fail_ = std::move(err);
  }
  std::vector<Message> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
  std::optional<base::Error> fail_;

  struct Due {
    std::chrono::steady_clock::time_point at;
    std::function<void(base::Status)> done;
    base::Status result;
  };
  // Answers what is due, in order; what is left when the queue goes is
  // answered then.
  void Answer() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        if (stopping_) return;
        cv_.wait(lk);
        continue;
      }
      if (!stopping_ && cv_.wait_until(lk, due_.front().at) != std::cv_status::timeout) continue;
      Due d = std::move(due_.front());
      due_.pop_front();
      lk.unlock();
      d.done(std::move(d.result));
      lk.lock();
    }
  }
  std::optional<std::chrono::milliseconds> later_;
  std::condition_variable cv_;
  std::deque<Due> due_;
  bool stopping_ = false;
  std::thread answering_;
};

}  // namespace trel::testsupport
