#include "apiclient/grpc_error.h"

#include "base/format.h"

namespace trel::apiclient {

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return base::Sprintf("Code(%d)", static_cast<int>(code));
  }
}

std::string StatusText(const grpc::Status& status) {
  if (status.ok()) return "";
  return base::Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()), status.error_message());
}

base::Error StatusError(const grpc::Status& status) { return base::Error(StatusText(status)); }

std::optional<std::chrono::system_clock::time_point> CallDeadline(const base::Context& ctx,
                                                                  std::chrono::nanoseconds limit) {
  std::optional<std::chrono::system_clock::time_point> out;
  if (auto d = ctx.Deadline()) {
    // Steady-clock deadline to the wall clock gRPC takes.
    auto left = *d - base::Clock::now();
    out = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  }
  if (limit.count() > 0) {
    auto by_limit =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(limit);
    if (!out || by_limit < *out) out = by_limit;
  }
  return out;
}

}  // namespace trel::apiclient
