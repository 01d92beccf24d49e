// trelmovan-script: a workbench for parse scripts, without the platform.
//
//   trelmovan-script serve --instance inst.json --port 8080 [--quiet]
//                          [--mqtt HOST:PORT | --kafka HOST:PORT,... | --rabbit HOST:PORT [--exchange NAME]]
//                          [--config DIR]
//       Starts the driver's HTTP server for the driver-instance document in
//       inst.json and prints every point handed to WritePoints as one JSON
//       line on standard output (none with --quiet). With --mqtt the points
//       are published on that MQTT broker instead, with --kafka on those
//       Kafka brokers, with --rabbit on that RabbitMQ broker's exchange NAME
//       ("trelmovan" by default; user and password from RABBIT_USER and
//       RABBIT_PASSWORD), exactly as the driver publishes them. Logs go to
//       standard error. Runs until SIGINT or SIGTERM, then writes how many
//       points were written and how many failed.
//       The server's limits ("server.scriptTimeout", "server.maxBodyBytes",
//       ...) are read as the driver reads them: from the environment and,
//       with --config, the configuration file in DIR; defaults otherwise.
//   trelmovan-script parse --instance inst.json --table t1 --request req.http [--config DIR]
//       Sends the raw HTTP request in req.http (as it would arrive on the
//       wire; bare "\n" line ends in the head are accepted and a missing
//       Content-Length is added) through table t1's route and parse script,
//       then prints the reply as received, a blank line, "points: N" and
//       the points, one JSON line each.
//   trelmovan-script command --instance inst.json --table t1 --device d1 --command cmd.json
//       Runs the platform command in cmd.json (its JSON bytes: name,
//       showName, ops, params) for device d1 (the platform's device id) of
//       table t1 as the driver would: the table's command script, the real
//       outbound request, the callback. Prints the request as sent, the
//       response, what the callback returned and the run log the platform
//       would get ("--serial SN" sets the serial number, "workbench" by
//       default). Exits 1 when the command fails.
//   trelmovan-script default-script parse|command
//       Prints the default parse or command script offered to new tables.
//
// serve, parse and command use PrintingApp in place of the platform's application object.
#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "internal/service/server_settings.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/reporter.h"

namespace trel::cmd::script {

// Prints points as JSON lines on `out` (unless quiet); every other
// operation logs what it was asked and succeeds. Thread-safe.
// The message queue of the workbench: prints every message that point
// writing would publish instead of sending it.
class PrintingQueue final : public sdk::conn::mq::MQ {
 public:
  using Sink = std::function<void(const std::vector<std::string>& topic, std::string_view payload)>;
  explicit PrintingQueue(Sink sink) : sink_(std::move(sink)) {}
  void Callback(std::shared_ptr<sdk::conn::mq::Callback>) override {}
  base::Status Consume(const base::Context&, const std::vector<std::string>&, int, sdk::conn::mq::Handler) override {
    return base::Ok();
  }
  base::Status Publish(const base::Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    sink_(topic, payload);
    return base::Ok();
  }
  base::Status UnSubscription(const base::Context&, const std::vector<std::string>&) override { return base::Ok(); }
  bool Connected() const override { return true; }

 private:
  Sink sink_;
};

// Points go through the real point writer (checks, conversion, value cache)
// and are printed as one JSON line each: {"topic":"data/...","payload":{...}},
// or published on `broker` when one is given. With `quiet` they are dropped
// unconverted (for load tests of the HTTP path).
class PrintingApp final : public sdk::driver::App {
 public:
  // `publish_timeout` bounds each publication on `broker` (0: none).
  PrintingApp(std::ostream& out, bool quiet, sdk::conn::mq::MQ* broker = nullptr,
              std::chrono::nanoseconds publish_timeout = {});

  base::Status FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                          base::Value* dst) override;
  std::string GetProjectId() const override { return "workbench"; }
  void LogDebug(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogError(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogInfo(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogWarn(const std::string& table, const std::string& id, const base::Value& message) override;
  base::Status RunLog(const base::Context& ctx, const sdk::driver::Log& log) override;
  void Start(sdk::driver::Driver&) override {}
  base::Status UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                               const base::Value::Map& fields) override;
  base::Status WriteEvent(const base::Context& ctx, const sdk::driver::Event& event) override;
  base::Status WritePoints(const base::Context& ctx, const sdk::driver::Point& point) override;
  void WritePointsAsync(const base::Context& ctx, const sdk::driver::Point& point,
                        std::function<void(base::Status)> done) override;
  base::Status WriteWarning(const base::Context& ctx, const sdk::driver::Warn& warn) override;
  base::Status WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                    const sdk::driver::WarnRecovery& recovery) override;

  // Points printed or published, and points whose writing failed.
  int points() const;
  int failed() const;
  // The last run log handed to RunLog.
  std::optional<sdk::driver::Log> last_run_log() const;

 private:
  void Print(const std::vector<std::string>& topic, std::string_view payload);

  std::ostream& out_;
  const bool quiet_;
  mutable std::mutex mu_;
  int points_ = 0;  // guarded by mu_
  int failed_ = 0;  // guarded by mu_
  std::optional<sdk::driver::Log> last_run_log_;  // guarded by mu_
  const bool published_;
  PrintingQueue queue_;
  sdk::driver::DataReporter reporter_;
};

// The parse subcommand on texts: starts the driver with only table `table`
// of `instance` on a loopback port, sends `raw_request`, and writes the
// reply and the points to `out`. Errors: the document does not decode, the
// table is not in it or fails to register, the exchange fails.
base::Status ParseOne(const std::string& instance, const std::string& table, std::string raw_request,
                      std::ostream& out, const internal::service::ServerSettings& settings = {});

// The command subcommand on texts: starts the driver with only table
// `table` of `instance` (serving on a loopback port), runs `command` (the
// command's JSON bytes) for device `device` with serial number `serial_no`,
// and writes what happened to `out`. The status is the command's error,
// after the report; other errors as for ParseOne.
base::Status CommandOne(const std::string& instance, const std::string& table, const std::string& device,
                        const std::string& serial_no, std::string command, std::ostream& out);

// The program: parses the command line and runs a subcommand. Returns the
// process status (2 for usage errors, unknown flags included; 1 for
// failures).
int Main(int argc, char** argv);

}  // namespace trel::cmd::script
