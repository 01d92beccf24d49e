#include "base/blocking.h"

namespace trel::base {
namespace {

thread_local BlockingObserver* t_observer = nullptr;
thread_local int t_depth = 0;

}  // namespace

BlockingObserver* SetBlockingObserver(BlockingObserver* observer) {
  BlockingObserver* previous = t_observer;
  t_observer = observer;
  return previous;
}

BlockingScope::BlockingScope() : observer_(t_depth++ == 0 ? t_observer : nullptr) {
  if (observer_ != nullptr) observer_->Blocking();
}

BlockingScope::~BlockingScope() {
  --t_depth;
  if (observer_ != nullptr) observer_->Unblocked();
}

}  // namespace trel::base
