// Keeps a kind of log line that outsiders can cause over and over (a
// device's bad requests, a script's refused writes) to one line per
// interval; the line that goes out says how many were held back.
//
//   logger::Throttle refused(std::chrono::seconds(1));   // one per kind
//   if (auto held_back = refused.Allow()) {
//     log.Warnf("... (此前 %d 条同类日志未输出)", *held_back);
//   }
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace trel::logger {

class Throttle {
 public:
  // `clock` (null: the steady clock) measures the interval.
  explicit Throttle(std::chrono::nanoseconds interval, std::function<base::Clock::time_point()> clock = nullptr);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Whether a line may go out now: nullopt when not (it is counted as held
  // back), else the number of lines held back since the last one that went
  // out. The first line always goes out.
  std::optional<uint64_t> Allow();

 private:
  const std::chrono::nanoseconds interval_;
  const std::function<base::Clock::time_point()> clock_;
  std::mutex mu_;
  std::optional<base::Clock::time_point> last_;  // guarded by mu_
  uint64_t held_back_ = 0;                       // guarded by mu_
};

}  // namespace trel::logger
