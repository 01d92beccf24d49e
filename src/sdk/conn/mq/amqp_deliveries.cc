/*
 * A blocking queue between the thread that pushes deliveries and their reader: Push and Close
 * change the state under mu_ and then wake Pop.
 */
#include "sdk/conn/mq/amqp_deliveries.h"

#include <utility>

namespace trel::sdk::conn::mq {

void Deliveries::Push(AmqpDelivery d) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(d));
  }
  cv_.notify_one();
}

void Deliveries::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<AmqpDelivery> Deliveries::Pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
  // Tests the queue, not closed_, so deliveries queued before Close are still handed out first.
  if (queue_.empty()) return std::nullopt;
  AmqpDelivery d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

}  // namespace trel::sdk::conn::mq
