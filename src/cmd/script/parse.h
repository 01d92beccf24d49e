// trelmovan-script parse --instance inst.json --table t1 --request req.http [--config DIR]
//
// Sends the raw HTTP request in req.http (as it would arrive on the wire;
// bare "\n" line ends in the head are accepted and a missing Content-Length
// is added) through table t1's route and parse script, then prints the reply
// as received, a blank line, "points: N" and the points, one JSON line each.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "cmd/script/invocation.h"
#include "internal/service/server_settings.h"

namespace trel::cmd::script {

// The subcommand on texts: starts the driver with only table `table` of
// `instance` on a loopback port, sends `raw_request`, and writes the reply
// and the points to `out`. Errors: the document does not decode, the table
// is not in it or fails to register, the exchange fails.
base::Status ParseOne(const std::string& instance, const std::string& table, std::string raw_request,
                      std::ostream& out, const internal::service::ServerSettings& settings = {});

// The subcommand from its command line; returns the process status.
int RunParse(const Invocation& inv);

}  // namespace trel::cmd::script
