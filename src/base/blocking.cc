/*
 * Counts, per thread, how deeply blocking scopes nest, so that only the outermost one reports to
 * the observer and adds to the blocked time.
 */
#include "base/blocking.h"

namespace trel::base {
namespace {

thread_local BlockingObserver* t_observer = nullptr;
thread_local int t_depth = 0;
thread_local std::chrono::nanoseconds t_blocked{0};

}  // namespace

std::chrono::nanoseconds BlockedTime() { return t_blocked; }

BlockingObserver* SetBlockingObserver(BlockingObserver* observer) {
  BlockingObserver* previous = t_observer;
  t_observer = observer;
  return previous;
}

// observer_ is declared first, so it reads the depth before outermost_ raises it. Keeping the
// pointer pairs Blocking with Unblocked even if the thread's observer is replaced meanwhile.
BlockingScope::BlockingScope() : observer_(t_depth == 0 ? t_observer : nullptr), outermost_(t_depth++ == 0) {
  if (outermost_) since_ = std::chrono::steady_clock::now();
  if (observer_ != nullptr) observer_->Blocking();
}

BlockingScope::~BlockingScope() {
  --t_depth;
  if (observer_ != nullptr) observer_->Unblocked();
  if (outermost_) t_blocked += std::chrono::steady_clock::now() - since_;
}

}  // namespace trel::base
