/*
 * Converts between rabbitmq-c's byte strings and C++ ones and builds the connection's errors.
 * Refusals and lost or closed connections go through Failure, which attaches the AmqpFailure
 * detail; LibraryError returns a plain error without one.
 */
#include "sdk/conn/mq/amqp_errors.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/format.h"

namespace trel::sdk::conn::mq::amqp {

// The result borrows the storage of s, which must outlive its use.
amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

base::Error Failure(std::string message, AmqpFailure::Kind kind, int code) {
  return base::Error(std::move(message)).WithDetail(std::make_shared<AmqpFailure>(kind, code));
}

std::string Reason(int err) {
  std::string text = std::strerror(err);
  // Through unsigned char, since tolower is undefined for negative values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error BrokerError(uint16_t code, amqp_bytes_t text, AmqpFailure::Kind kind) {
  return Failure(base::Sprintf("Exception (%d) Reason: %q", code, Text(text)), kind, code);
}

base::Error LibraryError(int status) {
  std::string text = amqp_error_string2(status);
  // errno must still be the failed call's, so convert the status before any other system call.
  if (status == AMQP_STATUS_SOCKET_ERROR && errno != 0) text += ": " + Reason(errno);
  return base::Error(std::move(text));
}

base::Error Lost(const base::Error& cause) {
  // Keeps only the cause's message; its own kind and code are dropped.
  return Failure(base::Sprintf("RabbitMQ连接已断开,%s", cause.message()), AmqpFailure::Kind::kLost);
}
base::Error Closed() { return Failure("RabbitMQ连接已关闭", AmqpFailure::Kind::kClosed); }

}  // namespace trel::sdk::conn::mq::amqp
