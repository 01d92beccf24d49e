/*
 * Assembles the process around a driver: it checks the configuration, opens the queue, wires up
 * the reporter, the readiness checks and the operators' listeners, then runs the manager client
 * until a stop signal and takes everything down in a fixed order. Calls from the driver take one
 * of two paths. Those that need the manager copy the shared client pointer under mu_ and fail with
 * kNotConnected while it is null; points, warnings and logs go to the queue and need no client.
 * The callbacks made during creation look the client up at each call, which is why they can be set
 * up before Run makes one.
 */
#include "sdk/driver/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/format.h"
#include "json/writer.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "metrics/ingestor.h"
#include "sdk/driver/config.h"
#include "sdk/driver/publish_watch.h"

namespace trel::sdk::driver {

namespace {

constexpr const char* kMasked = "******";

// The configuration as it may be logged: the passwords masked.
Config Printable(const Config& cfg) {
  // A copy is masked because the caller still needs the real passwords: Create passes cfg.mq to
  // the queue after logging this.
  Config c = cfg;
  // An empty password stays empty, so the log still shows that none was set; the fixed mask does
  // not give away the length.
  if (!c.mq.mqtt.password.empty()) c.mq.mqtt.password = kMasked;
  if (!c.mq.rabbit.password.empty()) c.mq.rabbit.password = kMasked;
  return c;
}

// The self-pipe the stop signals write to; made once.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it may only make async-signal-safe calls such as write: no locks, no
// allocation, no logging. The signal number travels as one byte, which WaitStopSignal turns into a
// name.
void OnStopSignal(int sig) {
  // The interrupted code may be about to read errno after a failed call of its own, so write must
  // not leave its value behind.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

// A colon can only come from an IPv6 host here, and without brackets it would blend into the port:
// "::1" and "6060" give "[::1]:6060", while "localhost" gives "localhost:6060".
std::string PprofAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<std::string> LogDocument(const base::Value& message, std::chrono::system_clock::time_point now) {
  ASSIGN_OR_RETURN(std::string msg, json::Marshal(message));
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // The reentrant form is needed because several threads may log at once, and localtime shares one
  // static buffer.
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);
  std::string out = "{\"message\":";
  // The message is already JSON text and goes in as it is; the time is a plain string and still
  // needs quoting.
  out += msg;
  out += ",\"time\":";
  json::AppendString(out, when);
  out += '}';
  return out;
}

std::string WaitStopSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pipe has to exist before the handlers are installed, since OnStopSignal writes to it at
    // once. Close-on-exec keeps both ends out of programs the process starts.
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) std::abort();
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, many blocking system calls interrupted by the signal resume instead of
    // failing with EINTR in unrelated code.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The main thread may have them blocked for its helpers' sake.
    sigset_t set;
    // The mask belongs to the calling thread alone, so this makes the thread that first waits here
    // able to take the signals.
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  });
  unsigned char b = 0;
  for (;;) {
    // Blocks until the handler has written. A signal that arrives between installing the handlers
    // and this read is not lost: its byte waits in the pipe.
    ssize_t n = read(g_signal_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    std::abort();  // the pipe cannot close while the process lives
  }
  return b == SIGINT ? "interrupt" : "terminated";
}

base::Result<std::unique_ptr<Application>> Application::Create(AppOptions options) {
  Config& cfg = MutableCfg();
  if (cfg.service_id.empty()) return base::Error(std::string(kServiceIDEmpty));
  if (cfg.driver.id.empty() || cfg.driver.name.empty()) return base::Error(std::string(kDriverIDEmpty));

  // The log identity must be complete before InitLogger below receives cfg.log. Project "p",
  // service "s" and driver "d" give the service name "p-s-d".
  cfg.log.syslog.project_id = cfg.project;
  cfg.log.syslog.service_name = base::Sprintf("%s-%s-%s", cfg.project, cfg.service_id, cfg.driver.id);
  if (options.init_logger) logger::InitLogger(cfg.log);
  logger::Debugf("配置: %+v", Printable(cfg));

  auto new_mq = options.new_mq ? options.new_mq : conn::mq::NewMQ;
  base::Result<conn::mq::Queue> queue = new_mq(cfg.mq);
  if (!queue.ok()) return base::Errorf("初始化消息队列错误,%s", queue.error().message());

  std::unique_ptr<Application> app(new Application());
  // The queue moves into the application before the reporter is made, because the reporter is
  // given a reference to the MQ object it holds. From here on, an early return also closes the
  // queue through the destructor.
  app->queue_ = std::move(*queue);
  app->queue_type_ = conn::mq::QueueTypeName(cfg.mq.type);
  app->shutdown_timeout_ = options.shutdown_timeout;
  // The callbacks keep this raw pointer. The object lives on the heap and cannot be copied, so the
  // address holds until the destructor, and the members that own the callbacks go with it.
  Application* self = app.get();
  app->reporter_ = std::make_unique<DataReporter>(
      *app->queue_.mq, DataReporter::Options{
                           .project = cfg.project,
                           .timeout = cfg.mq.timeout,
                           .group_id = [] { return Cfg().group_id.Get(); },
                           .tables_of =
                               [self](const std::string& device) {
                                 // Before Run there is no client, and a point is then published
                                 // with an empty table index instead of failing.
                                 std::shared_ptr<Client> cli = self->client();
                                 return cli ? cli->TableOf(device) : DeviceTables{};
                               },
                       });

  // Both checks are added before a listener starts below, since the listeners' endpoints hold a
  // pointer to readiness_.
  app->readiness_.Add("queue", [self] { return self->queue_.mq->Connected(); });
  app->readiness_.Add("manager", [self] {
    std::shared_ptr<Client> cli = self->client();
    return cli && cli->StreamCount() > 0;
  });
  // Port 0 means no metrics listener.
  if (cfg.metrics.port != 0) {
    // Probes and scrapes are configured against it: a listener that cannot
    // be had fails the start.
    std::string address = PprofAddress(cfg.metrics.host, std::to_string(cfg.metrics.port));
    auto failed = [address](const base::Error& err) { logger::Errorf("metrics: 地址=%s. %v", address, err); };
    // On failure the error leaves Create and the half-built application is destroyed.
    ASSIGN_OR_RETURN(app->operators_, http::DiagnosticsServer::Start(address, failed, http::DiagnosticsPolicy(),
                                                                     NewOperatorHandler(app->operator_endpoints())));
    logger::Infof("metrics: 地址=%s (/metrics, /healthz, /readyz)", address);
  }
  if (cfg.pprof.enable) {
    std::string address = PprofAddress(cfg.pprof.host, cfg.pprof.port);
    logger::Infof("pprof启动: 地址=%s", address);
    auto failed = [address](const base::Error& err) { logger::Errorf("pprof启动: 地址=%s. %v", address, err); };
    // Without it the driver runs on: the figures are a convenience.
    auto diagnostics = http::DiagnosticsServer::Start(
        address, failed, http::DiagnosticsPolicy(),
        NewOperatorHandler(app->operator_endpoints(), http::NewDiagnosticsHandler()));
    if (diagnostics.ok()) {
      app->diagnostics_ = std::move(*diagnostics);
    } else {
      failed(diagnostics.error());
    }
  }
  return app;
}

std::unique_ptr<Application> NewApp(AppOptions options) {
  base::Result<std::unique_ptr<Application>> app = Application::Create(std::move(options));
  if (app.ok()) return std::move(*app);
  base::Error err = app.error().WithStack(1);
  std::fprintf(stderr, "%s\n", err.Verbose().c_str());
  std::fflush(stderr);
  std::exit(2);
}

Application::~Application() {
  // The listeners go first: their handlers read queue_ and the client, both of which are taken
  // down below.
  operators_.reset();
  diagnostics_.reset();
  std::shared_ptr<Client> cli;
  {
    std::lock_guard lock(mu_);
    // The pointer is taken out under the lock but released outside it. Destroying the client joins
    // its threads, and one of them may be waiting for mu_ in client().
    cli.swap(cli_);
  }
  cli.reset();
  CloseQueue();
}

void Application::CloseQueue() {
  // Run and the destructor both come here; the flag lets the clean function run once, whichever is
  // first.
  std::call_once(cleaned_, [this] {
    if (queue_.clean) queue_.clean();
  });
}

OperatorEndpoints Application::operator_endpoints() const {
  return OperatorEndpoints{.metrics =
                               [this] {
                                 // The two gauges are set when the metrics are requested, so they
                                 // show the state at that moment and nothing has to update them in
                                 // between.
                                 metrics::IngestorMetrics& m = metrics::Ingestor();
                                 m.queue_up.With({queue_type_}).Set(queue_.mq->Connected() ? 1 : 0);
                                 std::shared_ptr<Client> cli = client();
                                 m.manager_up.Get().Set(cli && cli->StreamCount() > 0 ? 1 : 0);
                                 return metrics::Default().Render();
                               },
                           .readiness = &readiness_};
}

std::shared_ptr<Client> Application::client() const {
  std::lock_guard lock(mu_);
  // The caller gets its own reference, so the client stays alive during the call even if the
  // destructor drops cli_ meanwhile.
  return cli_;
}

int Application::Run(Driver& driver, const StopWaiter& wait) {
  auto cli = std::make_shared<Client>(*this, driver);
  cli->Start();
  {
    std::lock_guard lock(mu_);
    cli_ = cli;
  }

  std::string signal = wait();
  logger::Infof("关闭服务: 信号=%v, 最多等待 %v 处理完进行中的请求和指令", signal, shutdown_timeout_);

  // Everything in progress finishes within one bound: the driver's
  // requests (answered, their points published), then the manager's
  // requests (commands, whose run logs still need the link); only then do
  // the link and the queue close.
  const base::Context ctx =
      base::Context::Background().WithTimeout(std::chrono::duration_cast<base::Clock::duration>(shutdown_timeout_));
  // Both waits share one deadline: with 20 s, a driver that takes 15 s to stop leaves 5 s for
  // Drain. A failed stop is logged and the shutdown goes on.
  base::Status st = cli->StopDriver(ctx);
  if (!st.ok()) logger::Warnf("驱动停止: %v", st.error());
  if (size_t left = cli->Drain(ctx); left > 0) {
    logger::Warnf("关闭服务: 等待 %v 后仍有 %d 个驱动管理请求未结束, 其结果不再上报", shutdown_timeout_, left);
  }
  // Must follow Drain, since it closes the connection and cancels the calls on it, including the
  // run logs of commands still finishing.
  cli->Stop();
  CloseQueue();
  logger::Debugf("关闭服务: 信号=%v", signal);
  return 0;
}

void Application::Start(Driver& driver) {
  int status = Run(driver, WaitStopSignal);
  // _Exit does not flush stdio buffers, so buffered output would be lost without this.
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the driver and the libraries may still run: end without
  // running static destructors under them.
  std::_Exit(status);
}

base::Status Application::FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                                     base::Value* dst) {
  std::shared_ptr<Client> cli = client();
  if (!cli) return base::Error(kNotConnected);
  return cli->FindDevice(ctx, table, id, dst);
}

std::string Application::GetProjectId() const { return Cfg().project; }

void Application::PublishLog(std::vector<std::string> topic, const base::Value& message) {
  base::Result<std::string> doc = LogDocument(message, std::chrono::system_clock::now());
  // A message without a JSON form is dropped silently, because the logging calls have no way to
  // return an error.
  if (!doc.ok()) return;
  // Unbounded as before, except with acknowledged MQTT delivery, where a
  // stalled broker would hold the script that logs until its
  // acknowledgement: then bounded like a point.
  base::Context ctx;
  if (const auto timeout = Cfg().mq.timeout; timeout.count() > 0 && Cfg().mq.mqtt.qos == 1) {
    ctx = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(timeout));
  }
  base::Status st = queue_.mq->Publish(ctx, topic, *doc);
  // The callers get no status, so a failed publish is passed to PublishWatch instead.
  if (!st.ok()) PublishWatch::Failed(st.error());
}

void Application::LogDebug(const std::string& table, const std::string& id, const base::Value& message) {
  PublishLog({"logs", Cfg().project, "debug", table, id}, message);
}
void Application::LogError(const std::string& table, const std::string& id, const base::Value& message) {
  PublishLog({"logs", Cfg().project, "error", table, id}, message);
}
void Application::LogInfo(const std::string& table, const std::string& id, const base::Value& message) {
  PublishLog({"logs", Cfg().project, "info", table, id}, message);
}
void Application::LogWarn(const std::string& table, const std::string& id, const base::Value& message) {
  PublishLog({"logs", Cfg().project, "warn", table, id}, message);
}
void Application::Log(const std::string& topic, const base::Value& message) { PublishLog({"logs", topic}, message); }

base::Status Application::RunLog(const base::Context& ctx, const driver::Log& log) {
  std::shared_ptr<Client> cli = client();
  if (!cli) return base::Error(kNotConnected);
  return cli->RunLog(ctx, log);
}

base::Status Application::UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                          const base::Value::Map& fields) {
  std::shared_ptr<Client> cli = client();
  if (!cli) return base::Error(kNotConnected);
  // The manager's answer is required by the client call but dropped here: this interface returns
  // the status alone.
  base::Value::Map answer;
  return cli->UpdateTableData(ctx, TableData{.table_id = table, .id = id, .data = fields}, &answer);
}

base::Status Application::WriteEvent(const base::Context& ctx, const Event& event) {
  std::shared_ptr<Client> cli = client();
  if (!cli) return base::Error(kNotConnected);
  return cli->WriteEvent(ctx, event);
}

base::Status Application::WritePoints(const base::Context& ctx, const Point& point) {
  return reporter_->WritePoints(ctx, point);
}

void Application::WritePointsAsync(const base::Context& ctx, const Point& point,
                                   std::function<void(base::Status)> done) {
  reporter_->WritePointsAsync(ctx, point, std::move(done));
}

base::Status Application::WriteWarning(const base::Context& ctx, const Warn& warn) {
  return reporter_->WriteWarning(ctx, warn);
}

base::Status Application::WriteWarningRecovery(const base::Context& ctx, const std::string& table,
                                               const std::string& id, const WarnRecovery& recovery) {
  return reporter_->WriteWarningRecovery(ctx, table, id, recovery);
}

}  // namespace trel::sdk::driver
