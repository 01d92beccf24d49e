#include "http/event_loop.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "base/blocking.h"
#include "base/flush.h"
#include "base/format.h"
#include "http/listener_state.h"
#include "logger/logger.h"

namespace trel::http {

namespace {

constexpr auto kMonitorTick = std::chrono::milliseconds(50);
// A runner sends the replies it has made once this many wait.
constexpr std::size_t kReplyBatch = 16;

// How many received bytes wait in the socket to be read; 0 on error.
int UnreadBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Lets `c` wait for input again, or closes it: the last step of a runner
// with it, as after that another runner may have it.
void Settle(ListenerState& s, EventLoop& loop, Connection* c, Next next) {
  if (next != Next::kWait) {
    CloseConnection(s, loop, c);
    return;
  }
  std::lock_guard lock(loop.mu);
  loop.ReleaseLocked(c);
}

// Handles one event of `c`. True when the connection now waits for its
// reply to be sent with the loop's batch (see SendReplies); otherwise it
// has been released or closed.
bool HandleEvent(ListenerState& s, EventLoop& loop, Connection* c) {
  Next next;
  if (c->linger_until.load() != 0) {
    next = Linger(s, *c);
  } else {
    c->in_service.store(true);
    try {
      next = ServeConnection(s, *c);
    } catch (const std::exception& e) {
      // Out of memory for a huge body and the like: only this connection ends.
      logger::Default().Errorf("http: connection %s ended: %s", c->remote, e.what());
      next = Next::kClose;
    }
    c->in_service.store(false);
    // Its handler finishes the reply later and queues it again then.
    if (next == Next::kDeferred) return false;
    if (next == Next::kLinger) next = Linger(s, *c);
  }
  if (next == Next::kRest) {
    if (c->writer.pending()) return true;
    next = Rest(s, *c);
  }
  Settle(s, loop, c, next);
  return false;
}

// Sends the replies of `batch` back to back, then lets each connection wait
// for its next request, or for room for the rest of its reply. Replies that
// go out together wake the peers' threads far less often than replies
// spread between the handlers' work; on a loaded machine each of those
// wake-ups costs more than the reply. A peer slow to read holds up nobody:
// what its socket does not take waits with its connection.
void SendReplies(ListenerState& s, EventLoop& loop, std::vector<Connection*>& batch) {
  for (Connection*& c : batch) {
    Next next = SendReply(s, *c);
    if (next == Next::kRest) next = Rest(s, *c);
    if (next != Next::kWait) {
      CloseConnection(s, loop, c);
      c = nullptr;
    }
  }
  {
    std::lock_guard lock(loop.mu);
    for (Connection* c : batch) {
      if (c != nullptr) loop.ReleaseLocked(c);
    }
  }
  batch.clear();
}

}  // namespace

// One thread serving a loop; see the serving model in event_loop.h.
struct Runner final : base::BlockingObserver {
  enum class State { kActive, kBlocked, kDetached };

  Runner(std::shared_ptr<ListenerState> shared, EventLoop& loop) : shared(std::move(shared)), loop(loop) {}

  // Takes the loop's next event, waiting for one; null when this runner
  // should leave. `replying` (may be null) joins the replies to send. They
  // go out when no event is left to handle, or when the batch is full.
  Connection* Next(Connection* replying) {
    std::array<epoll_event, 64> events;
    for (;;) {
      std::unique_lock lock(loop.mu);
      if (replying != nullptr) loop.replies.push_back(replying);
      replying = nullptr;
      if (!loop.ready.empty() && loop.replies.size() < kReplyBatch) {
        Connection* c = loop.ready.front();
        loop.ready.pop_front();
        return c;
      }
      if (!loop.replies.empty()) {
        SendLoopReplies(lock);
        continue;
      }
      if (shared->loops_stopped.load() || RetireLocked()) return nullptr;
      // Held-back writes leave before the runner sleeps: with replies
      // deferred, no batch of replies may come to send them.
      if (batch_ != nullptr && batch_->pending()) {
        lock.unlock();
        batch_->Flush();
        continue;
      }
      ++loop.sleeping;
      lock.unlock();
      int n = ::epoll_wait(loop.epfd, events.data(), static_cast<int>(events.size()), -1);
      const int err = errno;
      lock.lock();
      --loop.sleeping;
      if (n < 0) {
        lock.unlock();
        if (err == EINTR) continue;
        logger::Default().Errorf("http: event wait failed: %s", std::error_code(err, std::system_category()).message());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
        if (tag == kWakeTag) {
          if (!shared->loops_stopped.load()) {
            uint64_t count;
            ssize_t r = ::read(loop.wake_fd, &count, sizeof(count));
            (void)r;
          }
          continue;
        }
        Connection* c = loop.FindLocked(tag);
        if (c == nullptr) continue;
        const uint32_t what = events[static_cast<std::size_t>(i)].events;
        // Room in a socket nobody waits to write to (as at the accept).
        if ((what & ~uint32_t{EPOLLOUT}) == 0 && !c->wants_room.load()) continue;
        if ((what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c->hangup.store(true, std::memory_order_relaxed);
        loop.TakeLocked(c);
      }
    }
  }

  void Serve() {
    {
      std::lock_guard lock(loop.mu);
      loop.runners.push_back(this);
    }
    // Writes the handlers hold back (publications) leave before each batch
    // of replies, and before a handler waits.
    base::FlushBatch batch;
    batch_ = &batch;
    base::BlockingObserver* previous = base::SetBlockingObserver(this);
    Connection* replying = nullptr;
    while (Connection* c = Next(replying)) {
      busy_since.store(NowNs());
      replying = HandleEvent(*shared, loop, c) ? c : nullptr;
      busy_since.store(0);
      if (state.load() == State::kDetached) {
        std::lock_guard lock(loop.mu);
        if (state.load() == State::kDetached) {
          state.store(State::kActive);
          --loop.blocked;
          loop.UpdateSurplusLocked();
        }
      }
      if (loop.surplus.load() > 0) {
        std::unique_lock lock(loop.mu);
        if (RetireLocked()) {
          // The replies still waiting leave with this runner: the one that
          // stays may be asleep.
          if (replying != nullptr) loop.replies.push_back(replying);
          SendLoopReplies(lock);
          lock.lock();
          if (!loop.ready.empty()) loop.Wake();  // input that came meanwhile
          break;
        }
      }
    }
    base::SetBlockingObserver(previous);
    batch.Flush();
    batch_ = nullptr;
    std::lock_guard lock(loop.mu);
    loop.runners.erase(std::find(loop.runners.begin(), loop.runners.end(), this));
  }

  // Leaves the loop when another runner that is not blocked stays and no
  // event is queued (the others may be asleep in epoll).
  bool RetireLocked() {
    if (loop.threads - loop.blocked <= 1 || state.load() != State::kActive || !loop.ready.empty()) return false;
    --loop.threads;
    loop.UpdateSurplusLocked();
    return true;
  }

  // Counts this runner as blocked. True when another runner is to take
  // the loop over (none is left that is not blocked): the caller starts it
  // once it has let go of loop.mu. Called with loop.mu held.
  bool CountBlockedLocked(State to) {
    if (state.load() == State::kActive) ++loop.blocked;
    state.store(to);
    return NeedRunnerLocked(*shared, loop);
  }

  // Whether a loop whose runners are all blocked gets another one; if so
  // its count is raised for it. At its share of threads the loop waits for
  // one of them instead.
  static bool NeedRunnerLocked(const ListenerState& s, EventLoop& loop) {
    bool start = false;
    if (loop.threads - loop.blocked < 1 && loop.threads < loop.max_threads && !s.loops_stopped.load()) {
      ++loop.threads;
      start = true;
    } else if (!loop.ready.empty() || !loop.replies.empty()) {
      loop.Wake();  // a runner waiting in epoll takes the queued events and replies
    }
    loop.UpdateSurplusLocked();
    return start;
  }

  void Blocking() override {
    if (batch_ != nullptr) batch_->Flush();
    std::unique_lock lock(loop.mu);
    if (CountBlockedLocked(State::kBlocked)) {
      lock.unlock();
      StartRunner(shared, loop);
      lock.lock();
    }
    // Replies made ready before this wait go out first (unless this runner
    // is sending a batch already).
    if (!loop.replies.empty() && sending_.empty()) SendLoopReplies(lock);
  }

  // Sends the replies waiting in the loop; `lock` holds loop.mu and is
  // released.
  void SendLoopReplies(std::unique_lock<std::mutex>& lock) {
    sending_.swap(loop.replies);
    lock.unlock();
    if (batch_ != nullptr) batch_->Flush();
    SendReplies(*shared, loop, sending_);
  }

  void Unblocked() override {
    std::lock_guard lock(loop.mu);
    if (state.load() != State::kActive) {
      state.store(State::kActive);
      --loop.blocked;
      loop.UpdateSurplusLocked();
    }
  }

  std::shared_ptr<ListenerState> shared;
  EventLoop& loop;
  std::vector<Connection*> sending_;               // replies being sent by this runner
  base::FlushBatch* batch_ = nullptr;              // while Serve runs
  std::atomic<State> state{State::kActive};  // written under loop.mu
  std::atomic<SteadyNs> busy_since{0};      // when the current event began; 0 between events
};

void CloseConnection(ListenerState& s, EventLoop& loop, Connection* c) {
  {
    std::lock_guard lock(loop.mu);
    loop.RemoveLocked(c);
  }
  (void)s.budget.Hold(c->charged, 0);
  s.counts.Closed();
  {
    std::lock_guard lock(s.mu);
    s.conns.erase(c);
    if (c->linger_until.load() != 0) --s.lingering;
    s.MaybeStopLoopsLocked();
    s.cv.notify_all();
  }
  ::close(c->fd);
  delete c;
}

bool StartRunner(const std::shared_ptr<ListenerState>& state, EventLoop& loop) {
  // The count was raised by the caller; a thread that cannot start gives
  // it back, and the loop goes on with the runners it has.
  EventLoop* lp = &loop;
  const bool started = state->threads.Run([state, lp] {
    Runner r(state, *lp);
    r.Serve();
  });
  if (!started) {
    {
      std::lock_guard lock(loop.mu);
      --loop.threads;
      loop.UpdateSurplusLocked();
    }
    if (!state->loops_stopped.load()) logger::Default().Errorf("http: no thread for another event loop runner");
  }
  return started;
}

namespace {

// Hands `c`, which is open (under s.mu), to a runner of its loop to look at
// its deadlines.
void HandOverExpired(Connection* c) {
  c->expired.store(true);
  EventLoop& loop = *c->loop;
  bool queued;
  {
    std::lock_guard lock(loop.mu);
    queued = loop.TakeLocked(c);
  }
  if (queued) loop.Wake();
}

}  // namespace

// Takes a runner stuck on one event off the count of its loop, and hands
// connections past their deadline, and closing connections whose peer is
// taking too long, to a runner. A connection whose runner is busy with it
// (or that waits for one) is looked at once that runner is done.
void Monitor(const std::shared_ptr<ListenerState>& shared) {
  const SteadyNs stuck_after = ToNs(shared->opts.blocking_threshold);
  while (!shared->loops_stopped.load()) {
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait_for(lock, kMonitorTick, [&] { return shared->loops_stopped.load(); });
      if (shared->loops_stopped.load()) return;
      // Without time-outs the open set is looked through only while some
      // connections linger (they are few).
      const bool timed = shared->timeouts.any();
      if (timed || shared->lingering.load() > 0) {
        const SteadyNs now = NowNs();
        const SteadyNs clock_now = timed ? shared->timeouts.Now() : 0;
        for (Connection* c : shared->conns) {
          const SteadyNs until = c->linger_until.load();
          if (until != 0) {
            if (now >= until) HandOverExpired(c);
            continue;
          }
          SteadyNs deadline = c->deadline.load();
          if (deadline == 0 || clock_now < deadline) continue;
          if (c->deadline_reads.load() && (c->in_service.load() || UnreadBytes(c->fd) > 0)) continue;
          // Once: the runner sets it again if the peer has moved on since.
          if (c->deadline.compare_exchange_strong(deadline, 0)) HandOverExpired(c);
        }
      }
    }
    const SteadyNs now = NowNs();
    for (const auto& loop : shared->loops) {
      int starts = 0;
      {
        std::lock_guard lock(loop->mu);
        for (Runner* r : loop->runners) {
          SteadyNs since = r->busy_since.load();
          if (r->state.load() == Runner::State::kActive && since != 0 && stuck_after > 0 &&
              now - since >= stuck_after) {
            starts += r->CountBlockedLocked(Runner::State::kDetached) ? 1 : 0;
          }
        }
      }
      for (; starts > 0; --starts) StartRunner(shared, *loop);
    }
  }
}

base::Result<std::unique_ptr<EventLoop>> MakeLoop() {
  auto loop = std::make_unique<EventLoop>();
  loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd < 0) return base::Errorf("epoll: %s", std::error_code(errno, std::system_category()).message());
  loop->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->wake_fd < 0) {
    return base::Errorf("eventfd: %s", std::error_code(errno, std::system_category()).message());
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0) {
    return base::Errorf("epoll: %s", std::error_code(errno, std::system_category()).message());
  }
  return loop;
}

}  // namespace trel::http
