// The publisher-confirm state of one AMQP channel in confirm mode: the
// publications the broker has not confirmed yet, by the sequence number the
// broker gives them (1, 2, ... from confirm.select on), and what a basic.ack
// or basic.nack (one tag, or every tag up to it with `multiple`) settles.
// Pure bookkeeping, no I/O; the I/O loop owns one per publishing channel.
//
//   ConfirmLedger<std::shared_ptr<Work>> ledger;
//   uint64_t tag = ledger.Add(work);                     // as basic.publish goes out
//   for (auto& w : ledger.Settle(ack.delivery_tag, ack.multiple)) w->Finish(base::Ok());
//   for (auto& w : ledger.TakeAll()) ...;                // the channel closed
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trel::sdk::conn::mq::amqp {

template <class P>
class ConfirmLedger {
 public:
  // Records the next publication; returns its sequence number.
  uint64_t Add(P p) {
    pending_.emplace_back(next_, std::move(p));
    return next_++;
  }

  // The publications a confirm of `tag` settles, oldest first: that one, or
  // with `multiple` every one up to and including it. Tags already settled
  // or never given settle nothing.
  std::vector<P> Settle(uint64_t tag, bool multiple) {
    std::vector<P> out;
    auto end = std::upper_bound(pending_.begin(), pending_.end(), tag,
                                [](uint64_t t, const auto& e) { return t < e.first; });
    auto begin = end;
    if (multiple) {
      begin = pending_.begin();
    } else if (end != pending_.begin() && std::prev(end)->first == tag) {
      begin = std::prev(end);
    }
    for (auto it = begin; it != end; ++it) out.push_back(std::move(it->second));
    pending_.erase(begin, end);
    return out;
  }

  // The oldest unsettled publication `match` accepts, or null.
  template <class F>
  P* FindFirst(F match) {
    for (auto& e : pending_) {
      if (match(e.second)) return &e.second;
    }
    return nullptr;
  }

  // Every unsettled publication, oldest first; the ledger starts over (a
  // fresh channel numbers from 1 again).
  std::vector<P> TakeAll() {
    std::vector<P> out;
    out.reserve(pending_.size());
    for (auto& e : pending_) out.push_back(std::move(e.second));
    pending_.clear();
    next_ = 1;
    return out;
  }

  size_t size() const { return pending_.size(); }
  bool empty() const { return pending_.empty(); }

 private:
  uint64_t next_ = 1;
  std::deque<std::pair<uint64_t, P>> pending_;  // by increasing sequence number
};

// The exchange a broker's channel.close reply text names
// ("NOT_FOUND - no exchange 'x' in vhost '/'" names x), if any.
std::optional<std::string> ExchangeNamedIn(std::string_view reply_text);

}  // namespace trel::sdk::conn::mq::amqp
