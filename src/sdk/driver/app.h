// The application object: what the framework offers a driver (App), and the
// process lifecycle around it.
//
//   int main() {
//     LoadConfigOrExit(argc, argv);
//     std::unique_ptr<Application> app = NewApp();   // exits 2 on a failed check
//     HttpServerDriver driver(client, port);
//     app->Start(driver);                            // never returns
//   }
//
// Creation checks the identity settings of Cfg(), fills the log identity
// ("<project>-<service>-<driver>"), starts the logger, logs the
// configuration (passwords as asterisks), connects the message queue and,
// when "pprof.enable" is set, starts the diagnostics listener.
//
// Start connects to the driver manager (Client) and waits for SIGTERM or
// SIGINT; then it stops the driver, the client and the queue, in this
// order, and ends the process with status 0.
//
// Threads: Create, Start and Run run on the main thread. Every App
// operation may be called from any thread at any time, before Start too:
// the forwarding operations (FindDevice, RunLog, UpdateTableData,
// WriteEvent) then fail with kNotConnected ("驱动管理连接未建立"); points and
// warnings are published with an empty device-to-table index.
//
// Lifetime: the driver given to Start/Run must outlive the application
// object (the client keeps a reference to both).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "http/diagnostics.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/client.h"
#include "sdk/driver/operator_endpoints.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/reporter.h"
#include "sdk/driver/types.h"

namespace trel::sdk::driver {

// Messages of a failed creation.
inline constexpr std::string_view kServiceIDEmpty = "服务id不能为空";
inline constexpr std::string_view kDriverIDEmpty = "驱动id或name不能为空";

// Where creation takes its pieces from; the defaults are the real ones.
struct AppOptions {
  // Makes the message queue from the "mq" settings; null: conn::mq::NewMQ.
  std::function<base::Result<conn::mq::Queue>(const conn::mq::Config&)> new_mq;
  // Whether creation makes the configured logger the process's default.
  bool init_logger = true;
  // How long a stop may take ("server.shutdownTimeout"): the driver's
  // requests in progress and the manager's requests (commands with their
  // run logs) finish within it; what is left then is cut and counted in
  // the log. The queue is closed after them.
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(20);
};

// Blocks until the process is told to stop; returns the signal's name
// ("terminated" for SIGTERM, "interrupt" for SIGINT).
using StopWaiter = std::function<std::string()>;

class Application final : public App {
 public:
  // The creation steps against MutableCfg(). Errors: kServiceIDEmpty,
  // kDriverIDEmpty, "初始化消息队列错误,<queue error>".
  static base::Result<std::unique_ptr<Application>> Create(AppOptions options = {});
  // Destroys the client (waiting for its threads), then closes the queue if
  // Run has not.
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // App
  base::Status FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                          base::Value* dst) override;
  std::string GetProjectId() const override;
  void LogDebug(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogError(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogInfo(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogWarn(const std::string& table, const std::string& id, const base::Value& message) override;
  base::Status RunLog(const base::Context& ctx, const driver::Log& log) override;
  // Run(driver, WaitStopSignal), then ends the process with its status.
  [[noreturn]] void Start(Driver& driver) override;
  base::Status UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                               const base::Value::Map& fields) override;
  base::Status WriteEvent(const base::Context& ctx, const Event& event) override;
  base::Status WritePoints(const base::Context& ctx, const Point& point) override;
  void WritePointsAsync(const base::Context& ctx, const Point& point, std::function<void(base::Status)> done) override;
  base::Status WriteWarning(const base::Context& ctx, const Warn& warn) override;
  base::Status WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                    const WarnRecovery& recovery) override;

  // Publishes a log message on "logs"/<topic>. Errors are dropped.
  void Log(const std::string& topic, const base::Value& message);

  // The start and stop sequence: starts the client, waits with `wait`,
  // stops the driver ("驱动停止: %v" on failure), the client and the queue,
  // logs "关闭服务: 信号=%v" and returns the exit status (0). Called once.
  int Run(Driver& driver, const StopWaiter& wait);

  // The driver-manager client; null before Run.
  std::shared_ptr<Client> client() const;
  conn::mq::MQ& mq() { return *queue_.mq; }
  DataReporter& reporter() { return *reporter_; }
  // The checks of /readyz: "queue" (the broker connected) and "manager"
  // (a stream with the driver manager open) from the start; the driver adds
  // its own ("routes").
  Readiness& readiness() { return readiness_; }
  // What the operators' endpoints answer, for a listener of one's own: the
  // checks above and the metrics (metrics::Default(), with the queue's and
  // the manager link's state read at the time).
  OperatorEndpoints operator_endpoints() const;

 private:
  Application() = default;
  void PublishLog(std::vector<std::string> topic, const base::Value& message);
  void CloseQueue();

  conn::mq::Queue queue_;
  std::string queue_type_;  // "mq.type" as conn::mq::QueueTypeName names it, the label of the queue's metrics
  std::chrono::nanoseconds shutdown_timeout_{0};
  std::once_flag cleaned_;
  std::unique_ptr<DataReporter> reporter_;
  mutable std::mutex mu_;
  std::shared_ptr<Client> cli_;  // guarded by mu_
  Readiness readiness_;
  std::unique_ptr<http::DiagnosticsServer> diagnostics_;  // when "pprof.enable" is set and it could listen
  std::unique_ptr<http::DiagnosticsServer> operators_;  // when "metrics.port" is set
};

// Application::Create, or on failure: the message and the call stack on
// standard error and the process ends with status 2.
std::unique_ptr<Application> NewApp(AppOptions options = {});

// The log message document: {"message":<message>,"time":"YYYY-MM-DD HH:MM:SS"}
// (local time). Fails when the message has no JSON form (NaN, infinities).
base::Result<std::string> LogDocument(const base::Value& message, std::chrono::system_clock::time_point now);

// The diagnostics listener's address: "host:port", an IPv6 host in brackets.
std::string PprofAddress(const std::string& host, const std::string& port);

// Waits for the first SIGTERM or SIGINT of the process (handlers installed on
// first use and kept: later signals are ignored) and returns its name.
std::string WaitStopSignal();

}  // namespace trel::sdk::driver
