// The bytes of requests that a listener's connections hold at once (parts
// of a request line and header, bodies on their way, requests read but not
// yet served), against one limit: HttpListenerOptions::max_buffered_bytes.
// Part of the listener's insides.
//
//   uint64_t charged = 0;                 // one per connection
//   if (!budget.Hold(charged, held)) { ... answer 503, close ... }
//   ...
//   budget.Hold(charged, 0);              // the request is done
//
// Threads: any; one connection's charge is moved by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

namespace trel::http {

class BufferBudget {
 public:
  // 0: no limit, and nothing is counted.
  explicit BufferBudget(uint64_t limit = 0) : limit_(limit) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Moves a connection's charge from `charged` to `want`: always when it
  // shrinks, and when it grows only while every connection's charge together
  // stays within the limit. False, the charge unchanged, otherwise.
  bool Hold(uint64_t& charged, uint64_t want) {
    if (limit_ == 0 || want == charged) return true;
    if (want < charged) {
      used_.fetch_sub(charged - want, std::memory_order_relaxed);
      charged = want;
      return true;
    }
    const uint64_t more = want - charged;
    uint64_t now = used_.load(std::memory_order_relaxed);
    do {
      if (more > limit_ || now > limit_ - more) return false;
    } while (!used_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    charged = want;
    return true;
  }

  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace trel::http
