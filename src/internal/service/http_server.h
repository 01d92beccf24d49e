// The driver the framework starts and stops: on every Start a fresh HTTP
// listener with one route per valid device table, each leading to that
// table's ModelHandler.
//
//   HttpServerDriver driver(client, port);
//   app.Start(driver);   // the framework calls driver.Start(ctx, app, config) ...
//
// Routes: a table's "path" (trimmed; a leading "/trelmovan-ingestor/" is
// dropped) is registered under the driver prefix, and again without it when
// "stripPrefix" is set; exact or prefix routes by "isPrefix". Routes are
// tried in registration order, the method plays no part in matching (the
// handler's method filter answers 405), unclean paths are redirected (301)
// and unknown ones get 404.
//
// Commands (Run) go to the table's handler (command_dispatch.h) and its
// outbound request through the driver's CommandTransport.
//
// Threads: any operation may be called from any thread at any time. Start
// and Stop are serialised: a Start that comes while another Start or a Stop
// runs waits for it, so the server that one is building is never replaced
// under it. Operations that use the tables take the current server with
// srv() and keep it for their whole run, so a Start meanwhile does not free
// it under them. Requests run on the listener's connection threads and only
// read what Start built.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "internal/model/model.h"
#include "internal/service/command_dispatch.h"
#include "internal/service/command_transport.h"
#include "http/listener.h"
#include "internal/service/model_handler.h"
#include "http/router.h"
#include "internal/service/server_settings.h"
#include "scriptlib/engine/slots.h"
#include "sdk/driver/driver.h"

namespace trel::internal::service {

// The driver's path prefix.
inline constexpr std::string_view kPathPrefix = "/trelmovan-ingestor";

// How long start waits for the listener to fail before taking it as serving.
inline constexpr std::chrono::milliseconds kStartWait{3000};

// One listener and its routes; made by each Start.
class HttpServer {
 public:
  // `app` must outlive the server. `start_wait`: see kStartWait.
  // `settings`: the limits of the listener and of the tables' scripts.
  // `slots`: the execution slots of the tables' scripts (null: a bound of
  // the server's own, of settings.script_slots).
  HttpServer(int port, sdk::driver::App& app, std::shared_ptr<apiclient::Client> client,
             std::chrono::milliseconds start_wait = kStartWait, ServerSettings settings = {},
             model::Placement placement = {},
             std::shared_ptr<scriptlib::engine::ExecutionSlots> slots = nullptr);
  // Stops serving (without logging) if still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Builds the table's handler and its routes (see the file comment) and
  // keeps the handler under the table id (a later table with the same id
  // replaces it there; its routes stay). A NewHandler error is returned
  // unchanged; an unexpected failure is logged and not returned. Before
  // Start only.
  base::Status Register(const base::Context& log_ctx, const model::Model& table);

  // Listens on ":port" (error "启动 http 服务失败, %+v") and serves on a
  // thread of its own, `base_ctx` being every request's context. Waits up to
  // the start wait for serving to fail, and returns that failure (the
  // listener's kServerClosed if a Stop came first); otherwise no error.
  base::Status Start(const base::Context& base_ctx);

  // Graceful shut-down: stop accepting, let requests in progress finish and
  // be answered (with "Connection: close") until `deadline`, then cut what
  // is left ("停止 http 服务, <count> 个连接未处理完, 已断开: ..." logged).
  // Safe to repeat and to call while Start waits.
  void Stop(base::Clock::time_point deadline);

  // Runs one command for device `device_id` of table `table` on its
  // handler (ModelHandler::sendCommand). Errors before that:
  // "当前未注册任何接口, 请确保添加设备后重启驱动" without any table,
  // "未找到设备表的相关信息, 可能该设备表内没有添加设备或创建设备表后未重启驱动"
  // for an unknown table. `trace` may be null.
  base::Result<CommandResult> sendCommand(const base::Context& ctx, const std::string& serial_no,
                                          const std::string& table, const std::string& device_id,
                                          const model::Command& command, CommandTransport& transport,
                                          CommandTrace* trace) const;

  // Table id -> handler; written only by Register.
  const std::map<std::string, std::shared_ptr<ModelHandler>>& handlers() const { return handlers_; }
  const http::Router& router() const { return *service_; }
  // The port in use: the bound one once started (useful with port 0).
  int port() const {
    const int bound = bound_port_.load();
    return bound != 0 ? bound : port_;
  }
  // Listening, with at least one table's route (for readiness).
  bool serving() const { return listening_.load() && !handlers_.empty(); }

 private:
  void StopServing(bool log, base::Clock::time_point deadline);

  const int port_;
  sdk::driver::App& app_;
  const std::shared_ptr<apiclient::Client> client_;
  const std::chrono::milliseconds start_wait_;
  const ServerSettings settings_;
  const model::Placement placement_;
  const std::shared_ptr<scriptlib::engine::ExecutionSlots> slots_;
  std::shared_ptr<http::Router> service_;
  std::map<std::string, std::shared_ptr<ModelHandler>> handlers_;

  std::mutex mu_;  // guards server_ and serving_ against Stop during Start's wait
  std::condition_variable served_cv_;
  std::optional<base::Status> served_;  // the serving thread's result (one slot)
  std::shared_ptr<http::HttpListener> server_;
  std::thread serving_;
  std::atomic<int> bound_port_{0};  // read without mu_
  std::atomic<bool> listening_{false};
  bool stopped_ = false;
};

class HttpServerDriver final : public sdk::driver::Driver {
 public:
  struct Options {
    std::chrono::milliseconds start_wait = kStartWait;
    // Bounds on the answers of command requests.
    CommandLimits command_limits;
    // Called after each command with what it did (Run's thread).
    std::function<void(const CommandTrace&)> command_observer;
    // The limits of the listener and of the tables' scripts.
    ServerSettings server;
    // Where the driver runs on the platform, for log lines and the script
    // API; asked at each start, as a start request may move the driver to
    // another group. Null: nowhere (empty group and project).
    std::function<model::Placement()> placement;
  };
  // `port`: the TCP port to listen on (0 picks one; see srv()->port()).
  HttpServerDriver(std::shared_ptr<apiclient::Client> client, int port);
  HttpServerDriver(std::shared_ptr<apiclient::Client> client, int port, Options options);
  ~HttpServerDriver() override;

  // sdk::driver::Driver
  base::Result<base::Value> BatchRun(const base::Context& ctx, sdk::driver::App& app,
                                     const sdk::driver::BatchCommand& cmd) override;
  base::Result<base::Value> Debug(const base::Context& ctx, sdk::driver::App& app, const std::string& data) override;
  base::Result<base::Value> HttpProxy(const base::Context& ctx, sdk::driver::App& app, const std::string& type,
                                      const sdk::driver::Headers& headers, const std::string& data) override;
  // Runs a platform command (command_dispatch.h). The value is always
  // null; the outcome is the error, the run log and the device's log
  // message. `ctx` gives the log lines their fields; its deadline and
  // cancellation do not stop the command.
  base::Result<base::Value> Run(const base::Context& ctx, sdk::driver::App& app,
                                const sdk::driver::Command& cmd) override;
  base::Result<std::string> Schema(const base::Context& ctx, sdk::driver::App& app) override;
  base::Status Start(const base::Context& ctx, sdk::driver::App& app, const std::string& config) override;
  base::Status Stop(const base::Context& ctx, sdk::driver::App& app) override;
  base::Result<base::Value> WriteTag(const base::Context& ctx, sdk::driver::App& app,
                                     const sdk::driver::Command& cmd) override;

  // The server of the last Start (stopped or not); nullptr before the first.
  // The caller's copy keeps it alive however long it is used.
  std::shared_ptr<HttpServer> srv() const;
  // The last Start's server listens with at least one table's route.
  bool Serving() const {
    std::shared_ptr<HttpServer> s = srv();
    return s && s->serving();
  }
  const std::shared_ptr<apiclient::Client>& client() const { return client_; }
  CommandTransport& transport() const { return *transport_; }
  // The execution slots the scripts of every Start's tables take
  // ("server.scriptSlots").
  const scriptlib::engine::ExecutionSlots& slots() const { return *slots_; }

 private:
  base::Result<base::Value> RunCommand(const base::Context& ctx, sdk::driver::App& app,
                                       const sdk::driver::Command& cmd);
  // The server whose tables commands go to (srv()).
  std::shared_ptr<HttpServer> CommandServer() const;
  base::Status StopLocked(const base::Context& ctx);

  const std::shared_ptr<apiclient::Client> client_;
  const int port_;
  const Options options_;
  const std::shared_ptr<CommandTransport> transport_;
  // One bound on the scripts computing at once for every Start's server, so
  // a restart's old and new tables do not double it.
  const std::shared_ptr<scriptlib::engine::ExecutionSlots> slots_;
  std::mutex lifecycle_mu_;  // held by Start and Stop for their whole run
  mutable std::mutex srv_mu_;
  std::shared_ptr<HttpServer> srv_;  // guarded by srv_mu_; replaced only under lifecycle_mu_
};

}  // namespace trel::internal::service
