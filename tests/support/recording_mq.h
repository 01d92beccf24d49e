// A message queue that records what is published, for tests of the
// publishing code. Safe for concurrent publishers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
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
  base::Status UnSubscription(const base::Context&, const std::vector<std::string>&) override { return base::Ok(); }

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
};

}  // namespace trel::testsupport
