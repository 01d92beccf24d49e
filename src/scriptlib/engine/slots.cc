#include "scriptlib/engine/slots.h"

#include <algorithm>
#include <thread>

#include "base/blocking.h"

namespace trel::scriptlib::engine {
namespace {

// The innermost Hold of this thread that took a slot.
thread_local ExecutionSlots::Hold* t_hold = nullptr;

}  // namespace

ExecutionSlots::ExecutionSlots(int slots) : free_(std::max(1, slots)) {}

ExecutionSlots& ExecutionSlots::Default() {
  static ExecutionSlots slots(std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency())));
  return slots;
}

void ExecutionSlots::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return;
    }
  }
  // All taken: the wait may be long, so it counts as blocking.
  base::BlockingScope waiting;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

void ExecutionSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

int ExecutionSlots::free() const {
  std::lock_guard lock(mu_);
  return free_;
}

ExecutionSlots::Hold::Hold(ExecutionSlots& slots) : slots_(&slots), outer_(t_hold) {
  if (outer_ != nullptr) {
    slots_ = nullptr;  // this thread runs in a slot already
    return;
  }
  slots_->Acquire();
  held_ = true;
  t_hold = this;
}

ExecutionSlots::Hold::~Hold() {
  if (slots_ == nullptr) return;
  if (held_) slots_->Release();
  t_hold = outer_;
}

ExecutionSlots::Yield::Yield() : hold_(t_hold) {
  if (hold_ == nullptr || !hold_->held_) {
    hold_ = nullptr;
    return;
  }
  hold_->held_ = false;
  hold_->slots_->Release();
}

ExecutionSlots::Yield::~Yield() {
  if (hold_ == nullptr) return;
  hold_->slots_->Acquire();
  hold_->held_ = true;
}

}  // namespace trel::scriptlib::engine
