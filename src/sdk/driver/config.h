// The driver framework's configuration: the record `Config`, its one
// process-wide instance `Cfg()`, the configuration store it is read from,
// and the loading step that fills both when the process starts.
//
//   int main(int argc, char** argv) {
//     sdk::driver::LoadConfigOrExit(argc, argv);   // exits 2 or 1 on failure
//     auto target = base::Sprintf("%s:%d", Cfg().driver_grpc.host, Cfg().driver_grpc.port);
//     uint16_t port = 0;
//     RETURN_IF_ERROR(config::ProcessStore().Decode("server.port", port));
//   }
//
// Sources, in the order one key resolves: the flags "project", "serviceId",
// "groupId" (and "config", the directory of the configuration file), the
// environment (the key in upper case with dots: "DRIVERGRPC.HOST"), the file
// "config.<ext>" in that directory (read as YAML whatever the extension),
// then the built-in defaults; see config/store.h for the rules.
//
// Threads: loading runs on the main thread before any other thread starts;
// afterwards `Cfg()` is read from any thread without locks. The only later
// writes: the application object fills `log.syslog` before it starts any
// task (through MutableCfg), and SetGroupID, which may run while others read
// `group_id`.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/format.h"
#include "base/record.h"
#include "base/value.h"
#include "logger/config.h"
#include "sdk/conn/mq/config.h"
#include "config/store.h"

namespace trel::sdk::driver {

// Text that one thread may replace while others read it: a reader always gets
// one whole value, the old or the new. Prints like the text it holds.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string value) : value_(std::move(value)) {}
  SharedText(const SharedText& other) : value_(other.Get()) {}
  SharedText& operator=(const SharedText& other) {
    if (this != &other) Set(other.Get());
    return *this;
  }

  std::string Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::string value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

void TmFormat(std::string& out, const SharedText& v, const base::FormatSpec& style);
base::Status TmDecodeConfig(const base::Value& v, SharedText& out);

// The driver's identity at the platform.
struct DriverInfo {
  std::string id;
  std::string name;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &DriverInfo::id), base::Field("Name", "name", &DriverInfo::name)};
  }
};

// The health check of the connection to the driver manager.
struct HealthConfig {
  std::chrono::nanoseconds request_time{0};  // time limit of one health request
  int64_t retry = 0;                         // failed requests tolerated per cycle
  static constexpr auto Fields() {
    return std::tuple{base::Field("RequestTime", "requestTime", &HealthConfig::request_time),
                      base::Field("Retry", "retry", &HealthConfig::retry)};
  }
};

// The connection to the driver manager.
struct DriverGrpcConfig {
  std::string host;
  int64_t port = 0;
  HealthConfig health;
  std::chrono::nanoseconds wait_time{0};  // pause between health cycles, retries, reconnections
  std::chrono::nanoseconds timeout{0};    // connection set-up and each request served
  int64_t limit = 0;                      // largest message, in units of 1 048 576 bytes
  static constexpr auto Fields() {
    return std::tuple{base::Field("Host", "host", &DriverGrpcConfig::host),
                      base::Field("Port", "port", &DriverGrpcConfig::port),
                      base::Field("Health", "health", &DriverGrpcConfig::health),
                      base::Field("WaitTime", "waitTime", &DriverGrpcConfig::wait_time),
                      base::Field("Timeout", "timeout", &DriverGrpcConfig::timeout),
                      base::Field("Limit", "limit", &DriverGrpcConfig::limit)};
  }
};

// The framework's diagnostics listener.
struct PprofConfig {
  bool enable = false;
  std::string host;
  std::string port;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Enable", "enable", &PprofConfig::enable),
                      base::Field("Host", "host", &PprofConfig::host),
                      base::Field("Port", "port", &PprofConfig::port)};
  }
};

// The operators' listener: /metrics, /healthz, /readyz.
struct MetricsConfig {
  std::string host = "0.0.0.0";
  int64_t port = 0;  // 0: no listener
  static constexpr auto Fields() {
    return std::tuple{base::Field("Host", "host", &MetricsConfig::host),
                      base::Field("Port", "port", &MetricsConfig::port)};
  }
};

struct Config {
  std::string service_id;
  SharedText group_id;  // replaced at run time by a start request (SetGroupID)
  std::string project;
  DriverInfo driver;
  DriverGrpcConfig driver_grpc;
  logger::Config log;
  conn::mq::Config mq;
  PprofConfig pprof;
  MetricsConfig metrics;
  static constexpr auto Fields() {
    return std::tuple{base::Field("ServiceID", "serviceId", &Config::service_id),
                      base::Field("GroupID", "groupId", &Config::group_id),
                      base::Field("Project", "project", &Config::project),
                      base::Field("Driver", "driver", &Config::driver),
                      base::Field("DriverGrpc", "driverGrpc", &Config::driver_grpc),
                      base::Field("Log", "log", &Config::log),
                      base::Field("MQ", "mq", &Config::mq),
                      base::Field("Pprof", "pprof", &Config::pprof),
                      base::Field("Metrics", "metrics", &Config::metrics)};
  }
};

// The process-wide configuration, filled by LoadConfigOrExit.
const Config& Cfg();
// Write access, for the main thread before other threads start.
Config& MutableCfg();
// Replaces the group id of Cfg(); safe while other threads read it.
void SetGroupID(std::string group_id);

// Registers the built-in defaults (and the secret keys that only the
// deployment supplies) in `store`.
void SetConfigDefaults(config::Store& store);

// The first words of the line written when loading fails.
inline constexpr std::string_view kFlagBindFailed = "读取命令行参数错误,";
inline constexpr std::string_view kConfigReadFailed = "读取配置错误,";
inline constexpr std::string_view kConfigDecodeFailed = "配置解析错误: ";

// How loading ended when it gave no configuration.
struct LoadFailure {
  // 2: the command line (unknown flag, flag without value, help asked);
  // 1: the configuration.
  int exit_code = 1;
  // Exit code 1: one of the three texts above; empty for exit code 2.
  std::string headline;
  // Exit code 1: the error's message. Exit code 2: the whole text for
  // standard error (the problem, if any, then the usage).
  std::string message;
};

// Parses `args` (the arguments after the program name; `program` names the
// program in the usage), registers the defaults and flags in `store`, reads
// the configuration file into it and decodes every known key into `out`.
// `store` takes its environment from its own EnvLookup. `out` is left as it
// was on failure.
std::optional<LoadFailure> LoadConfig(std::string_view program, std::span<const std::string> args,
                                      config::Store& store, Config& out);

// What the process writes to standard error for `failure`: for exit code 1
// one line "YYYY/MM/DD HH:MM:SS <headline> <message>" in local time, for
// exit code 2 the message as it is.
std::string FailureText(const LoadFailure& failure, std::chrono::system_clock::time_point now);

// LoadConfig into config::ProcessStore() and MutableCfg() from the process's
// arguments and environment; on failure writes FailureText to standard error
// and ends the process with the failure's exit code.
void LoadConfigOrExit(int argc, char** argv);

}  // namespace trel::sdk::driver
