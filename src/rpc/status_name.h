// gRPC statuses in the words the platform's services print them:
// "rpc error: code = Unavailable desc = connection refused". Shared by the
// driver framework's manager link and the platform API client.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace trel::rpc {

// "Unavailable", "DeadlineExceeded", ... for a status code; "Code(n)" for
// one gRPC does not name.
std::string CodeName(grpc::StatusCode code);

// "rpc error: code = <name> desc = <desc>".
std::string ErrorText(grpc::StatusCode code, std::string_view desc);

}  // namespace trel::rpc
