// Marks stretches in which the calling thread waits on something outside
// the process: a sleep, a call to another service, a slow peer.
//
// A thread that serves many connections installs a BlockingObserver for
// itself; code that is about to wait opens a BlockingScope, and the observer
// lets other threads take over the connections until the scope closes.
// On threads without an observer a scope costs one thread-local read.
//
//   { base::BlockingScope waiting; std::this_thread::sleep_for(d); }
//
// Scopes nest; only the outermost one tells the observer.
#pragma once

#include <chrono>

namespace trel::base {

class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  // The thread is about to wait.
  virtual void Blocking() = 0;
  // It runs again.
  virtual void Unblocked() = 0;
};

// Installs `observer` for the calling thread (null removes it) and returns
// the one it replaces.
BlockingObserver* SetBlockingObserver(BlockingObserver* observer);

// The time the calling thread has spent inside (outermost) blocking scopes
// since it began, the scope it may be in now left out. Script time limits
// take it off the time a script has run, so that waiting is not running.
std::chrono::nanoseconds BlockedTime();

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  BlockingObserver* observer_;  // null when nested or unobserved
  bool outermost_;
  std::chrono::steady_clock::time_point since_;  // outermost scopes only
};

}  // namespace trel::base
