// gRPC statuses as error values, in the form the platform's services print
// them: "rpc error: code = Unavailable desc = connection refused".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"

namespace trel::apiclient {

// The text of a failed status (an OK status gives "").
std::string StatusText(const grpc::Status& status);
base::Error StatusError(const grpc::Status& status);

// The deadline of a call: the context's, or now + `limit` when that is
// earlier (a zero limit adds none).
std::optional<std::chrono::system_clock::time_point> CallDeadline(const base::Context& ctx,
                                                                  std::chrono::nanoseconds limit);

}  // namespace trel::apiclient
