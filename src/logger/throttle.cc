#include "logger/throttle.h"

namespace trel::logger {

Throttle::Throttle(std::chrono::nanoseconds interval, std::function<base::Clock::time_point()> clock)
    : interval_(interval), clock_(std::move(clock)) {}

std::optional<uint64_t> Throttle::Allow() {
  const base::Clock::time_point now = clock_ ? clock_() : base::Clock::now();
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const uint64_t held_back = held_back_;
  held_back_ = 0;
  return held_back;
}

}  // namespace trel::logger
