#include "sdk/conn/mq/amqp_timing.h"

#include <algorithm>
#include <utility>

namespace trel::sdk::conn::mq::amqp {

ClockFunc ClockOrSteady(ClockFunc clock) {
  if (clock) return clock;
  return [] { return base::Clock::now(); };
}

Heartbeat HeartbeatDue(std::chrono::seconds interval, base::Clock::time_point now, base::Clock::time_point last_send,
                       base::Clock::time_point last_recv) {
  if (interval.count() == 0) return Heartbeat::kNothing;
  if (now - last_recv > 2 * interval) return Heartbeat::kLost;
  if (now - last_send >= interval / 2) return Heartbeat::kSend;
  return Heartbeat::kNothing;
}

base::Clock::time_point NextHeartbeatCheck(std::chrono::seconds interval, base::Clock::time_point now,
                                           base::Clock::time_point last_send, base::Clock::time_point last_recv,
                                           std::chrono::milliseconds idle) {
  base::Clock::time_point until = now + idle;
  if (interval.count() > 0) until = std::min({until, last_send + interval / 2, last_recv + 2 * interval});
  return until;
}

std::chrono::milliseconds NextRedialPause(std::chrono::milliseconds pause, std::chrono::milliseconds min,
                                          std::chrono::milliseconds max) {
  return std::min(std::max(pause * 2, min), max);
}

}  // namespace trel::sdk::conn::mq::amqp
