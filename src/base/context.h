// Context: deadline, cancellation and log attributes carried down a call
// chain. Every operation that may block takes one.
//
// Contexts are immutable values; deriving one leaves the parent unchanged.
// Cancelling a context cancels every context derived from it.
//
//   auto [ctx, cancel] = Context::Background().WithCancel();
//   Context call = ctx.WithTimeout(std::chrono::seconds(10));
//   if (call.SleepFor(wait)) return;   // cancelled or past its deadline
//
// Values are stored under keys compared by identity:
//
//   inline constexpr ContextKey kTableKey{"table"};
//   Context c = ctx.WithValue(kTableKey, std::string("t1"));
//   const std::string* table = c.Value<std::string>(kTableKey);
//
// Thread safety: a Context may be shared and read by any number of threads;
// a CancelFunc may be called from any thread, more than once.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace trel::base {

struct ContextKey {
  const char* name;
};

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // An empty context: no deadline, never cancelled, no values.
  Context();
  static Context Background() { return Context(); }

  template <class T>
  Context WithValue(const ContextKey& key, T value) const {
    return WithAny(key, std::any(std::move(value)));
  }
  // The value nearest to this context under `key`, if it has type T.
  template <class T>
  const T* Value(const ContextKey& key) const {
    const std::any* a = Find(key);
    return a == nullptr ? nullptr : std::any_cast<T>(a);
  }
  // Whether any value was stored under `key` (of whatever type).
  bool Has(const ContextKey& key) const { return Find(key) != nullptr; }

  // A child that is cancelled by the returned function or with its parent.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child whose deadline is the earlier of the parent's and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child with this context's values only: no deadline, not cancelled
  // with this context.
  Context WithoutCancel() const;

  std::optional<Clock::time_point> Deadline() const;
  // Cancelled, or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; Ok while not done.
  Status Err() const;

  // Sleeps for `d` or until the context is done, whichever comes first.
  // Returns true when the context is done.
  bool SleepFor(Clock::duration d) const;

  // Waits on `cv`, with `lock` held, until `ready()` holds or the context
  // is done; returns `ready()`. Cancellation has no wake-up of its own: it
  // is looked at every 20 ms.
  template <class Predicate>
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate ready) const {
    while (!ready() && !Done()) {
      Clock::time_point until = Clock::now() + std::chrono::milliseconds(20);
      if (auto deadline = Deadline(); deadline && *deadline < until) until = *deadline;
      cv.wait_until(lock, until, ready);
    }
    return ready();
  }

  struct CancelState;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context WithAny(const ContextKey& key, std::any value) const;
  const std::any* Find(const ContextKey& key) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace trel::base
