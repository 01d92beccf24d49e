// What an AMQP consumer hands to its reader: the messages taken from its
// queue, in order of arrival, and the consumer's end.
//
//   auto deliveries = std::make_shared<Deliveries>();
//   ASSIGN_OR_RETURN(uint16_t ch, conn->Consume(ctx, setup, deliveries));
//   while (std::optional<AmqpDelivery> d = deliveries->Pop()) { ...; conn->Ack(ch, deliveries, d->delivery_tag); }
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace trel::sdk::conn::mq {

// One message taken from a queue.
struct AmqpDelivery {
  std::string routing_key;
  std::string body;
  uint64_t delivery_tag = 0;
};

// Deliveries in order of arrival, and the end of the consumer. Thread-safe.
class Deliveries {
 public:
  void Push(AmqpDelivery d);
  // No more deliveries: Pop returns what is queued, then nothing.
  void Close();
  // Blocks until a delivery arrives or the consumer ended (nullopt).
  std::optional<AmqpDelivery> Pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AmqpDelivery> queue_;
  bool closed_ = false;
};

// What Consume sets up on its channel.
struct ConsumerSetup {
  std::string queue;         // declared durable, auto-delete, not exclusive
  std::string exchange;      // declared as a durable topic exchange
  std::string binding_key;   // the queue's binding; "*" and "#" match segments
  std::string consumer_tag;
  uint16_t prefetch = 1;     // unacknowledged deliveries the broker sends ahead
};

}  // namespace trel::sdk::conn::mq
