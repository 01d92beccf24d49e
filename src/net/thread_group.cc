#include "net/thread_group.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace trel::net {

// Shared by the group and its threads, so that a thread that drops the
// group's last owner (as its task ends) can still park and leave.
struct ThreadGroup::State {
  struct Idle {
    std::function<void()> task;
    std::condition_variable cv;
  };

  std::chrono::nanoseconds spare_life;
  mutable std::mutex mu;
  // Guarded by mu:
  std::vector<Idle*> idle;                                   // threads waiting for a task
  std::vector<std::pair<std::thread::id, std::thread>> all;  // handles not yet joined
  std::vector<std::thread::id> ended;                        // threads that left, to be joined
  std::size_t alive = 0;
  bool joining = false;

  // Takes the handles of threads that have left; joined outside mu.
  std::vector<std::thread> TakeEndedLocked() {
    std::vector<std::thread> out;
    for (std::thread::id id : ended) {
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == id; });
      if (it == all.end()) continue;  // taken by Join already
      out.push_back(std::move(it->second));
      all.erase(it);
    }
    ended.clear();
    return out;
  }

  static void Work(const std::shared_ptr<State>& state, std::function<void()> task) {
    Idle me;
    std::unique_lock lock(state->mu, std::defer_lock);
    for (;;) {
      task();
      // The task's captures go here: they may hold the group's last owner.
      task = nullptr;
      lock.lock();
      if (state->joining) break;
      state->idle.push_back(&me);
      const bool got = me.cv.wait_for(lock, state->spare_life, [&] { return me.task != nullptr || state->joining; });
      // Run takes a thread off the idle list as it hands it a task.
      if (auto it = std::find(state->idle.begin(), state->idle.end(), &me); it != state->idle.end()) {
        state->idle.erase(it);
      }
      if (!got || me.task == nullptr) break;
      task = std::move(me.task);
      me.task = nullptr;
      lock.unlock();
    }
    // Still under mu: the thread is counted gone and its handle is joined
    // by whoever comes next.
    --state->alive;
    state->ended.push_back(std::this_thread::get_id());
  }
};

namespace {
void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the caller itself: it ends right after, running nothing of the group
    } else {
      t.join();
    }
  }
}
}  // namespace

ThreadGroup::ThreadGroup(std::chrono::nanoseconds spare_life) : state_(std::make_shared<State>()) {
  state_->spare_life = spare_life;
}

ThreadGroup::~ThreadGroup() { Join(); }

bool ThreadGroup::Run(std::function<void()> task) {
  std::vector<std::thread> ended;
  bool started = false;
  {
    std::lock_guard lock(state_->mu);
    ended = state_->TakeEndedLocked();
    if (state_->joining) {
      // refused
    } else if (!state_->idle.empty()) {
      State::Idle* idle = state_->idle.back();
      state_->idle.pop_back();
      idle->task = std::move(task);
      idle->cv.notify_one();
      started = true;
    } else {
      try {
        std::thread t([state = state_, task = std::move(task)]() mutable { State::Work(state, std::move(task)); });
        state_->all.emplace_back(t.get_id(), std::move(t));
        ++state_->alive;
        started = true;
      } catch (const std::system_error&) {
        started = false;
      }
    }
  }
  JoinAll(ended);
  return started;
}

void ThreadGroup::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->joining = true;
    for (State::Idle* idle : state_->idle) idle->cv.notify_one();
    state_->ended.clear();
    for (auto& [id, t] : state_->all) threads.push_back(std::move(t));
    state_->all.clear();
  }
  JoinAll(threads);
}

std::size_t ThreadGroup::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

bool ThreadGroup::InGroup() const {
  std::lock_guard lock(state_->mu);
  const auto self = std::this_thread::get_id();
  return std::any_of(state_->all.begin(), state_->all.end(), [&](const auto& e) { return e.first == self; });
}

}  // namespace trel::net
