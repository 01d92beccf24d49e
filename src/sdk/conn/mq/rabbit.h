// The RabbitMQ implementation of MQ: AMQP 0-9-1 to one broker over one
// connection (AmqpConnection), topics as routing keys on a topic exchange.
//
//   auto queue = NewRabbitClient(cfg.mq.rabbit);     // connects or fails
//   base::Context ctx = base::Context().WithValue(kExchangeKey, std::string("plant-a"));
//   RETURN_IF_ERROR(queue->mq->Publish(ctx, {"data", "p1", "t1", "d1"}, payload));
//   queue->clean();
//
// Routing key: the topic segments joined with "." (data.p1.t1.d1).
// Exchange: the text under kExchangeKey in the operation's context, else the
// configured `exchange`; with neither an operation fails with "context
// exchange not found". Consume takes its queue the same way (kQueueKey, the
// configured `queue`, else "context queue not found").
//
// Publications (delivery mode 1, content type "text/plain", the payload
// unchanged) share a few long-lived channels in confirm mode
// (publish_channels, 4 by default) and each waits until the broker confirmed
// it or refused it (a nack, or the 404 of a missing exchange, which fails
// only the publications to that exchange), at most until the context's
// deadline; see AmqpConnection::Publish. Many threads may publish at once
// and their publications are in flight together.
//
// Connection: settings taken one by one (a password may hold any
// character), heartbeat 10 s, locale en_US, plain TCP. A broker heard
// nothing from, or taking none of what is written to it, for two heartbeat
// intervals counts as lost, so no publication waits longer than that for a
// hung broker whatever its context. When the connection is lost it is
// logged ("RabbitMQ Lost错误: <cause>"), the observers' Lost runs, and the
// client dials again in the background after 1 s, doubling the pause up to
// 30 s; a new connection is logged ("RabbitMQ 已连接: <address with the
// password masked>") and the observers' Connect runs. Meanwhile operations
// fail at once with "RabbitMQ连接已断开,<cause>". An observer's error ends the
// process, as for MQTT. Subscriptions end with the connection that carried
// them: subscribe again in Connect.
//
// Subscriptions: Consume declares the queue (durable, auto-delete) and the
// exchange (topic, durable), binds them with the routing key, and hands every
// message to the handler on a thread of the subscription's own, one after
// the other, acknowledging each once the handler returns (the broker sends
// one ahead). UnSubscription cancels the subscriptions whose consumer tag is
// the routing key and waits for their handlers to finish (when called from a
// handler, that subscription's thread is joined when the client goes).
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/amqp_connection.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"

namespace trel::sdk::conn::mq {

// Context keys of the exchange and queue names (values: std::string).
inline constexpr base::ContextKey kExchangeKey{"exchange"};
inline constexpr base::ContextKey kQueueKey{"queue"};

struct RabbitOptions {
  std::chrono::seconds heartbeat{10};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // each dial
  std::chrono::milliseconds min_backoff{std::chrono::seconds(1)};       // first pause before redialling
  std::chrono::milliseconds max_backoff{std::chrono::seconds(30)};
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};  // the clean function's bound
  int max_channels_in_flight = 128;
  // Long-lived confirm-mode channels publications are spread over (see
  // AmqpSettings::publish_channels); 0: a channel per publication.
  int publish_channels = 4;
  // The clock heartbeats, dial deadlines and redial pauses are measured by;
  // null: the steady clock.
  std::function<base::Clock::time_point()> clock;
};

// Connects with `config` (empty `vhost`: "/") and waits for the outcome, at
// most options.connect_timeout. Fails with "创建AMQP客户端错误: <cause>",
// without retrying. The clean function closes the connection and ends the
// subscriptions; a failed close is logged ("rabbitmq close error: %s").
base::Result<Queue> NewRabbitClient(const RabbitMQConfig& config, const RabbitOptions& options = {});

}  // namespace trel::sdk::conn::mq
