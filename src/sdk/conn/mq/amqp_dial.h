// Making an AMQP 0-9-1 connection: the TCP connection and the protocol
// handshake (PLAIN login), within one deadline, abortable from another
// thread. What AmqpConnection::Dial builds on; internal to the connection's
// files.
#pragma once

#include <amqp.h>

#include <chrono>

#include "base/error.h"
#include "sdk/conn/mq/amqp_connection.h"
#include "sdk/conn/mq/dial_abort.h"

namespace trel::sdk::conn::mq::amqp {

// A connection logged in; the caller owns `state` (amqp_destroy_connection
// also closes `fd`).
struct Dialed {
  amqp_connection_state_t state = nullptr;
  int fd = -1;
};

// Errors name the address and the cause ("dial tcp 127.0.0.1:5672: connect:
// connection refused") or carry the broker's refusal ("amqp handshake with
// 127.0.0.1:5672: Exception (403) Reason: ..."); never the password.
// `abort` may be null.
base::Result<Dialed> DialAndLogin(const AmqpSettings& settings, DialAbort* abort);

// Milliseconds for poll() from `now` until `until` (rounded up, 0 when past,
// at most a minute).
int PollMillis(base::Clock::time_point now, base::Clock::time_point until);

}  // namespace trel::sdk::conn::mq::amqp
