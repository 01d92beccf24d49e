#include "scriptlib/engine/slots.h"

#include <algorithm>

#include "base/blocking.h"

namespace trel::scriptlib::engine {
namespace {

// The outermost Hold of this thread.
thread_local ExecutionSlots::Hold* t_hold = nullptr;

}  // namespace

ExecutionSlots::ExecutionSlots(int slots, std::chrono::milliseconds lend_after)
    : lend_after_(lend_after), max_lent_(std::max(1, slots)), free_(std::max(1, slots)) {}

void ExecutionSlots::LinkLocked(Hold* h) {
  h->held_ = true;
  h->since_ = std::chrono::steady_clock::now();
  h->prev_ = newest_;
  h->next_ = nullptr;
  (newest_ != nullptr ? newest_->next_ : oldest_) = h;
  newest_ = h;
}

void ExecutionSlots::UnlinkLocked(Hold* h) {
  (h->prev_ != nullptr ? h->prev_->next_ : oldest_) = h->next_;
  (h->next_ != nullptr ? h->next_->prev_ : newest_) = h->prev_;
  h->prev_ = h->next_ = nullptr;
  h->held_ = false;
}

bool ExecutionSlots::Acquire(Hold* h) {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      LinkLocked(h);
      return false;
    }
  }
  // All taken: the wait may be long, so it counts as blocking (opened
  // without the lock: the observer may do work of its own).
  base::BlockingScope waiting;
  std::unique_lock lock(mu_);
  for (;;) {
    if (free_ > 0) {
      --free_;
      break;
    }
    if (oldest_ == nullptr || lent_ >= max_lent_) {
      cv_.wait(lock);
      continue;
    }
    const auto due = oldest_->since_ + lend_after_;
    if (std::chrono::steady_clock::now() >= due) {
      // The oldest holder has had its turn: its slot passes to this
      // thread, and it goes on outside the count.
      UnlinkLocked(oldest_);
      ++lent_;
      break;
    }
    cv_.wait_until(lock, due);
  }
  LinkLocked(h);
  return true;
}

void ExecutionSlots::Release(Hold* h) {
  {
    std::lock_guard lock(mu_);
    if (h->held_) {
      UnlinkLocked(h);
      ++free_;
    } else {
      --lent_;  // lent out before: a waiting script may borrow again
    }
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
  waited_ = slots_->Acquire(this);
  t_hold = this;
}

ExecutionSlots::Hold::~Hold() {
  if (slots_ == nullptr) return;
  slots_->Release(this);
  t_hold = outer_;
}

ExecutionSlots::Yield::Yield() : hold_(t_hold) {
  if (hold_ != nullptr) hold_->slots_->Release(hold_);
}

ExecutionSlots::Yield::~Yield() {
  // Back to script code: in a slot again, whether the old one was given up
  // here or lent out before.
  if (hold_ != nullptr) (void)hold_->slots_->Acquire(hold_);
}

}  // namespace trel::scriptlib::engine
