// The AMQP connection's time rules on a fake clock: heartbeats, loss of a
// silent broker, the I/O thread's next look and the redial pauses.
#include "sdk/conn/mq/amqp_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trel::sdk::conn::mq::amqp {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// The start lies 1000 hours past the clock's epoch, so even the largest age in the tables, one
// hour, can be subtracted without going below zero.
const Clock::time_point kStart = Clock::time_point() + 1000h;

// The two limits differ at the edge. With a 10s interval, 5s since sending already asks for a
// heartbeat, while 20s of silence is still accepted and 20001ms is a loss.
TEST(AmqpTiming, HeartbeatsAreSentAtHalfAnIntervalAndSilenceOverTwoIntervalsIsALoss) {
  struct Case {
    const char* name;
    std::chrono::seconds interval;
    Clock::duration since_send, since_recv;
    Heartbeat due;
    // It is the earlier of the two deadlines: 4999ms after a send leaves 1ms, and 30s after one
    // gives 5s - 30s = -25s, meaning overdue.
    Clock::duration next_look;  // from now
  };
  const std::vector<Case> cases = {
      {"just talked", 10s, 0s, 0s, Heartbeat::kNothing, 5s},
      {"sent a while ago", 10s, 4999ms, 1s, Heartbeat::kNothing, 1ms},
      {"half an interval since sending", 10s, 5s, 1s, Heartbeat::kSend, 0s},
      {"long since sending", 10s, 30s, 1s, Heartbeat::kSend, -25s},
      {"heard two intervals ago", 10s, 1s, 20s, Heartbeat::kNothing, 0s},
      {"heard over two intervals ago", 10s, 1s, 20001ms, Heartbeat::kLost, -1ms},
      {"a loss wins over sending", 10s, 30s, 30s, Heartbeat::kLost, -25s},
      {"heartbeats off", 0s, 1h, 1h, Heartbeat::kNothing, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now = kStart;
    EXPECT_EQ(HeartbeatDue(c.interval, now, now - c.since_send, now - c.since_recv), c.due);
    // The last argument, 60s, is the wait returned when heartbeats are off and neither deadline
    // exists.
    EXPECT_EQ(NextHeartbeatCheck(c.interval, now, now - c.since_send, now - c.since_recv, 60s) - now, c.next_look);
  }
}

// Each pause is computed from the previous one, so 16s doubles to 32s and is cut to 30s. The cap
// also wins over a larger least pause: 2s is followed by 1s.
TEST(AmqpTiming, RedialPausesDoubleFromTheLeastUpToTheMost) {
  struct Case {
    const char* name;
    std::chrono::milliseconds min, max;
    std::vector<std::chrono::milliseconds> pauses;  // the first, then after each failure
  };
  const std::vector<Case> cases = {
      {"defaults", 1s, 30s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"fast", 100ms, 500ms, {100ms, 200ms, 400ms, 500ms, 500ms}},
      {"least above the most", 2s, 1s, {2s, 1s, 1s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::chrono::milliseconds> got = {c.min};
    while (got.size() < c.pauses.size()) got.push_back(NextRedialPause(got.back(), c.min, c.max));
    EXPECT_EQ(got, c.pauses);
  }
}

}  // namespace
}  // namespace trel::sdk::conn::mq::amqp
