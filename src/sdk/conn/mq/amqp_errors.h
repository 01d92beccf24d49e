// The errors of the AMQP connection, as callers see them, and the small
// conversions between rabbitmq-c's byte strings and ours. Internal to the
// connection's files.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/conn/mq/amqp_connection.h"

namespace trel::sdk::conn::mq::amqp {

// Views of our strings for rabbitmq-c, which does not write through them.
amqp_bytes_t Bytes(std::string_view s);
std::string Text(amqp_bytes_t b);

// An error that carries AmqpFailure{kind, code}.
base::Error Failure(std::string message, AmqpFailure::Kind kind, int code = 0);

// The system's reason for `err` in the lower case network errors are
// printed in ("connect: connection refused").
std::string Reason(int err);

// A refusal in the broker's words, as AMQP clients print it:
// Exception (404) Reason: "NOT_FOUND - ...".
base::Error BrokerError(uint16_t code, amqp_bytes_t text, AmqpFailure::Kind kind);

// A failure of rabbitmq-c; socket errors name the system's reason.
base::Error LibraryError(int status);

// "RabbitMQ连接已断开,<cause>" (kLost) and "RabbitMQ连接已关闭" (kClosed).
base::Error Lost(const base::Error& cause);
base::Error Closed();

}  // namespace trel::sdk::conn::mq::amqp
