// Keeps a kind of log line that outsiders can cause over and over (a
// device's bad requests, a script's refused writes) to one line per
// interval; the line that goes out says how many were held back.
//
//   logger::Throttle refused(std::chrono::seconds(1));   // one per kind
//   if (auto held_back = refused.Allow()) {
//     log.Warnf("保存数据被拒绝%s", logger::HeldBackNote(*held_back));
//   }
//
//   logger::ThrottleMap noise(std::chrono::seconds(1));  // kinds named at use
//   if (auto held_back = noise.Allow("unknown-device")) ...
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// One Throttle for each key (a kind of line, a table and a kind...), made
// at its first line. At most `max_keys` keys get one of their own; lines of
// further keys share one, so that keys that outsiders make up cannot grow
// the map.
class ThrottleMap {
 public:
  explicit ThrottleMap(std::chrono::nanoseconds interval, std::size_t max_keys = 256,
                       std::function<base::Clock::time_point()> clock = nullptr);
  ThrottleMap(const ThrottleMap&) = delete;
  ThrottleMap& operator=(const ThrottleMap&) = delete;

  // Throttle::Allow for `key`.
  std::optional<uint64_t> Allow(std::string_view key);

 private:
  const std::chrono::nanoseconds interval_;
  const std::size_t max_keys_;
  const std::function<base::Clock::time_point()> clock_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Throttle>, std::less<>> throttles_;  // guarded by mu_
  Throttle overflow_;
};

// What a line let through ends with after `held_back` lines of its kind
// were left out: "" when none, else " (此前另有 N 条同类日志未输出)".
std::string HeldBackNote(uint64_t held_back);

// Whether a line of `key` may go out now through `noise` (null: always);
// if so, the HeldBackNote it ends with.
//
//   if (auto note = logger::AllowedNote(noise, "unknown-device")) log.Warnf("...%s", *note);
std::optional<std::string> AllowedNote(ThrottleMap* noise, std::string_view key);

}  // namespace trel::logger
