// The program entry of trelmovan-ingestor: the start-up steps, in order.
//
//   int main(int argc, char** argv) { trel::cmd::Run(argc, argv); }
//
// Run is called once, on the main thread, before any other thread exists.
// Run never returns: start-up failures end the process (configuration:
// status 1, or 2 for the command line; the later steps: status 1 after an
// error log; the application object's checks: status 2), and a stop signal
// ends it with status 0.
#pragma once

#include <string_view>

#include "base/error.h"

namespace trel::cmd {

// The version text fixed when the program is built.
std::string_view Version();

// CONFIG_PORT's value as a port: trimmed of white space, a decimal integer
// up to 65535 (values below 1 mean "not given"). Errors read
// `strconv.Atoi: parsing "<text>": invalid syntax` or "... value out of range".
base::Result<int> ParsePort(std::string_view text);

// Loads the configuration, determines the port, makes the etcd and platform
// API clients, the application object and the HTTP driver, and runs them
// until SIGTERM or SIGINT. Does not return: the process ends with status 0
// after a stop signal, 1 after a start-up failure (logged).
[[noreturn]] void Run(int argc, char** argv);

}  // namespace trel::cmd
