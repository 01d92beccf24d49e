// The connection loop, the health check and the unary calls of the
// driver-manager link. The request streams are in streams.cc.
#include "sdk/driver/client.h"

#include <climits>

#include "base/format.h"
#include "json/json.h"
#include "logger/logger.h"
#include "sdk/driver/client_impl.h"
#include "sdk/driver/config.h"
#include "rpc/status_name.h"

namespace trel::sdk::driver {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1048576;
// How often a blocked wait looks at its context or at a closed connection.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Contexts keep deadlines on the steady clock while gRPC is given system time, so the remaining
// time is carried over: a deadline 3 s ahead becomes the system time now plus 3 s. A deadline
// already past stays in the past.
std::chrono::system_clock::time_point ToSystem(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

logger::Logger LogWith(const base::Context& ctx) { return logger::Default().WithContext(ctx); }

// The error of a unary answer: status false carries its message in `info`,
// taken as it is.
template <class Resp>
base::Status AnswerStatus(const Resp& resp) {
  if (!resp.status()) return base::Error(resp.info());
  return base::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

LinkSettings ReadSettings() {
  // Reads the configuration afresh at each call, so a rebuilt connection picks up the values
  // current at that time.
  const Config& c = Cfg();
  const DriverGrpcConfig& g = c.driver_grpc;
  LinkSettings s;
  s.target = base::Sprintf("%s:%d", g.host, g.port);
  s.request_time = g.health.request_time;
  s.retry = g.health.retry;
  s.wait_time = g.wait_time;
  s.timeout = g.timeout;
  // A limit that is not positive would refuse every message: use the
  // built-in 100 MiB instead. gRPC takes the size as an int.
  int64_t limit = g.limit > 0 ? g.limit : 100;
  // Compares before multiplying, so a huge limit cannot overflow. INT_MAX / kMiB is 2047: a limit
  // of 2047 gives 2146435072 bytes, while 2048 would be one byte above INT_MAX and is capped to
  // it.
  s.limit_bytes = limit > INT_MAX / kMiB ? INT_MAX : limit * kMiB;
  s.service_id = c.service_id;
  s.project = c.project;
  s.driver_id = c.driver.id;
  s.driver_name = c.driver.name;
  return s;
}

std::string CurrentGroup() { return Cfg().group_id.Get(); }

void ReplaceGroup(const std::string& group) { SetGroupID(group); }

base::Context LogContext(const std::string& module) {
  base::Context ctx = logger::NewModuleContext(base::Context::Background(), module);
  // The group is added only once it is known, so earlier log lines carry no empty group.
  if (std::string group = CurrentGroup(); !group.empty()) ctx = logger::NewGroupContext(ctx, std::move(group));
  return ctx;
}

base::Error RpcError(const grpc::Status& status) {
  std::string desc = status.error_message();
  // A call ended by its own time limit reads as in the platform's services.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) desc = "context deadline exceeded";
  return base::Error(rpc::ErrorText(status.error_code(), desc));
}

base::Error ClosingError() {
  return base::Error("rpc error: code = Canceled desc = grpc: the client connection is closing");
}

// ---------------------------------------------------------------------------
// ManagerConnection

ManagerConnection::ManagerConnection(std::shared_ptr<grpc::Channel> channel, int64_t max_message_bytes)
    : channel_(std::move(channel)),
      stub_(pb::DriverService::NewStub(channel_)),
      max_message_bytes_(max_message_bytes) {}

ManagerConnection::~ManagerConnection() = default;

// Registers the call and hands out shared ownership of channel and stub. The closed check and the
// insertion share one lock, so a call either gets an empty lease or is seen and cancelled by
// Close. Every lease obtained needs a Release before the context is destroyed, because calls_
// holds raw pointers.
ManagerConnection::Lease ManagerConnection::Acquire(grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  calls_.insert(call);
  return Lease{channel_, stub_};
}

void ManagerConnection::Release(grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

// Cancels the registered calls without waiting for them; each caller still receives its callback
// and releases its own lease. A second call does nothing.
void ManagerConnection::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Holding mu_ here keeps the contexts valid: a caller cannot get past Release, and so cannot
  // destroy its context, until the loop is over.
  for (grpc::ClientContext* call : calls_) call->TryCancel();
  // The channel (and its TCP connection) goes with the last lease.
  stub_.reset();
  channel_.reset();
}

bool ManagerConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Status ManagerConnection::WaitReady(const Lease& lease) const {
  // Passing true makes an idle channel start connecting; without it the state could stay idle and
  // the loop would not end.
  grpc_connectivity_state state = lease.channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (closed() || state == GRPC_CHANNEL_SHUTDOWN) return ClosingError();
    // The first failed connection attempt ends the wait, although gRPC itself would go on
    // retrying; trying again is left to the caller.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return base::Error("rpc error: code = Unavailable desc = connection error: the driver manager is unreachable");
    }
    // The wait is cut into 20 ms slices because Close does not wake it; the loop sees a closed
    // connection at the next slice.
    lease.channel->WaitForStateChange(state, std::chrono::system_clock::now() + kPollInterval);
    state = lease.channel->GetState(true);
  }
  return base::Ok();
}

namespace {

// A call's context that is done, as the platform's services report it.
base::Error ContextError(const base::Context& ctx) {
  // A context that is done counts as timed out once its deadline has passed, and as cancelled
  // otherwise.
  auto deadline = ctx.Deadline();
  if (deadline && Clock::now() >= *deadline) {
    return base::Error("rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  }
  return base::Error("rpc error: code = Canceled desc = context canceled");
}

}  // namespace

// Runs one asynchronous gRPC call and blocks until its callback has fired, so that cancellation of
// the context and closing of the connection can both end it early. The result is put into the same
// error texts whichever of them did.
base::Status ManagerConnection::Unary(const base::Context& ctx, const Start& start) {
  if (ctx.Done()) return ContextError(ctx);
  grpc::ClientContext call;
  if (auto deadline = ctx.Deadline()) call.set_deadline(ToSystem(*deadline));
  Lease lease = Acquire(&call);
  if (!lease) return ClosingError();

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  // The callback writes to this function's locals, and the request and response usually belong to
  // the caller's frame. The function therefore must not return before done is set, not even after
  // a cancellation.
  start(lease.stub->async(), &call, [&](grpc::Status s) {
    // Notifying while the lock is held keeps the waiter from returning and destroying cv and mu
    // before notify_all is finished.
    std::lock_guard lock(mu);
    status = std::move(s);
    done = true;
    cv.notify_all();
  });
  bool cancelled = false;
  {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, kPollInterval, [&] { return done; })) {
      // The caller's cancellation ends the call (gRPC keeps the deadline).
      if (!cancelled && ctx.Done()) {
        cancelled = true;
        // This only asks for the end; the loop goes on waiting until the callback delivers the
        // final status.
        call.TryCancel();
      }
    }
  }
  // Has to come before `call` goes out of scope, or Close could cancel a destroyed context.
  Release(&call);
  // An answer that arrived counts, even if the context ended in the meantime.
  if (status.ok()) return base::Ok();
  // A cancelled status alone does not say who cancelled, so the closed connection is checked first
  // and the caller's context second.
  if (status.error_code() == grpc::StatusCode::CANCELLED && closed()) return ClosingError();
  if (ctx.Done() && (status.error_code() == grpc::StatusCode::CANCELLED ||
                     status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return ContextError(ctx);
  }
  return RpcError(status);
}

// ---------------------------------------------------------------------------
// Client

Client::Client(App& app, Driver& driver) : impl_(std::make_shared<Impl>(app, driver)) {}

// Stop makes the loop end, the join waits for it, and only then are the remaining tasks waited
// for.
Client::~Client() {
  Stop();
  if (impl_->loop_thread.joinable()) impl_->loop_thread.join();
  impl_->WaitTasks();
}

void Client::Start() {
  std::lock_guard lock(impl_->life_mu);
  // Stop leaves `started` set, so a client runs once: a Start after Stop does nothing.
  if (impl_->started) return;
  impl_->started = true;
  impl_->stream_count = 0;
  impl_->streamed = false;
  auto [ctx, cancel] = LogContext("运行驱动").WithCancel();
  impl_->clean = cancel;
  // The thread holds its own reference to the implementation, which therefore lives at least as
  // long as the loop.
  impl_->loop_thread = std::thread([impl = impl_, ctx = ctx] { impl->Loop(ctx); });
}

void Client::Stop() {
  base::CancelFunc clean;
  {
    std::lock_guard lock(impl_->life_mu);
    // Nothing to do before Start or on a second Stop, because the first one takes the cancel
    // function out under the lock. The destructor relies on this after an explicit Stop.
    if (!impl_->started || !impl_->clean) return;
    clean = std::move(impl_->clean);
    impl_->clean = nullptr;
  }
  LogWith(LogContext("运行驱动")).Infof("停止驱动管理连接");
  clean();
  // Cancelling the context stops the loop's pauses, and closing the connection ends the calls in
  // progress. The loop thread is joined in the destructor, not here.
  impl_->CloseConnection();
}

base::Status Client::StopDriver(const base::Context& ctx) {
  std::lock_guard lock(impl_->lifecycle_mu);
  // Set before the driver is stopped and under the same lock, which is held through the driver's
  // Stop; it stays set even if that fails.
  impl_->driver_stopped = true;
  return impl_->driver.Stop(ctx, impl_->app);
}

// Waits until no spawned task is running or the context ends. The wait's own result is ignored
// because the count returned tells both cases apart: 0 means that everything finished.
size_t Client::Drain(const base::Context& ctx) {
  std::unique_lock lock(impl_->running_mu);
  (void)ctx.Wait(impl_->running_cv, lock, [&] { return impl_->running == 0; });
  return impl_->running;
}

int Client::StreamCount() const { return impl_->stream_count.load(); }

DeviceTables Client::TableOf(const std::string& device) const { return impl_->devices.TableOf(device); }

std::optional<std::string> Client::LastTableOf(const std::string& device) const {
  return impl_->devices.LastTable(device);
}

std::set<std::string> Client::TablesOf(const std::string& device) const { return impl_->devices.Tables(device); }

std::shared_ptr<ManagerConnection> Client::Impl::Current() {
  std::shared_lock l(lock);
  return conn;
}

// A failed connection and a connection given up by the health check end alike: after a pause of
// the wait time the next round builds a new one. Only the end of the context leaves the loop.
void Client::Impl::Loop(const base::Context& ctx) {
  while (!ctx.Done()) {
    LinkSettings s = ReadSettings();
    if (base::Status st = RunOnce(ctx); !st.ok()) LogWith(ctx).Errorf("%s", st.error().message());
    if (ctx.SleepFor(s.wait_time)) break;
  }
}

base::Status Client::Impl::RunOnce(const base::Context& ctx) {
  RETURN_IF_ERROR(ConnDriver());
  // A child context lets the end of this connection stop the supervisors while the loop itself
  // carries on; a stop of the loop reaches it too.
  auto [run_ctx, cancel] = ctx.WithCancel();
  std::vector<std::thread> supervisors = StartSupervisors(run_ctx);
  // Blocks for the life of the connection; its return means that the connection is to be given up.
  HealthCheck(run_ctx);
  cancel();
  // Must come before the joins, since a supervisor may be blocked on a stream that ends only when
  // the connection closes.
  CloseConnection();
  // Closing ended every stream and the supervisors' pauses end with the run
  // context, so this returns promptly.
  for (std::thread& t : supervisors) t.join();
  return base::Ok();
}

base::Status Client::Impl::ConnDriver() {
  // Held exclusively until the new connection is in place, so Current() waits meanwhile. gRPC
  // creates the channel without connecting, so success here does not mean that the manager can be
  // reached; the health check finds that out.
  std::unique_lock l(lock);
  LinkSettings s = ReadSettings();
  LogWith(LogContext("运行驱动")).Infof("连接driver: 配置=%+v", Cfg().driver_grpc);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(s.limit_bytes));
  args.SetMaxSendMessageSize(static_cast<int>(s.limit_bytes));
  // A connection of our own, not shared with earlier ones, so that a
  // rebuilt connection starts afresh; and a lost manager is looked for
  // again at least every wait time.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.wait_time).count();
  // The wait time bounds the reconnect backoff, kept within 100 ms to 2 minutes. A wait of 5 s
  // gives a first backoff of 1000 ms and a maximum of 5000 ms; a wait of 50 ms gives 100 ms for
  // both.
  int backoff_ms = static_cast<int>(std::clamp<int64_t>(wait_ms, 100, 120000));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(backoff_ms, 1000));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff_ms);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(s.target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return base::Errorf("grpc.Dial error: %w", base::Error("cannot create a channel to " + s.target));
  conn = std::make_shared<ManagerConnection>(std::move(channel), s.limit_bytes);
  return base::Ok();
}

void Client::Impl::CloseConnection() {
  std::unique_lock l(lock);
  // The closed connection stays in `conn` until ConnDriver replaces it, so calls in between fail
  // with the closing error; kNotConnected is for the time before the first connection.
  if (conn) conn->Close();
}

void Client::Impl::HealthCheck(const base::Context& ctx) {
  LinkSettings s = ReadSettings();
  // A retry of 2 means 3 attempts a round; a negative value counts as 0 and still allows one.
  const int64_t attempts = std::max<int64_t>(s.retry, 0) + 1;
  // The time the streams get to open before they are counted: a wait of 5 s and a retry of 3 give
  // 15 s. With a retry of 0 the window is empty and the count is checked practically every round.
  const auto stream_window = std::chrono::duration_cast<Clock::duration>(s.wait_time * std::max<int64_t>(s.retry, 0));
  LogWith(ctx).Infof("健康检查: 启动");
  Clock::time_point stream_deadline = Clock::now() + stream_window;
  const base::Context hctx = logger::NewModuleContext(ctx, "健康检查");

  pb::HealthCheckRequest req;
  req.set_service(s.service_id);
  req.set_projectid(s.project);
  req.set_driverid(s.driver_id);
  for (;;) {
    if (ctx.Done()) {
      LogWith(ctx).Infof("健康检查: 停止");
      return;
    }
    LogWith(hctx).Debugf("健康检查: 开始");
    bool answered = false;
    for (int64_t attempt = 1; attempt <= attempts && !ctx.Done(); ++attempt) {
      pb::HealthCheckResponse resp;
      // Stands as the result when there is no connection to ask.
      base::Status st = ClosingError();
      if (std::shared_ptr<ManagerConnection> c = Current()) {
        // Each attempt has its own time limit, derived from the run context so that a stop ends it
        // early.
        st = c->Unary(ctx.WithTimeout(s.request_time), [&](auto* async, grpc::ClientContext* call, auto done) {
          async->HealthCheck(call, &req, &resp, std::move(done));
        });
      }
      if (!st.ok()) {
        LogWith(logger::NewErrorContext(hctx, &st.error())).Errorf("健康检查: 健康检查第 %d 次错误", attempt);
        // No pause after the last attempt: the rebuild should not be delayed further, and Loop
        // pauses before it anyway.
        if (attempt < attempts) ctx.SleepFor(s.wait_time);
        continue;
      }
      // Any reply counts as answered, since it proves that the link works. Errors reported with
      // SERVING are only logged, and a status handled by neither branch keeps the connection as
      // well.
      answered = true;
      if (resp.status() == pb::HealthCheckResponse::SERVING) {
        LogWith(hctx).Debugf("健康检查: 正常");
        for (const pb::Error& e : resp.errors()) {
          std::string code = pb::Error::ErrorCode_Name(e.code());
          // Protobuf gives an empty name for a value this build does not know, so the number is
          // logged instead.
          if (code.empty()) code = std::to_string(static_cast<int>(e.code()));
          LogWith(hctx).Errorf("健康检查: code=%s,错误=%s", code, e.message());
        }
      } else if (resp.status() == pb::HealthCheckResponse::SERVICE_UNKNOWN) {
        LogWith(hctx).Errorf("健康检查: 服务端未找到本驱动服务");
        // The manager does not know this driver, which a further check on the same link would not
        // change; returning has the connection rebuilt.
        return;
      }
      break;
    }
    if (!answered) {
      if (ctx.Done()) continue;  // stopping: says so at the top of the loop
      return;                    // every attempt failed: rebuild
    }
    // A link can answer health checks while its request streams are gone, so once per window the
    // open streams are counted too, and too few of them lead to a rebuild.
    if (Clock::now() > stream_deadline) {
      stream_deadline = Clock::now() + stream_window;
      int count = stream_count.load();
      LogWith(hctx).Debugf("健康检查: 找到流数量=%d", count);
      if (count < kExpectedStreams) {
        LogWith(hctx).Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", kExpectedStreams, count);
        return;
      }
    }
    ctx.SleepFor(s.wait_time);
  }
}

bool Client::Impl::Spawn(std::function<void()> fn) {
  auto finished = [this] {
    std::lock_guard lock(running_mu);
    if (--running == 0) running_cv.notify_all();
  };
  {
    std::lock_guard lock(running_mu);
    // Counted before the task is handed over; otherwise Drain could see 0 while an accepted task
    // had not started yet.
    ++running;
  }
  // The task holds a reference to the implementation, which also keeps the raw pointer inside
  // `finished` valid until the task is over.
  bool started = tasks.Run([self = shared_from_this(), fn = std::move(fn), finished] {
    fn();
    finished();
  });
  // A refused task will never run, so its count is taken back here; otherwise Drain would wait for
  // it until its deadline.
  if (!started) finished();
  return started;
}

void Client::Impl::WaitTasks() { tasks.Join(); }

// ---------------------------------------------------------------------------
// Unary calls

namespace {

// The connection for a unary call, or the error to return.
base::Result<std::shared_ptr<ManagerConnection>> ConnectionFor(Client::Impl& impl) {
  std::shared_ptr<ManagerConnection> c = impl.Current();
  if (!c) return base::Error(kNotConnected);
  return c;
}

// Sends the JSON document `doc` for this driver's project through the
// unary method that `start` begins: start(async, call, &request, &response, done).
template <class Start>
base::Result<pb::Response> SendDocument(Client::Impl& impl, const base::Context& ctx, std::string doc, Start start) {
  ASSIGN_OR_RETURN(std::shared_ptr<ManagerConnection> c, ConnectionFor(impl));
  pb::Request req;
  req.set_project(Cfg().project);
  req.set_data(std::move(doc));
  pb::Response resp;
  // The request and response can be passed as pointers to locals because Unary does not return
  // before the call has ended.
  RETURN_IF_ERROR(c->Unary(ctx, [&](auto* async, grpc::ClientContext* call, auto done) {
    start(async, call, &req, &resp, std::move(done));
  }));
  return resp;
}

}  // namespace

base::Status Client::WriteEvent(const base::Context& ctx, const Event& event) {
  // An incomplete event is refused here, before anything is serialized or sent.
  if (event.table.empty() || event.id.empty() || event.event_id.empty()) return base::Error("表、设备或事件ID为空");
  ASSIGN_OR_RETURN(std::string doc, json::Marshal(event));
  ASSIGN_OR_RETURN(pb::Response resp, SendDocument(*impl_, ctx, std::move(doc), [](auto* async, auto... args) {
                     async->Event(std::move(args)...);
                   }));
  return AnswerStatus(resp);
}

base::Status Client::FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                                base::Value* dst) {
  if (id.empty()) return base::Error("设备ID为空");
  ASSIGN_OR_RETURN(std::shared_ptr<ManagerConnection> c, ConnectionFor(*impl_));
  const Config& cfg = Cfg();
  pb::TableDataRequest req;
  req.set_projectid(cfg.project);
  req.set_service(cfg.service_id);
  req.set_driverid(cfg.driver.id);
  req.set_tableid(table);
  req.set_tabledataid(id);
  pb::Response resp;
  RETURN_IF_ERROR(c->Unary(ctx, [&](auto* async, grpc::ClientContext* call, auto done) {
    async->FindTableData(call, &req, &resp, std::move(done));
  }));
  RETURN_IF_ERROR(AnswerStatus(resp));
  // An empty result is a success that leaves *dst untouched, so a caller that must tell the cases
  // apart has to look at dst.
  if (resp.result().empty() || dst == nullptr) return base::Ok();
  // Parsed into a separate value first, so a malformed result leaves the caller's *dst as it was.
  base::Result<base::Value> value = json::ParseValue(resp.result());
  if (!value.ok()) return base::Errorf("解析请求结果错误: %v", value.error().message());
  *dst = std::move(value).value();
  return base::Ok();
}

base::Status Client::RunLog(const base::Context& ctx, const Log& log) {
  if (log.serial_no.empty()) return base::Error("流水号为空");
  ASSIGN_OR_RETURN(std::string doc, json::Marshal(log));
  ASSIGN_OR_RETURN(pb::Response resp, SendDocument(*impl_, ctx, std::move(doc), [](auto* async, auto... args) {
                     async->CommandLog(std::move(args)...);
                   }));
  return AnswerStatus(resp);
}

base::Status Client::UpdateTableData(const base::Context& ctx, const TableData& data, base::Value::Map* dst) {
  if (data.table_id.empty() || data.id.empty()) return base::Error("表或记录id为空");
  ASSIGN_OR_RETURN(std::string doc, json::Marshal(data));
  ASSIGN_OR_RETURN(pb::Response resp, SendDocument(*impl_, ctx, std::move(doc), [](auto* async, auto... args) {
                     async->UpdateTableData(std::move(args)...);
                   }));
  RETURN_IF_ERROR(AnswerStatus(resp));
  if (resp.result().empty() || dst == nullptr) return base::Ok();
  // Here the result is decoded directly into *dst, and a decoding error is returned without the
  // added prefix FindDevice uses.
  return json::Unmarshal(resp.result(), *dst);
}

}  // namespace trel::sdk::driver
