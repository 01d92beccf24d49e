// trelmovan-script serve --instance inst.json --port 8080 [--quiet] [--drop-points]
//                        [--mqtt HOST:PORT | --kafka HOST:PORT,... | --rabbit HOST:PORT [--exchange NAME]]
//                        [--config DIR] [--metrics HOST:PORT]
//
// Starts the driver's HTTP server for the driver-instance document in
// inst.json and prints every point handed to WritePoints as one JSON line on
// standard output. With --mqtt the points are published on that MQTT broker
// instead, with --kafka on those Kafka brokers, with --rabbit on that
// RabbitMQ broker's exchange NAME ("trelmovan" by default; user and password
// from RABBIT_USER and RABBIT_PASSWORD), exactly as the driver publishes
// them. --quiet prints nothing (points are still converted, counted and
// published); --drop-points drops every point unconverted, for load tests of
// the HTTP path. Logs go to standard error. Runs until SIGINT or SIGTERM,
// then writes how many points were written and how many failed.
// The server's limits ("server.scriptTimeout", "server.maxBodyBytes", ...)
// are read as the driver reads them: from the environment and, with
// --config, the configuration file in DIR; defaults otherwise. --metrics
// serves the operators' endpoints (/metrics, /healthz, /readyz) there.
#pragma once

#include "cmd/script/invocation.h"

namespace trel::cmd::script {

// The subcommand from its command line; returns the process status (2 for
// bad flags, checked before anything starts).
int RunServe(const Invocation& inv);

}  // namespace trel::cmd::script
