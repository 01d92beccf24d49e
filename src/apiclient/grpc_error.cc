/*
 * Turns failed gRPC statuses into the project's error values and works out the wall-clock deadline
 * a call should carry.
 */
#include "apiclient/grpc_error.h"

#include "rpc/status_name.h"

namespace trel::apiclient {

std::string StatusText(const grpc::Status& status) {
  if (status.ok()) return "";
  return rpc::ErrorText(status.error_code(), status.error_message());
}

base::Error StatusError(const grpc::Status& status) { return base::Error(StatusText(status)); }

std::optional<std::chrono::system_clock::time_point> CallDeadline(const base::Context& ctx,
                                                                  std::chrono::nanoseconds limit) {
  std::optional<std::chrono::system_clock::time_point> out;
  if (auto d = ctx.Deadline()) {
    // Steady-clock deadline to the wall clock gRPC takes.
    auto left = *d - base::Clock::now();
    // Only the remaining time crosses over, since the two clocks have different epochs; a deadline
    // already past yields a time in the past.
    out = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  }
  if (limit.count() > 0) {
    auto by_limit =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(limit);
    // With 30 s left in the context and a limit of 10 s, the call gets 10 s.
    if (!out || by_limit < *out) out = by_limit;
  }
  return out;
}

}  // namespace trel::apiclient
