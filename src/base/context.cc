/*
 * Builds contexts as chains of immutable nodes, each pointing to its parent. Values are found by
 * walking up that chain, while the deadline and cancel state are settled when a node is made, so
 * Deadline and Err look at one node only. Cancel states form a tree of their own: WithCancel hangs
 * a new state under the parent's, and Cancel passes down that tree and wakes sleepers.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace trel::base {

struct Context::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<CancelState>> children;

  void Cancel() {
    // The children are taken out under the lock and cancelled after it is released, so a parent's
    // lock is not held while a child's is taken. A repeated call returns early.
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel();
    }
  }

  bool IsCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

struct Context::Node {
  // Keeps the ancestors alive, and with them the cancel states in between, which their own parents
  // hold only weakly.
  std::shared_ptr<const Node> parent;
  const ContextKey* key = nullptr;
  std::any value;
  // Effective settings of this context (already combined with the parent's).
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelState> cancel;
};

Context::Context() : node_(std::make_shared<Node>()) {}

Context Context::WithAny(const ContextKey& key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->key = &key;
  node->value = std::move(value);
  node->deadline = node_->deadline;
  node->cancel = node_->cancel;
  return Context(std::move(node));
}

const std::any* Context::Find(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>();
  if (node_->cancel) {
    std::unique_lock lock(node_->cancel->mu);
    if (node_->cancel->cancelled) {
      // The parent's Cancel has already taken its list of children and will not do so again, so
      // the child must start out cancelled.
      state->cancelled = true;
    } else {
      auto& kids = node_->cancel->children;
      // Drop children that are gone, so long-lived parents do not grow.
      std::erase_if(kids, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
      kids.push_back(state);
    }
  }
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = node_->deadline;
  node->cancel = state;
  return {Context(std::move(node)), [state] { state->Cancel(); }};
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = node_->deadline && *node_->deadline < deadline ? *node_->deadline : deadline;
  node->cancel = node_->cancel;
  return Context(std::move(node));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithoutCancel() const {
  // The deadline and cancel state stay empty; the parent link remains so that Find still reaches
  // the values.
  auto node = std::make_shared<Node>();
  node->parent = node_;
  return Context(std::move(node));
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Done() const { return !Err().ok(); }

Status Context::Err() const {
  if (node_->cancel && node_->cancel->IsCancelled()) return Error("context canceled");
  if (node_->deadline && Clock::now() >= *node_->deadline) return Error("context deadline exceeded");
  return Ok();
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // With 4 s left, a sleep of 10 s ends after 4 s and returns true; with 20 s left it lasts 10 s
  // and returns false unless cancelled.
  bool deadline_first = node_->deadline && *node_->deadline <= until;
  if (deadline_first) until = *node_->deadline;
  if (!node_->cancel) {
    std::this_thread::sleep_until(until);
    return deadline_first;
  }
  std::unique_lock lock(node_->cancel->mu);
  if (node_->cancel->cv.wait_until(lock, until, [&] { return node_->cancel->cancelled; })) return true;
  return deadline_first;
}

}  // namespace trel::base
