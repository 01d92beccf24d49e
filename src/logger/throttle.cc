/*
 * Limits repeated log lines to one per interval and counts those suppressed. ThrottleMap picks a
 * Throttle by key under its own lock, then asks it after releasing that lock; AllowedNote turns
 * the answer into a line ending.
 */
#include "logger/throttle.h"

#include "base/format.h"

namespace trel::logger {

Throttle::Throttle(std::chrono::nanoseconds interval, std::function<base::Clock::time_point()> clock)
    : interval_(interval), clock_(std::move(clock)) {}

std::optional<uint64_t> Throttle::Allow() {
  const base::Clock::time_point now = clock_ ? clock_() : base::Clock::now();
  std::lock_guard lock(mu_);
  // With a 1 s interval, calls at 0, 0.4, 0.9 and 1.0 s return 0, nullopt, nullopt and 2.
  // Held-back calls leave last_ alone, so a steady stream cannot silence itself for good.
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const uint64_t held_back = held_back_;
  held_back_ = 0;
  return held_back;
}

ThrottleMap::ThrottleMap(std::chrono::nanoseconds interval, std::size_t max_keys,
                         std::function<base::Clock::time_point()> clock)
    : interval_(interval), max_keys_(max_keys), clock_(clock), overflow_(interval, std::move(clock)) {}

std::optional<uint64_t> ThrottleMap::Allow(std::string_view key) {
  // Stays the choice for a new key once the map is full.
  Throttle* throttle = &overflow_;
  {
    std::lock_guard lock(mu_);
    auto it = throttles_.find(key);
    if (it != throttles_.end()) {
      throttle = it->second.get();
    } else if (throttles_.size() < max_keys_) {
      throttle = throttles_.emplace(std::string(key), std::make_unique<Throttle>(interval_, clock_)).first->second.get();
    }
  }
  return throttle->Allow();
}

std::string HeldBackNote(uint64_t held_back) {
  if (held_back == 0) return {};
  return base::Sprintf(" (此前另有 %d 条同类日志未输出)", held_back);
}

std::optional<std::string> AllowedNote(ThrottleMap* noise, std::string_view key) {
  if (noise == nullptr) return std::string();
  if (auto held_back = noise->Allow(key)) return HeldBackNote(*held_back);
  return std::nullopt;
}

}  // namespace trel::logger
