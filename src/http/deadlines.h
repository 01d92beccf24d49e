// The time-outs of a listener's policy as the serving code keeps them:
// nanoseconds on the policy's clock, and what a write that waits for its
// peer sets. Part of the listener's insides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"

namespace trel::http {

using SteadyNs = int64_t;

inline SteadyNs NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline constexpr SteadyNs kMs = 1'000'000;

// A duration in nanoseconds; 0 (no limit) for zero or less.
inline SteadyNs ToNs(std::chrono::nanoseconds d) { return d.count() > 0 ? static_cast<SteadyNs>(d.count()) : 0; }

// The options' time-outs, in nanoseconds of the options' clock. A
// connection's deadline is a time on that clock; 0 means none.
struct Timeouts {
  std::function<base::Clock::time_point()> clock;
  SteadyNs read_header = 0;
  SteadyNs idle = 0;
  SteadyNs write = 0;

  SteadyNs Now() const {
    const base::Clock::time_point t = clock ? clock() : base::Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // The deadline `limit` from now; none for a limit of 0.
  SteadyNs After(SteadyNs limit) const { return limit > 0 ? Now() + limit : 0; }
  bool any() const { return read_header > 0 || idle > 0 || write > 0; }
};

// What a write that has to wait for the peer sets: the connection's
// deadline, to the write time-out from the first wait of a reply on. From
// then the deadline holds whatever the peer sends meanwhile.
struct WriteWait {
  std::atomic<SteadyNs>* deadline = nullptr;
  std::atomic<bool>* deadline_reads = nullptr;
  const Timeouts* timeouts = nullptr;

  void Begin() const {
    if (deadline == nullptr) return;
    deadline_reads->store(false);
    if (timeouts->write > 0 && deadline->load() == 0) deadline->store(timeouts->After(timeouts->write));
  }
};

}  // namespace trel::http
