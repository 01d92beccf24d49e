// The time rules of an AMQP connection and its client, as pure functions
// of the time, so that they read and test as tables on a fake clock:
// when to send a heartbeat, when a silent broker counts as lost, when the
// I/O thread must look again, and how long to pause between redials.
//
//   switch (HeartbeatDue(interval, now, last_send, last_recv)) { ... }
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace trel::sdk::conn::mq::amqp {

using ClockFunc = std::function<base::Clock::time_point()>;

// `clock`, or the steady clock when null.
ClockFunc ClockOrSteady(ClockFunc clock);

enum class Heartbeat {
  kNothing,  // all is in time
  kSend,     // nothing sent for half an interval: send a heartbeat
  kLost,     // nothing heard for more than two intervals: the connection is lost
};
// What is due at `now` with heartbeats every `interval` (0: never anything).
Heartbeat HeartbeatDue(std::chrono::seconds interval, base::Clock::time_point now, base::Clock::time_point last_send,
                       base::Clock::time_point last_recv);

// When HeartbeatDue next has something to say (with an interval of 0: `idle`
// from now), at the latest `idle` from now.
base::Clock::time_point NextHeartbeatCheck(std::chrono::seconds interval, base::Clock::time_point now,
                                           base::Clock::time_point last_send, base::Clock::time_point last_recv,
                                           std::chrono::milliseconds idle);

// The pause before the next redial after one of `pause` failed: doubled, at
// least `min` and at most `max`.
std::chrono::milliseconds NextRedialPause(std::chrono::milliseconds pause, std::chrono::milliseconds min,
                                          std::chrono::milliseconds max);

}  // namespace trel::sdk::conn::mq::amqp
