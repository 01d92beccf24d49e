#include "sdk/conn/mq/handler_pool.h"

#include <algorithm>

namespace trel::sdk::conn::mq {

HandlerPool::HandlerPool(Limits limits)
    : limits_{std::max<size_t>(limits.threads, 1), std::max<size_t>(limits.queue, 1)} {}

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void HandlerPool::Submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  room_cv_.wait(lk, [this] { return queue_.size() < limits_.queue; });
  queue_.push_back(std::move(task));
  // A new thread only when the idle ones cannot take every waiting task.
  if (queue_.size() > idle_ && workers_.size() < limits_.threads) workers_.emplace_back([this] { Work(); });
  work_cv_.notify_one();
}

size_t HandlerPool::threads() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

void HandlerPool::Work() {
  std::unique_lock lk(mu_);
  while (true) {
    ++idle_;
    work_cv_.wait(lk, [this] { return done_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    room_cv_.notify_one();
    lk.unlock();
    task();
    task = nullptr;  // captured state goes before the lock is taken again
    lk.lock();
  }
}

}  // namespace trel::sdk::conn::mq
