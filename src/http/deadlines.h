// The time-outs of a listener's policy as the serving code keeps them:
// nanoseconds on the policy's clock. Part of the listener's insides.
#pragma once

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
  SteadyNs read = 0;  // a whole request, body included
  SteadyNs idle = 0;
  SteadyNs write = 0;

  SteadyNs Now() const {
    const base::Clock::time_point t = clock ? clock() : base::Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // The deadline `limit` from now; none for a limit of 0.
  SteadyNs After(SteadyNs limit) const { return limit > 0 ? Now() + limit : 0; }
  bool any() const { return read_header > 0 || read > 0 || idle > 0 || write > 0; }
};

// The earlier of two deadlines, 0 standing for none.
inline SteadyNs Earliest(SteadyNs a, SteadyNs b) { return a == 0 ? b : (b == 0 ? a : (a < b ? a : b)); }

}  // namespace trel::http
