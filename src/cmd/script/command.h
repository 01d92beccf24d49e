// trelmovan-script command --instance inst.json --table t1 --device d1 --command cmd.json [--serial SN]
//
// Runs the platform command in cmd.json (its JSON bytes: name, showName,
// ops, params) for device d1 (the platform's device id) of table t1 as the
// driver would: the table's command script, the real outbound request, the
// callback. Prints the request as sent, the response, what the callback
// returned and the run log the platform would get ("--serial SN" sets the
// serial number, "workbench" by default). Exits 1 when the command fails.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "cmd/script/invocation.h"

namespace trel::cmd::script {

// The subcommand on texts: starts the driver with only table `table` of
// `instance` (serving on a loopback port), runs `command` (the command's
// JSON bytes) for device `device` with serial number `serial_no`, and
// writes what happened to `out`. The status is the command's error, after
// the report; other errors as for ParseOne.
base::Status CommandOne(const std::string& instance, const std::string& table, const std::string& device,
                        const std::string& serial_no, std::string command, std::ostream& out);

// The subcommand from its command line; returns the process status.
int RunCommand(const Invocation& inv);

}  // namespace trel::cmd::script
