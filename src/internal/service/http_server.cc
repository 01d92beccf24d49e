/*
 * Turns a driver configuration into a running HTTP server and takes it down again.
 * HttpServerDriver parses the configuration, checks and merges each table, registers it on a fresh
 * HttpServer, publishes that server through srv_ and only then starts listening. HttpServer runs
 * the listener on its own thread, which reports its result through served_ under mu_; the same
 * mutex lets a stop take over the listener and the thread while a start still waits. Every table's
 * scripts share the driver's slots_, across restarts too.
 */
#include "internal/service/http_server.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "base/text.h"
#include "internal/service/model_config.h"
#include "internal/service/schema.h"
#include "json/json.h"
#include "logger/logger.h"
#include "metrics/ingestor.h"

namespace trel::internal::service {

HttpServer::HttpServer(int port, sdk::driver::App& app, std::shared_ptr<apiclient::Client> client,
                       std::chrono::milliseconds start_wait, ServerSettings settings, model::Placement placement,
                       std::shared_ptr<scriptlib::engine::ExecutionSlots> slots)
    : port_(port),
      app_(app),
      client_(std::move(client)),
      start_wait_(start_wait),
      settings_(settings),
      placement_(std::move(placement)),
      slots_(slots ? std::move(slots) : NewScriptSlots(settings.script_slots)),
      service_(std::make_shared<http::Router>()) {}

// The serving thread uses this object's mu_, served_ and served_cv_, so it has to be joined here
// before those members go away.
HttpServer::~HttpServer() { StopServing(false, base::Clock::now() + settings_.shutdown_timeout); }

// Both exits of the catch path and the normal path return Ok, so a caller sees an error only when
// NewHandler returned one.
base::Status HttpServer::Register(const base::Context& log_ctx, const model::Model& table) {
  const model::Settings& s = table.config.settings;
  try {
    ASSIGN_OR_RETURN(std::shared_ptr<ModelHandler> handler, NewHandler(app_, table, client_,
                                TableLimits{.script = {.time = settings_.script_timeout, .memory = settings_.script_memory},
                                            .store_bytes = settings_.table_store_max_bytes,
                                            .publish_failure = {.status = static_cast<int>(settings_.publish_failure_status),
                                                                .retry_after = settings_.retry_after},
                                            .slots = slots_},
                                placement_));
    std::string path(base::TrimSpace(s.path));
    // The prefix is dropped only when a '/' follows it, and that '/' stays:
    // "/trelmovan-ingestor/a" becomes "/a", while "/trelmovan-ingestorx" is kept whole. Adding the
    // prefix again below then gives "/trelmovan-ingestor/a" whether or not the configured path
    // already had it.
    if (path.size() > kPathPrefix.size() && path.starts_with(kPathPrefix) && path[kPathPrefix.size()] == '/') {
      path.erase(0, kPathPrefix.size());
    }
    const std::string full = std::string(kPathPrefix) + path;
    if (s.is_prefix) {
      service_->AddPrefix(full, handler);
      if (s.strip_prefix) service_->AddPrefix(path, handler);
    } else {
      service_->AddExact(full, handler);
      if (s.strip_prefix) service_->AddExact(path, handler);
    }
    // Reached only once the routes are in; an exception while adding them skips this line, and the
    // table is then not counted by serving().
    handlers_.insert_or_assign(table.id, handler);
    const logger::Logger log = logger::Default();
    log.InfoContext(log_ctx, "表接口已注册: 设备表=%s,请求路径=%s,请求方式=%v", table.id, full, s.method);
    if (s.strip_prefix) {
      log.InfoContext(log_ctx, "表接口注册: 设备表=%s,请求路径=%s,请求方式=%v", table.id, s.path, s.method);
    }
    return base::Ok();
  } catch (const std::exception& e) {
    logger::Default().ErrorContext(log_ctx, "注册表接口: 设备表=%s,请求路径=%s,请求方式=%v. 注册失败, %+v", table.id,
                                   s.path, s.method, std::string(e.what()));
    return base::Ok();
  }
}

base::Status HttpServer::Start(const base::Context& base_ctx) {
  // Checked before the cast to uint16_t below, which would turn 65536 into 0 and so ask for a free
  // port instead of failing.
  if (port_ < 0 || port_ > 65535) {
    return base::Errorf("启动 http 服务失败, %+v", base::Errorf("listen tcp :%d: invalid port", port_));
  }
  http::HttpListenerOptions opts;
  const uint64_t unlimited = std::numeric_limits<uint32_t>::max();
  // A setting of 0 means no limit and becomes the largest uint32_t. Larger values are capped
  // before the cast, since 4294967297 would otherwise wrap to 1.
  opts.max_header_bytes = static_cast<uint32_t>(
      settings_.max_header_bytes == 0 ? unlimited : std::min(settings_.max_header_bytes, unlimited));
  opts.max_header_fields = static_cast<uint32_t>(std::min(settings_.max_header_fields, unlimited));
  // 0 leaves the option unset, which is how the listener is told that bodies have no limit.
  if (settings_.max_body_bytes != 0) opts.max_body_bytes = settings_.max_body_bytes;
  // Raised to at least 1, so that a setting of 0 still leaves a thread to run handlers.
  opts.max_threads = static_cast<uint32_t>(std::clamp<uint64_t>(settings_.max_threads, 1, unlimited));
  opts.event_loops = static_cast<uint32_t>(std::min(settings_.event_loops, kMaxEventLoops));
  opts.read_header_timeout = settings_.read_header_timeout;
  opts.read_timeout = settings_.read_timeout;
  opts.idle_timeout = settings_.idle_timeout;
  opts.write_timeout = settings_.write_timeout;
  opts.max_connections = static_cast<uint32_t>(std::min(settings_.max_connections, unlimited));
  opts.max_buffered_bytes = settings_.max_buffered_bytes;
  metrics::IngestorMetrics& m = metrics::Ingestor();
  // The listener gets the addresses of these metrics, not copies, so they must outlive it.
  opts.metrics = {.open_connections = &m.open_connections,
                  .rejected_connections = &m.rejected_connections,
                  .requests = &m.requests,
                  .request_duration = &m.request_duration};
  auto listener = http::HttpListener::Listen(static_cast<uint16_t>(port_), service_, base_ctx, opts);
  if (!listener.ok()) return base::Errorf("启动 http 服务失败, %+v", listener.error());

  // Held from here until the wait below releases it. The serving thread needs mu_ to store its
  // result, so even a Serve that fails at once cannot notify before the wait has begun, and a Stop
  // sees server_ and serving_ either both unset or both set.
  std::unique_lock lock(mu_);
  server_ = std::move(*listener);
  bound_port_ = server_->port();
  listening_ = true;
  served_.reset();
  // The thread holds its own reference to the listener, but only a plain pointer to this object;
  // the join in StopServing is what keeps that pointer valid.
  serving_ = std::thread([this, server = server_] {
    base::Status result = server->Serve();
    std::lock_guard served_lock(mu_);
    served_ = std::move(result);
    served_cv_.notify_all();
  });
  // A failure of serving within the wait is the result; a later one is not
  // looked at.
  if (served_cv_.wait_for(lock, start_wait_, [&] { return served_.has_value(); })) return *served_;
  // The wait ran out with served_ still empty, which is taken as serving. With the default start
  // wait, a successful start therefore takes the full 3 seconds.
  return base::Ok();
}

void HttpServer::Stop(base::Clock::time_point deadline) { StopServing(true, deadline); }

// Shared by Stop and the destructor, which differ only in whether a failed shut-down is logged.
void HttpServer::StopServing(bool log, base::Clock::time_point deadline) {
  // Cleared before any waiting, so serving() reports false while requests are still being
  // finished.
  listening_ = false;
  std::shared_ptr<http::HttpListener> server;
  std::thread serving;
  {
    std::lock_guard lock(mu_);
    // Once shut down, again is a no-op (and must not wait on requests a
    // first shut-down already gave up on).
    if (stopped_) return;
    server = server_;
    // Moving the thread out under the lock gives it to exactly one caller, so it is joined once.
    // The lock ends before Shutdown and join, because the serving thread takes mu_ to store its
    // result and a join under the lock would never return.
    serving = std::move(serving_);
    // Stays false when there is no listener yet, so a stop that comes before Start does not block
    // a later one.
    stopped_ = server != nullptr;
  }
  if (!server) return;
  base::Status st = server->Shutdown(base::Context::Background().WithDeadline(deadline));
  if (!st.ok() && log) logger::Default().Errorf("停止 http 服务, %+v", st.error());
  if (serving.joinable()) serving.join();
}

HttpServerDriver::HttpServerDriver(std::shared_ptr<apiclient::Client> client, int port)
    : HttpServerDriver(std::move(client), port, Options{}) {}

// Members are initialised in declaration order, so options_ is ready when transport_ and slots_
// read it; the parameter has been moved from by then.
HttpServerDriver::HttpServerDriver(std::shared_ptr<apiclient::Client> client, int port, Options options)
    : client_(std::move(client)),
      port_(port),
      options_(std::move(options)),
      transport_(std::make_shared<CommandTransport>(options_.command_limits)),
      slots_(NewScriptSlots(options_.server.script_slots)) {}

HttpServerDriver::~HttpServerDriver() = default;

std::shared_ptr<HttpServer> HttpServerDriver::srv() const { return CommandServer(); }

// The old server is stopped before the new one is built, as both listen on the same port_. An
// invalid table is logged and skipped, so it does not keep the others from being served; only an
// unreadable configuration or a failing listener makes Start fail.
base::Status HttpServerDriver::Start(const base::Context& ctx, sdk::driver::App& app, const std::string& config) {
  std::lock_guard lifecycle(lifecycle_mu_);
  const logger::Logger log = logger::Default();
  log.InfoContext(ctx, "启动驱动");
  if (log.IsLevelEnabled(logger::kDebugLevel)) log.DebugContext(ctx, "启动驱动: 驱动配置, %s", config);

  (void)StopLocked(ctx);

  // The previous server is already stopped here, so a configuration that does not parse leaves the
  // driver without a running one; srv() still returns the stopped server.
  auto inst = json::Unmarshal<model::DriverInstance>(config);
  if (!inst.ok()) {
    log.ErrorContext(ctx, "启动驱动: 解析驱动配置失败, %+v", inst.error());
    return base::Errorf("解析驱动配置失败, %+v", inst.error());
  }

  // Built through this reference; others see it once its tables are
  // registered (they are only read from then on), and their copies keep
  // it alive.
  auto srv = std::make_shared<HttpServer>(port_, app, client_, options_.start_wait, options_.server,
                                          options_.placement ? options_.placement() : model::Placement{}, slots_);

  if (inst->models.empty()) log.WarnContext(ctx, "启动驱动: 该驱动实例未绑定到任何设备表, 不会注册任何接口");
  for (const model::Model& table : inst->models) {
    const base::Context table_ctx = logger::NewTableContext(ctx, table.id);
    if (base::Status st = checkModelConfig(table.id, table.config); !st.ok()) {
      log.ErrorContext(logger::NewFocusContext(table_ctx, 1), "启动驱动: 设备表=%s. 设备表配置不正确, %+v", table.id,
                       st.error());
      continue;
    }
    // Merged only after the check, so Register sees devices that already carry the table's tags
    // and a usable custom id.
    model::Model merged = mergeConfig(table);
    if (merged.devices.empty()) {
      log.WarnContext(table_ctx, "启动驱动: 设备表=%s. 该设备表内没有添加任何设备", table.id);
    }
    if (base::Status st = srv->Register(table_ctx, merged); !st.ok()) {
      const model::Settings& s = table.config.settings;
      log.ErrorContext(logger::NewFocusContext(table_ctx, 1),
                       "启动驱动: 设备表=%s. 注册接口失败, 接口路径 '%s', 请求方式 '%s', %+v", table.id, s.path,
                       s.method, st.error());
    }
  }

  // Commands see the server once every table is registered.
  {
    // Held just for the swap, so readers of srv_ do not wait for the whole start as they would on
    // lifecycle_mu_.
    std::lock_guard lock(srv_mu_);
    srv_ = srv;
  }
  // Requests run long after this call has returned, so their base context is a background one
  // rather than ctx, whose deadline or cancellation would otherwise reach them.
  base::Status st = srv->Start(base::Context::Background());
  if (st.ok()) {
    log.InfoContext(ctx, "启动驱动: 驱动已启动, listening on :%d", srv->port());
    return base::Ok();
  }
  // A Stop within the start-up wait: not a failure of this Start.
  if (http::IsServerClosed(st.error())) return base::Ok();
  log.ErrorContext(ctx, "启动驱动: HTTP 服务运行出错, %+v", st.error());
  return base::Errorf("HTTP 服务运行出错, %+v", st.error());
}

base::Status HttpServerDriver::Stop(const base::Context& ctx, sdk::driver::App&) {
  std::lock_guard lifecycle(lifecycle_mu_);
  return StopLocked(ctx);
}

// The caller must hold lifecycle_mu_. Start calls this rather than Stop because the mutex is not
// recursive. srv_ is left set, so commands and readers can still reach the stopped server's
// tables.
base::Status HttpServerDriver::StopLocked(const base::Context& ctx) {
  std::shared_ptr<HttpServer> srv = this->srv();
  if (!srv) return base::Ok();
  const logger::Logger log = logger::Default();
  log.InfoContext(ctx, "停止驱动");
  // The caller's deadline, or the stop's own bound.
  srv->Stop(ctx.Deadline().value_or(base::Clock::now() + options_.server.shutdown_timeout));
  log.InfoContext(ctx, "驱动已停止");
  return base::Ok();
}

base::Result<std::string> HttpServerDriver::Schema(const base::Context&, sdk::driver::App&) {
  return service::Schema();
}

base::Result<base::Value> HttpServerDriver::Debug(const base::Context&, sdk::driver::App&, const std::string&) {
  return base::Error("不支持 debug");
}

base::Result<base::Value> HttpServerDriver::HttpProxy(const base::Context&, sdk::driver::App&, const std::string&,
                                                      const sdk::driver::Headers&, const std::string&) {
  return base::Error("不支持 http proxy 功能");
}

}  // namespace trel::internal::service
