// The event loops that serve a listener's connections, their runner
// threads, the take-over of a loop whose runners block in handlers, and
// the monitor that cuts connections past their deadlines. Part of the
// listener's insides.
//
// Serving model. Connections are spread over a few event loops, one per
// processor. A loop is an epoll set of non-blocking sockets, watched
// edge-triggered from accept to close. A connection's events go to one
// runner at a time: input that comes while a runner has the connection is
// noted, and the connection queued again once that runner is done with it.
//
// Normally a single runner thread waits on the set, reads requests, runs the
// handler inline and writes the reply. While more events wait, a runner
// keeps its finished replies and sends them together once the waiting
// events are handled, or before it waits itself. Handlers may still block:
// code that waits opens a base::BlockingScope, and when every runner of the
// loop is inside one, a further runner takes the loop over. A monitor does
// the same for a runner that has been on one event for long without saying
// so (a script spinning, a lock held elsewhere). Runners beyond one that is
// not blocked leave the loop once their event is done, so a loop settles
// back to one runner.
//
// A connection is touched only by the runner that took its event, until it
// is released; it is closed and freed by that runner. The open set in
// ListenerState is what shut-down looks at: a socket leaves it before it is
// closed, so a descriptor is never cut after it has been reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/epoll.h>

#include "base/error.h"
#include "http/connection.h"

namespace trel::http {

struct ListenerState;
struct Runner;

// The epoll tag of the loop's wake-up; a connection's tag names its slot.
inline constexpr uint64_t kWakeTag = ~uint64_t{0};

// Edge-triggered: a connection is watched from its accept to its close and
// never armed again; input that comes while a runner has it is noted in
// `again`. Room in the socket is watched too, but matters only while bytes
// wait for it (Connection::wants_room).
inline constexpr uint32_t kConnEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

struct EventLoop {
  int epfd = -1;
  int wake_fd = -1;  // eventfd: runners waiting in epoll look at the queue and the stop flag
  std::mutex mu;
  // Guarded by mu:
  std::deque<Connection*> ready;       // events taken from epoll, not yet handled
  std::vector<Connection*> replies;    // connections whose finished reply waits to be sent
  std::vector<Runner*> runners;
  int threads = 0;               // runners started and not gone
  int max_threads = 1;           // the loop's share of HttpListenerOptions::max_threads
  int blocked = 0;               // of them, blocked or taken off by the monitor
  int sleeping = 0;              // of them, waiting in epoll (a queued connection needs a Wake)
  std::atomic<int> surplus{-1};  // threads - blocked - 1, written under mu, read without on the hot path

  ~EventLoop() {
    if (epfd >= 0) ::close(epfd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The loop's connections have slots. An event's tag names a slot and the
  // generation of the connection in it, so an event that one runner took
  // from epoll just before another runner closed its connection is known
  // and dropped.

  // Gives `c` a slot; the tag its events carry.
  uint64_t AddLocked(Connection* c) {
    if (free_slots_.empty()) {
      free_slots_.push_back(static_cast<uint32_t>(slots_.size()));
      slots_.emplace_back();
    }
    c->slot = free_slots_.back();
    free_slots_.pop_back();
    slots_[c->slot].conn = c;
    return (static_cast<uint64_t>(slots_[c->slot].gen) << 32) | c->slot;
  }

  // Frees the slot of `c`, which is closing.
  void RemoveLocked(const Connection* c) {
    Slot& slot = slots_[c->slot];
    slot.conn = nullptr;
    ++slot.gen;
    free_slots_.push_back(c->slot);
  }

  // The connection an event's tag names; null when it has closed since.
  Connection* FindLocked(uint64_t tag) const {
    const auto index = static_cast<uint32_t>(tag);
    if (index >= slots_.size() || slots_[index].gen != static_cast<uint32_t>(tag >> 32)) return nullptr;
    return slots_[index].conn;
  }

  // Queues `c` for a runner, or notes that it must be handled once more.
  // True when it was queued.
  bool TakeLocked(Connection* c) {
    if (c->taken) {
      c->again = true;
      return false;
    }
    c->taken = true;
    ready.push_back(c);
    return true;
  }

  // A runner is done with `c`, which waits for input. True when it was
  // queued again, for what came meanwhile.
  bool ReleaseLocked(Connection* c) {
    if (c->again) {
      c->again = false;
      ready.push_back(c);
      return true;
    }
    c->taken = false;
    return false;
  }

  void UpdateSurplusLocked() { surplus.store(threads - blocked - 1); }
  void Wake() const {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof(one));
    (void)n;
  }

 private:
  struct Slot {
    Connection* conn = nullptr;
    uint32_t gen = 0;
  };
  std::vector<Slot> slots_;           // guarded by mu
  std::vector<uint32_t> free_slots_;  // guarded by mu
};

// An epoll set with its wake-up descriptor.
base::Result<std::unique_ptr<EventLoop>> MakeLoop();

// Starts a runner on `loop`, whose thread count the caller has raised for
// it (under loop.mu); when no thread can be had the count is given back.
// Called with no lock held. False when no runner started.
bool StartRunner(const std::shared_ptr<ListenerState>& state, EventLoop& loop);

// The connection monitor, run on a thread of the listener until the loops
// stop: takes a runner stuck on one event off the count of its loop, and
// hands connections past their deadline, and closing connections whose
// peer is taking too long, to a runner (Connection::expired).
void Monitor(const std::shared_ptr<ListenerState>& state);

// Closes and frees a connection, which its runner has no more use for.
void CloseConnection(ListenerState& s, EventLoop& loop, Connection* c);

}  // namespace trel::http
