#include "sdk/driver/publish_watch.h"

namespace trel::sdk::driver {
namespace {

thread_local PublishWatch* g_innermost = nullptr;

}  // namespace

PublishWatch::PublishWatch() : outer_(g_innermost) { g_innermost = this; }

PublishWatch::~PublishWatch() { g_innermost = outer_; }

void PublishWatch::Failed(const base::Error& err) {
  for (PublishWatch* w = g_innermost; w != nullptr; w = w->outer_) {
    if (w->failed_++ == 0) w->first_ = err;
  }
}

}  // namespace trel::sdk::driver
