// Writes held back until the end of a batch of work on the same thread.
//
// A thread that serves requests in batches (an event loop that sends the
// replies of several requests together) opens a FlushBatch and flushes it
// before each batch of replies goes out. A writer that can hold a small write
// back (a queue client sending with "more to come") looks at
// FlushBatch::Current(): when a batch is open it holds its write back and
// defers one push with the batch, which runs it at the next Flush. Several
// writes then leave in one transmission, and the peer is woken once. Without
// an open batch every write goes out at once.
//
//   base::FlushBatch batch;    // the serving thread, for as long as it serves
//   handler();                 // the writer: send(..., MSG_MORE); batch->Defer(key, push)
//   batch.Flush();             // the pushes run; then the replies are sent
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace trel::base {

class FlushBatch {
 public:
  // Becomes the calling thread's batch until it is destroyed.
  FlushBatch();
  // Flushes, and restores the batch that was current before.
  ~FlushBatch();
  FlushBatch(const FlushBatch&) = delete;
  FlushBatch& operator=(const FlushBatch&) = delete;

  // The calling thread's open batch, or null.
  static FlushBatch* Current();

  // Runs `push` at the next Flush. A push already deferred under the same
  // key since the last Flush stands, and this one is dropped. The push runs
  // on this thread and must not throw.
  void Defer(const void* key, std::function<void()> push);
  // Whether a push stands under `key` until the next Flush: a writer that
  // asks first does not build a push it would have dropped.
  bool Holds(const void* key) const;

  // Whether a push waits for the next Flush.
  bool pending() const { return !pending_.empty(); }

  // Runs the deferred pushes, in the order they came, and forgets them.
  void Flush();

 private:
  std::vector<std::pair<const void*, std::function<void()>>> pending_;
  std::vector<std::pair<const void*, std::function<void()>>> running_;
  FlushBatch* previous_;
};

}  // namespace trel::base
