/*
 * Links the watches open on a thread into a list, from g_innermost outwards through outer_. The
 * destructor restores outer_, so watches must close on their own thread, in reverse order of
 * opening.
 */
#include "sdk/driver/publish_watch.h"

#include <memory>

namespace trel::sdk::driver {
namespace {

thread_local PublishWatch* g_innermost = nullptr;

}  // namespace

base::Error MarkPublishFailure(const base::Error& err) {
  return base::Error(err.message(), err).WithDetail(std::make_shared<const PublishFailure>());
}

bool IsPublishFailure(const base::Error& err) { return err.As<PublishFailure>() != nullptr; }

PublishWatch::PublishWatch() : outer_(g_innermost) { g_innermost = this; }

PublishWatch::~PublishWatch() { g_innermost = outer_; }

void PublishWatch::Failed(const base::Error& err) {
  for (PublishWatch* w = g_innermost; w != nullptr; w = w->outer_) {
    // The count is 0 before the first failure only, so later ones leave first_ unchanged.
    if (w->failed_++ == 0) w->first_ = err;
  }
}

}  // namespace trel::sdk::driver
