// The seven request streams of the driver-manager link: a supervisor per
// stream keeps it open, its receiving loop starts one task per request, and
// every task calls the driver and sends exactly one reply on the stream.
#include <exception>
#include <string>
#include <utility>

#include "base/format.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "metrics/ingestor.h"
#include "sdk/driver/client_impl.h"
#include "sdk/driver/protocol.h"

namespace trel::sdk::driver {

namespace {

logger::Logger LogWith(const base::Context& ctx) { return logger::Default().WithContext(ctx); }

// The open stream as the request tasks see it: they may outlive the
// receiving loop, so the call lives until the last of them is done.
// Replies are sent one at a time under `write_mu`.
template <class K>
struct StreamState {
  grpc::ClientContext call;  // declared first: destroyed after `rw`
  std::unique_ptr<grpc::ClientReaderWriter<typename K::Result, typename K::Request>> rw;
  std::mutex write_mu;
  bool finished = false;  // the call is over; nothing more can be sent
  int64_t max_message_bytes = 0;
};

// Sends one reply; a reply that cannot be sent is logged with `failure` and
// dropped.
template <class K>
void SendReply(StreamState<K>& st, const base::Context& log_ctx, const std::string& request, std::string body,
               std::string_view failure) {
  typename K::Result reply;
  reply.set_request(request);
  K::SetBody(reply, std::move(body));
  base::Status sent = base::Ok();
  // Measured after the request id and the body are both set, because the limit applies to the
  // whole encoded message. A reply of exactly max_message_bytes is still sent.
  const auto size = static_cast<int64_t>(reply.ByteSizeLong());
  if (size > st.max_message_bytes) {
    // Sending it would end the whole stream; refuse this one reply only.
    sent = base::Errorf("rpc error: code = ResourceExhausted desc = trying to send message larger than max (%d vs. %d)",
                        size, st.max_message_bytes);
  } else {
    std::lock_guard lock(st.write_mu);
    // `finished` is tested under the same lock that Handle holds while it finishes the call, so no
    // Write can follow Finish. A finished call and a refused Write are both logged as "EOF".
    if (st.finished || !st.rw->Write(reply)) sent = base::Error("EOF");
  }
  if (!sent.ok()) LogWith(logger::NewErrorContext(log_ctx, &sent.error())).Errorf("%s", failure);
}

// Calls the driver; an exception escaping it becomes a failed result, so
// that the manager still gets its one reply.
template <class Fn>
GrpcResult Guarded(const base::Context& log_ctx, std::string_view tag, Fn&& fn) {
  try {
    return fn();
  } catch (const base::Error& err) {
    // An error that already carries a stack keeps it, since that one points to where the error
    // arose; otherwise the stack of this handler is added for the log. The manager gets just the
    // message.
    LogWith(log_ctx).Errorf("%s: 驱动异常: %+v", tag, err.has_stack() ? err : err.WithStack());
    return FailResult(err.message());
  } catch (const std::exception& e) {
    base::Error err = base::Error(e.what()).WithStack();
    LogWith(log_ctx).Errorf("%s: 驱动异常: %+v", tag, err);
    return FailResult(e.what());
  } catch (...) {
    constexpr const char* kUnknown = "未知异常";
    LogWith(log_ctx).Errorf("%s: 驱动异常: %s", tag, kUnknown);
    return FailResult(kUnknown);
  }
}

// Turns the driver's answer into the reply envelope: an error keeps only its message text and gets
// code 400, a value is moved in under code 200.
GrpcResult FromValue(base::Result<base::Value> r) {
  if (!r.ok()) return FailResult(r.error().message());
  return OkResult(std::move(r).value());
}

// ---------------------------------------------------------------------------
// The seven kinds of stream. Each names its messages, how it opens, its log
// texts, the log context of a request and how a request is served.

struct SchemaKind {
  using Request = pb::SchemaRequest;
  using Result = pb::SchemaResult;
  static constexpr const char* kTag = "schema";
  static constexpr const char* kModule = "Schema";
  static constexpr const char* kSendFailure = "schema: 配置返回到驱动管理错误";
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); }
  static void SetBody(Result& r, std::string b) { r.set_message(std::move(b)); }
  static base::Context RequestContext(base::Context ctx, const Request&) { return ctx; }
  static void Receipt(const base::Context& ctx, const Request&) { LogWith(ctx).Debugf("schema: 接收到查询请求"); }
  static GrpcResult Serve(Client::Impl& impl, const base::Context& ctx, const Request&) {
    base::Result<std::string> r = impl.driver.Schema(ctx, impl.app);
    if (!r.ok()) return FailResult(r.error().message());
    return OkResult(base::Value(std::move(r).value()));
  }
};

struct StartKind {
  using Request = pb::StartRequest;
  using Result = pb::StartResult;
  static constexpr const char* kTag = "start";
  static constexpr const char* kModule = "启动驱动";
  static constexpr const char* kSendFailure = "start: 启动驱动结果返回到驱动管理错误";
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.StartStream(c); }
  static void SetBody(Result& r, std::string b) { r.set_message(std::move(b)); }
  static base::Context RequestContext(base::Context ctx, const Request&) { return ctx; }
  // Written by the receiving loop (StartSteps), before the task starts.
  static void Receipt(const base::Context&, const Request&) {}
  // The number StartSteps gave the request as it arrived.
  static constexpr base::ContextKey kSequence{"startSequence"};
  // Applies the configuration unless the driver is stopped or a later request was applied first.
  // Tasks may reach the lock in another order than their requests arrived: if request 5 gets here
  // before request 4, applied_start is 5, and 4 is then answered as a success without calling the
  // driver.
  static GrpcResult Serve(Client::Impl& impl, const base::Context& ctx, const Request& req) {
    // Held until driver.Start returns, so two starts cannot overlap. A start waiting here is
    // already using up its request timeout.
    std::lock_guard lock(impl.lifecycle_mu);
    if (impl.driver_stopped) return FailResult(kDriverStopping);
    if (const uint64_t* seq = ctx.Value<uint64_t>(kSequence)) {
      if (*seq < impl.applied_start) {
        LogWith(ctx).Infof("start: 已按更新的启动请求启动, 本次配置不再应用");
        return OkResult(nullptr);
      }
      // Recorded before the driver is called, so a start that fails still keeps older
      // configurations from being applied after it.
      impl.applied_start = *seq;
    }
    base::Status st = impl.driver.Start(ctx, impl.app, req.config());
    if (!st.ok()) return FailResult(st.error().message());
    return OkResult(nullptr);
  }
};

struct RunKind {
  using Request = pb::RunRequest;
  using Result = pb::RunResult;
  static constexpr const char* kTag = "执行指令";
  static constexpr const char* kModule = "执行指令";
  static constexpr const char* kSendFailure = "执行指令: 执行指令结果返回到驱动管理错误";
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.RunStream(c); }
  static void SetBody(Result& r, std::string b) { r.set_message(std::move(b)); }
  // Made before the request is served, so the receipt line, the driver call and the log line of an
  // unsent reply share one context with the request's table and device ids.
  static base::Context RequestContext(base::Context ctx, const Request& req) {
    return logger::NewTDMContext(ctx, req.tableid(), req.id(), kModule);
  }
  static void Receipt(const base::Context& ctx, const Request& req) {
    LogWith(ctx).Debugf("执行指令: 设备表=%s,设备=%s,指令=%s", req.tableid(), req.id(), req.command());
  }
  static Command ToCommand(const Request& req) {
    return Command{req.tableid(), req.id(), req.serialno(), base::Bytes{req.command()}};
  }
  static GrpcResult Serve(Client::Impl& impl, const base::Context& ctx, const Request& req) {
    return FromValue(impl.driver.Run(ctx, impl.app, ToCommand(req)));
  }
};

// Uses the same messages as RunKind and builds its command with RunKind::ToCommand. What differs
// is the stream it opens and the driver method it calls, so a change to ToCommand affects both
// kinds.
struct WriteTagKind {
  using Request = pb::RunRequest;
  using Result = pb::RunResult;
  static constexpr const char* kTag = "写数据点";
  static constexpr const char* kModule = "写数据点";
  static constexpr const char* kSendFailure = "写数据点: 写数据点执行结果返回到驱动管理错误";
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.WriteTagStream(c); }
  static void SetBody(Result& r, std::string b) { r.set_message(std::move(b)); }
  static base::Context RequestContext(base::Context ctx, const Request& req) {
    return logger::NewTDMContext(ctx, req.tableid(), req.id(), kModule);
  }
  static void Receipt(const base::Context& ctx, const Request& req) {
    LogWith(ctx).Debugf("写数据点: 设备表=%s,设备=%s,指令=%s", req.tableid(), req.id(), req.command());
  }
  static GrpcResult Serve(Client::Impl& impl, const base::Context& ctx, const Request& req) {
    return FromValue(impl.driver.WriteTag(ctx, impl.app, RunKind::ToCommand(req)));
  }
};

// Passes one command with a list of device ids to the driver in a single call, so the manager gets
// one reply for the whole batch, not one per device.
struct BatchRunKind {
  using Request = pb::BatchRunRequest;
  using Result = pb::BatchRunResult;
  static constexpr const char* kTag = "批量执行指令";
  static constexpr const char* kModule = "批量执行指令";
  static constexpr const char* kSendFailure = "批量执行指令: 批量执行指令结果返回到驱动管理错误";
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.BatchRunStream(c); }
  static void SetBody(Result& r, std::string b) { r.set_message(std::move(b)); }
  static base::Context RequestContext(base::Context ctx, const Request& req) {
    return logger::NewTableContext(ctx, req.tableid());
  }
  static std::vector<std::string> Ids(const Request& req) { return {req.id().begin(), req.id().end()}; }
  static void Receipt(const base::Context& ctx, const Request& req) {
    LogWith(ctx).Debugf("批量执行指令: 设备表=%s,设备=%+v,指令=%s", req.tableid(), Ids(req), req.command());
  }
  static GrpcResult Serve(Client::Impl& impl, const base::Context& ctx, const Request& req) {
    BatchCommand cmd{req.tableid(), Ids(req), req.serialno(), base::Bytes{req.command()}};
    return FromValue(impl.driver.BatchRun(ctx, impl.app, cmd));
  }
};

struct DebugKind {
  using Request = pb::Debug;
  using Result = pb::Debug;
  static constexpr const char* kTag = "调试";
  static constexpr const char* kModule = "调试";
  static constexpr const char* kSendFailure = "调试: 调试结果返回到驱动管理错误";
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); }
  // The body goes into `data` here and in HttpProxyKind, but into `message` in the other kinds;
  // SetBody hides that difference from SendReply.
  static void SetBody(Result& r, std::string b) { r.set_data(std::move(b)); }
  static base::Context RequestContext(base::Context ctx, const Request&) { return ctx; }
  static void Receipt(const base::Context& ctx, const Request& req) { LogWith(ctx).Debugf("调试: 请求数据=%s", req.data()); }
  static GrpcResult Serve(Client::Impl& impl, const base::Context& ctx, const Request& req) {
    return FromValue(impl.driver.Debug(ctx, impl.app, req.data()));
  }
};

struct HttpProxyKind {
  using Request = pb::HttpProxyRequest;
  using Result = pb::HttpProxyResult;
  static constexpr const char* kTag = "httpProxy";
  static constexpr const char* kModule = "Http代理";
  static constexpr const char* kSendFailure = "httpProxy: 请求结果返回到驱动管理错误";
  static auto Open(pb::DriverService::Stub& s, grpc::ClientContext* c) { return s.HttpProxyStream(c); }
  static void SetBody(Result& r, std::string b) { r.set_data(std::move(b)); }
  static base::Context RequestContext(base::Context ctx, const Request&) { return ctx; }
  static void Receipt(const base::Context& ctx, const Request& req) {
    // Tested first so that the headers are not decoded and formatted for a line that would not be
    // written.
    if (!logger::IsLevelEnabled(logger::kDebugLevel)) return;
    // The headers as they decode, secret values as "***".
    std::string shown = base::Sprintf("(%d 字节, 无法解析)", req.headers().size());
    // If decoding fails, `shown` stays the byte count: secret values cannot be picked out of text
    // that does not decode, so the raw headers are kept out of the line.
    if (base::Result<Headers> decoded = DecodeProxyHeaders(req.headers()); decoded.ok()) {
      for (auto& [name, values] : *decoded) {
        // Replaces the values but keeps their number, so a secret header with two values is shown
        // with two "***" entries.
        if (logger::IsSecretName(name)) values.assign(values.size(), std::string(logger::kRedacted));
      }
      shown = base::Sprintf("%v", *decoded);
    }
    LogWith(ctx).Debugf("httpProxy: type=%s,header=%s,请求数据=%s", req.type(), shown, req.data());
  }
  static GrpcResult Serve(Client::Impl& impl, const base::Context& ctx, const Request& req) {
    Headers headers;
    // Empty text is not a JSON document and would fail to decode. It stands for a request without
    // headers, and the driver is called with an empty set.
    if (!req.headers().empty()) {
      base::Result<Headers> decoded = DecodeProxyHeaders(req.headers());
      if (!decoded.ok()) return FailResult(base::Sprintf("httpProxy流错误:%v", decoded.error().message()));
      headers = std::move(decoded).value();
    }
    return FromValue(impl.driver.HttpProxy(ctx, impl.app, req.type(), headers, req.data()));
  }
};

// ---------------------------------------------------------------------------

template <class K>
class StreamRunner {
 public:
  explicit StreamRunner(Client::Impl& impl) : impl_(impl) {}

  // Supervisor: keeps the stream open while the run context lives.
  void Supervise(const base::Context& run_ctx) {
    // The run context is looked at only between streams. While a stream is open this thread stays
    // inside Handle, so a shutdown also has to end the call before the loop can stop.
    while (!run_ctx.Done()) {
      LogWith(LogContext(K::kModule)).Infof("%s: 启动stream", K::kTag);
      base::Status st = Handle();
      if (!st.ok()) {
        LogWith(logger::NewErrorContext(LogContext(K::kModule), &st.error())).Errorf("%s: stream创建错误", K::kTag);
      }
      // The pause follows each ended stream, whether it failed to open or served requests for
      // hours, so a manager that is down is not called in a tight loop. The settings are read
      // again each round, so a changed wait time applies from the next pause.
      if (run_ctx.SleepFor(ReadSettings().wait_time)) break;
    }
    LogWith(LogContext(K::kModule)).Infof("%s: 通过上下文关闭stream检查", K::kTag);
  }

 private:
  // Opens and serves the stream; returns what ended it.
  base::Status Handle() {
    // Fetched anew for each attempt, so a stream reopened after a reconnect uses the connection
    // that is current then. The shared pointer keeps that connection alive until Release below.
    std::shared_ptr<ManagerConnection> conn = impl_.Current();
    if (!conn) return base::Error(kNotConnected);
    auto st = std::make_shared<StreamState<K>>();
    st->max_message_bytes = conn->max_message_bytes();
    // The lease is tied to the address of st->call. Once it is granted, each way out of this
    // function must hand the same address back through Release, while `st` still exists.
    ManagerConnection::Lease lease = conn->Acquire(&st->call);
    if (!lease) return ClosingError();
    if (base::Status ready = conn->WaitReady(lease); !ready.ok()) {
      conn->Release(&st->call);
      return ready;
    }
    LinkSettings s = ReadSettings();
    // Metadata has to be added before K::Open, because gRPC sends it when the call starts; entries
    // added later would not reach the manager.
    for (auto& [name, value] : StreamMetadata(s.service_id, s.project, s.driver_id, s.driver_name)) {
      st->call.AddMetadata(name, value);
    }
    st->rw = K::Open(*lease.stub, &st->call);
    LogWith(LogContext(K::kModule)).Infof("%s: stream连接成功", K::kTag);
    // Counts a reconnect when a stream opens while no other is open and some stream had been open
    // before. The very first one finds a count of 0 but `streamed` false, so it only sets the
    // flag. Six more opening beside it find counts of 1 to 6 and skip the exchange. After all
    // seven have ended, the next to open adds one.
    if (impl_.stream_count.fetch_add(1) == 0 && impl_.streamed.exchange(true)) {
      metrics::Ingestor().manager_reconnects.Get().Add();
    }

    typename K::Request req;
    // Reads without `write_mu`: gRPC allows one reader beside one writer, and this loop is the
    // stream's sole reader. Read returns false once the call is over, and Finish then tells why.
    while (st->rw->Read(&req)) {
      OnRequest(st, std::move(req));
      // The message was moved from, so its content is unspecified; the next Read gets a fresh one.
      req = typename K::Request();
    }

    impl_.stream_count.fetch_sub(1);
    grpc::Status status;
    {
      // Waits for a reply being written, then finishes the call and sets `finished` in the same
      // critical section. Tasks still running hold `st` and may try to reply later; they find the
      // flag set and do not touch the stream.
      std::lock_guard lock(st->write_mu);
      bool half_closed = st->rw->WritesDone();
      status = st->rw->Finish();
      st->finished = true;
      // A call that ended on its own cannot be half-closed any more; only a
      // live call refusing it is a fault worth a line.
      if (!half_closed && status.ok() && !conn->closed()) {
        LogWith(LogContext(K::kModule)).Errorf("%s: stream关闭错误", K::kTag);
      }
    }
    conn->Release(&st->call);
    // An end with status OK is returned as an error too, so Supervise logs whatever ended the
    // stream before it opens the next.
    if (status.ok()) return base::Error("EOF");
    // A cancellation on a connection that was closed on this side is reported like a refused
    // lease, not as a failure of the remote call.
    if (status.error_code() == grpc::StatusCode::CANCELLED && conn->closed()) return ClosingError();
    return RpcError(status);
  }

  void OnRequest(const std::shared_ptr<StreamState<K>>& st, typename K::Request req) {
    base::Context log_ctx = LogContext(K::kModule);
    if constexpr (std::is_same_v<K, StartKind>) {
      // Compiled for StartKind alone, as StartSteps reads a config() that other requests need not
      // have. It also replaces log_ctx with one that carries the sequence number, so it must run
      // before the task copies log_ctx.
      if (!StartSteps(*st, req, log_ctx)) return;
    }
    Client::Impl& impl = impl_;
    // Captures the Impl by reference and not `this`, since the runner is gone once Supervise
    // returns while a task may still be working. `st` is shared to keep the call alive, and `req`
    // is copied because the branch below still needs it when no task starts.
    auto task = [&impl, st, req, log_ctx] {
      // The time limit starts when the task runs, not when the request was read, and uses the
      // settings of that moment.
      base::Context ctx = K::RequestContext(log_ctx, req).WithTimeout(ReadSettings().timeout);
      K::Receipt(ctx, req);
      GrpcResult result = Guarded(ctx, K::kTag, [&] { return K::Serve(impl, ctx, req); });
      // Tasks finish in any order, so replies may leave in another order than the requests came.
      // The request id copied into each reply is what ties the two together.
      SendReply<K>(*st, ctx, req.request(), EncodeEnvelope(result), K::kSendFailure);
    };
    // When no task can be started, the receiving loop answers the request itself, so the manager
    // is not left waiting for a reply.
    if (!impl_.Spawn(task)) {
      base::Error err("无法创建请求任务");
      LogWith(logger::NewErrorContext(log_ctx, &err)).Errorf("%s: %s", K::kTag, err.message());
      SendReply<K>(*st, log_ctx, req.request(), EncodeEnvelope(FailResult(err.message())), K::kSendFailure);
    }
  }

  // The start request's own steps, in the receiving loop: log level, group
  // id and device index. False when the configuration does not decode (the
  // failure is answered here and the driver is not called).
  bool StartSteps(StreamState<K>& st, const typename K::Request& req, base::Context& log_ctx) {
    LogWith(logger::NewModuleContext(base::Context::Background(), K::kModule)).Debugf("start: 接收到开始请求");
    base::Result<StartConfig> cfg = DecodeStartConfig(req.config());
    if (!cfg.ok()) {
      SendReply<K>(st, log_ctx, req.request(), EncodeEnvelope(FailResult(cfg.error().message())),
                   "start: 解析配置的错误返回到驱动管理错误");
      return false;
    }
    // The settings below are applied on the receiving thread, in the order of arrival, and before
    // the task exists. The newest configuration therefore wins here whatever order the tasks run
    // in, even if Serve later passes over an older start.
    if (cfg->debug.has_value()) logger::SetLevel(*cfg->debug ? logger::kDebugLevel : logger::kInfoLevel);
    if (!cfg->group_id.empty()) ReplaceGroup(cfg->group_id);
    impl_.devices.Rebuild(*cfg);
    // fetch_add returns the old count, so a counter at 4 gives this request 5. The counter belongs
    // to the Impl and goes on counting across reopened streams; a configuration that did not
    // decode takes no number.
    log_ctx = LogContext(K::kModule).WithValue(StartKind::kSequence, impl_.start_requests.fetch_add(1) + 1);
    return true;
  }

  Client::Impl& impl_;
};

// Runs one kind's supervisor on its own thread. The context is copied into the thread, but the
// Impl is held by reference and must outlive it.
template <class K>
std::thread Supervisor(Client::Impl& impl, const base::Context& run_ctx) {
  return std::thread([&impl, run_ctx] { StreamRunner<K>(impl).Supervise(run_ctx); });
}

}  // namespace

// One thread per kind, so a stream that fails waits and reopens without holding up the others. The
// threads are returned joinable: the caller has to join them before the vector is destroyed, or
// std::terminate is called.
std::vector<std::thread> Client::Impl::StartSupervisors(const base::Context& run_ctx) {
  std::vector<std::thread> out;
  out.push_back(Supervisor<SchemaKind>(*this, run_ctx));
  out.push_back(Supervisor<StartKind>(*this, run_ctx));
  out.push_back(Supervisor<RunKind>(*this, run_ctx));
  out.push_back(Supervisor<WriteTagKind>(*this, run_ctx));
  out.push_back(Supervisor<BatchRunKind>(*this, run_ctx));
  out.push_back(Supervisor<DebugKind>(*this, run_ctx));
  out.push_back(Supervisor<HttpProxyKind>(*this, run_ctx));
  return out;
}

}  // namespace trel::sdk::driver
