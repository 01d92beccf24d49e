// Which publications of one piece of work did not reach the broker.
//
// Everything a request produces for the platform (its points, the warnings
// and log messages its script writes) is published on the request's own
// thread. A PublishWatch opened on that thread sees every failure among
// them, so the request can tell its device that what it sent was not
// accepted:
//
//   sdk::driver::PublishWatch watch;
//   ... run the script, write the points ...
//   if (watch.failed() > 0) reply 503 naming watch.first_failure()
//
// Watches nest: a failure counts in every watch open on the thread.
// Publishers report with PublishWatch::Failed; on a thread without a watch
// that costs a thread-local read.
#pragma once

#include <cstddef>
#include <optional>

#include "base/error.h"

namespace trel::sdk::driver {

// Marks an error as the queue's failure to publish, where a caller must
// tell it from a refusal before publishing (WritePointsAsync reports both).
struct PublishFailure : base::ErrorDetail {};
// `err` marked so; its text and causes are kept.
base::Error MarkPublishFailure(const base::Error& err);
bool IsPublishFailure(const base::Error& err);

class PublishWatch {
 public:
  PublishWatch();
  ~PublishWatch();
  PublishWatch(const PublishWatch&) = delete;
  PublishWatch& operator=(const PublishWatch&) = delete;

  // Publications that failed on this thread since the watch opened.
  size_t failed() const { return failed_; }
  // The first of them.
  const std::optional<base::Error>& first_failure() const { return first_; }

  // Reports a failed publication to the watches open on this thread.
  static void Failed(const base::Error& err);

 private:
  PublishWatch* const outer_;
  size_t failed_ = 0;
  std::optional<base::Error> first_;
};

}  // namespace trel::sdk::driver
