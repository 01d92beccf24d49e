// One caller's operation as handed to the connection's I/O thread, and the
// caller's wait for its outcome. Internal to the connection's files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/blocking.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/amqp_connection.h"

namespace trel::sdk::conn::mq {

// How long a waiting caller sleeps between looks at a context that may be
// cancelled without a deadline.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

struct AmqpConnection::Work {
  enum class Kind { kPublish, kConsume, kCancel, kAck };
  explicit Work(Kind k) : kind(k) {}

  const Kind kind;
  std::string exchange, routing_key, body;  // kPublish
  ConsumerSetup setup;                         // kConsume
  std::shared_ptr<Deliveries> deliveries;   // kConsume, kCancel, kAck: the consumer
  uint16_t channel = 0;                     // kCancel, kAck; kConsume: its channel once done
  uint64_t delivery_tag = 0;                // kAck
  bool in_order = false;                    // kPublish: on the first publishing channel
  std::atomic<bool> abandoned{false};       // the caller stopped waiting
  std::optional<base::Error> returned;      // kPublish: the broker returned it (I/O thread only)
  // A publication nobody waits for (PublishAsync): `on_done` takes its
  // outcome, and the I/O thread fails it once `ctx` is done by its deadline.
  std::function<void(base::Status)> on_done;
  base::Context ctx;

  void Finish(base::Status st) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      if (!on_done) result = std::move(st);
    }
    if (on_done) {
      std::function<void(base::Status)> f = std::move(on_done);
      f(std::move(st));
      return;
    }
    cv.notify_all();
  }

  bool finished() {
    std::lock_guard lk(mu);
    return done;
  }

  // The outcome, or the context's error once it is done first.
  base::Status Wait(const base::Context& ctx) {
    base::BlockingScope waiting;
    std::optional<base::Clock::time_point> deadline = ctx.Deadline();
    std::unique_lock lk(mu);
    while (!done) {
      if (ctx.Done()) {
        abandoned = true;
        return ctx.Err();
      }
      auto until = base::Clock::now() + kCancelPoll;
      if (deadline && *deadline < until) until = *deadline;
      cv.wait_until(lk, until);
    }
    return result;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Status result;
};

}  // namespace trel::sdk::conn::mq
