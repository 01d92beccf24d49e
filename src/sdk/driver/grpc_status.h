// Names of gRPC status codes as the platform's services print them
// ("Unavailable", "DeadlineExceeded", ...), for "rpc error: code = %s" texts.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

namespace trel::sdk::driver {

std::string GrpcCodeName(grpc::StatusCode code);

}  // namespace trel::sdk::driver
