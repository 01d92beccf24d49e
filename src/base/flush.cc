/*
 * Keeps one current batch per thread in a thread_local pointer. Each batch remembers the one it
 * replaced, so nested batches must end in reverse order.
 */
#include "base/flush.h"

#include <algorithm>

namespace trel::base {

namespace {
thread_local FlushBatch* current_batch = nullptr;
}  // namespace

FlushBatch::FlushBatch() : previous_(current_batch) { current_batch = this; }

FlushBatch::~FlushBatch() {
  // Runs before the restore, so the pushes still see this batch as Current().
  Flush();
  current_batch = previous_;
}

FlushBatch* FlushBatch::Current() { return current_batch; }

bool FlushBatch::Holds(const void* key) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == key; });
}

void FlushBatch::Defer(const void* key, std::function<void()> push) {
  if (!Holds(key)) pending_.emplace_back(key, std::move(push));
}

void FlushBatch::Flush() {
  if (pending_.empty()) return;
  // A push that defers again waits for the next Flush.
  running_.swap(pending_);
  // After the swap, pending_ can grow without disturbing this loop.
  for (auto& [key, push] : running_) push();
  running_.clear();
}

}  // namespace trel::base
