#include "internal/ingest/request.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/format.h"
#include "internal/ingest/parse_result.h"
#include "internal/ingest/redact.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "metrics/ingestor.h"
#include "scriptlib/engine/slots.h"
#include "sdk/driver/publish_watch.h"

namespace trel::internal::ingest {

using runtime::ScriptVM;

namespace {

constexpr bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The request as the log shows it when it cannot be turned into a script
// object.
std::string DescribeRequest(const http::HttpRequest& r) {
  return base::Sprintf("&{Method:%s URL:%s Proto:%s Header:%d fields ContentLength:%d RemoteAddr:%s}", r.method,
                       UrlForLog(r.URL()), r.proto(), r.headers.size(), r.body.size(), r.remote_addr);
}

// Whether a line of `kind` that devices can cause over and over may go out
// now (RequestTable::noise); if so, the note it ends with.
std::optional<std::string> Allow(const RequestTable& t, std::string_view kind) {
  return logger::AllowedNote(t.noise.get(), kind);
}

}  // namespace

std::map<std::string, std::string> ParseCookies(const http::HttpHeader& headers) {
  std::map<std::string, std::string> out;
  for (const http::HttpHeader::Entry& e : headers.entries()) {
    if (e.name != "Cookie") continue;
    std::string_view line = TrimBlanks(e.value);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = TrimBlanks(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (name.empty()) continue;
      bool ok = true;
      for (unsigned char c : name) ok = ok && http::IsTokenByte(c);
      if (!ok) continue;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      for (unsigned char c : value) ok = ok && IsCookieValueByte(c);
      if (!ok) continue;
      out.insert_or_assign(std::string(name), std::string(value));
    }
  }
  return out;
}

base::Result<engine::JsValue> NewRequest(ScriptVM& vm, const http::HttpRequest& r) {
  // The object is written as one JSON text and parsed by the engine in a
  // single call: it runs for every request, and building it property by
  // property costs an engine lock and an allocation per call. JSON keeps
  // the members in the order written, which is the order scripts see.
  thread_local std::string text;
  text.clear();
  auto key = [&](std::string_view name) {
    json::AppendString(text, name);
    text += ':';
  };
  // {"name":"value",...} and {"name":["v1","v2"],...} from name/value pairs.
  auto string_map = [&](const auto& pairs) {
    text += '{';
    bool first = true;
    for (const auto& [name, value] : pairs) {
      if (!first) text += ',';
      first = false;
      key(name);
      json::AppendString(text, value);
    }
    text += '}';
  };
  auto list_map = [&](const auto& pairs) {
    text += '{';
    bool first = true;
    for (const auto& [name, values] : pairs) {
      if (!first) text += ',';
      first = false;
      key(name);
      text += '[';
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ',';
        json::AppendString(text, values[i]);
      }
      text += ']';
    }
    text += '}';
  };
  text += '{';
  key("url");
  json::AppendString(text, r.URL());
  text += ',';
  key("remoteAddr");
  json::AppendString(text, r.remote_addr);
  text += ',';
  key("method");
  json::AppendString(text, r.method);
  text += ',';

  key("headers");
  {
    // Names are canonical already; values of a repeated name stay together
    // in order, names in the order they first came.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> headers;
    headers.reserve(r.headers.size());
    for (const http::HttpHeader::Entry& e : r.headers.entries()) {
      if (e.name == "Host" || e.name == "Transfer-Encoding") continue;
      auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == e.name; });
      if (it == headers.end()) {
        headers.emplace_back(e.name, std::vector<std::string_view>{});
        it = headers.end() - 1;
      }
      it->second.push_back(e.value);
    }
    list_map(headers);
  }
  text += ',';

  key("query");
  list_map(http::ParseQuery(r.raw_query));
  text += ',';

  key("rawQuery");
  json::AppendString(text, r.raw_query);
  text += ',';
  key("path");
  json::AppendString(text, r.path);
  text += ',';

  key("pathVariables");
  string_map(r.path_vars);
  text += ',';

  key("cookies");
  string_map(ParseCookies(r.headers));
  text += ',';

  // A chunked body has no declared length but is just as much the request's
  // content, so the script gets it too. Any but a short body goes in as a
  // string of its own after the rest: escaping it into the JSON text and
  // unescaping it again would cost more than the text around it, and for
  // bytes that are not UTF-8 (six characters each in the text) many times
  // the body's size in memory. Either way each byte that is not UTF-8
  // reads as U+FFFD.
  bool has_body = (r.content_length.has_value() && *r.content_length > 0) || r.chunked;
  std::string_view body = has_body ? std::string_view(r.body) : std::string_view();
  const bool body_apart = body.size() >= 64;
  key("body");
  json::AppendString(text, body_apart ? std::string_view() : body);
  text += '}';

  engine::Runtime& rt = vm.runtime();
  engine::Runtime::Lock lock(rt);
  JSStringRef js = engine::MakeJSString(text);
  JSValueRef obj = JSValueMakeFromJSONString(rt.ctx(), js);
  JSStringRelease(js);
  if (text.capacity() > (1 << 20)) std::string().swap(text);  // a huge request does not stay cached
  if (obj == nullptr) return base::Error("请求信息无法转换为脚本对象");
  if (body_apart) {
    // Replaces the empty placeholder, so "body" keeps its place as the last
    // property.
    static const engine::Name kBody("body");
    JSStringRef value = engine::MakeJSString(body, engine::InvalidUtf8::kPerByte);
    JSValueRef exc = nullptr;
    JSObjectSetProperty(rt.ctx(), const_cast<JSObjectRef>(obj), kBody.ref(), JSValueMakeString(rt.ctx(), value),
                        kJSPropertyAttributeNone, &exc);
    JSStringRelease(value);
    if (exc != nullptr) return base::Error("请求信息无法转换为脚本对象");
  }
  return engine::JsValue(rt, obj);
}

RequestMetrics::RequestMetrics(std::string_view table)
    : received_bytes(metrics::Ingestor().received_bytes.With({table})),
      slot_waits(metrics::Ingestor().script_slot_waits.Get()),
      parse(table, runtime::kParseScriptMetric) {}

bool CheckMethod(const RequestTable& t, http::ResponseWriter& w, const http::HttpRequest& r) {
  if (t.methods.empty() || t.methods.contains(r.method)) return true;
  (void)w.WriteHeader(405);
  return false;
}

namespace {

enum class ScriptOutcome {
  kAnswered,  // the answer is read into the Response
  kNoAnswer,  // the answer was undefined or null: 200 without a body
  kEnded,     // the request ended here (the reply, if any, is written)
};

// Builds the request object, runs the parse script with the table's context
// store and reads its answer into `resp`, on a runtime already taken from
// the pool. `called` gets the outcome of the call and the reading of its
// answer, once the script was called.
ScriptOutcome RunParseScript(const RequestTable& t, ScriptVM& vm, http::ResponseWriter& w, http::HttpRequest& r,
                             Response& resp, std::optional<base::Status>& called) {
  const base::Context& ctx = t.logger_ctx;
  const std::string& table = t.config->id;
  const std::string& peer = r.remote_addr;
  const bool debug = logger::IsLevelEnabled(logger::kDebugLevel);
  engine::Runtime::Lock lock(vm.runtime());

  auto request = NewRequest(vm, r);
  if (!request.ok()) {
    if (auto note = Allow(t, "bad-request")) {
      logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 解析请求信息失败, %+v, %+v%s", table, peer,
                           DescribeRequest(r), request.error(), *note);
    }
    return ScriptOutcome::kEnded;
  }
  engine::JsValue context_obj = t.store->ToObject(vm.runtime());

  auto answer = vm.Call({context_obj, *request});
  if (!answer.ok()) {
    called = base::Status(answer.error());
    if (auto note = Allow(t, "script-failed")) {
      logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 执行数据处理脚本出错, 请求信息 %+v, %+v%s", table, peer,
                           RequestForLog(*request), answer.error(), *note);
    }
    (void)w.WriteHeader(500);
    (void)w.Write(answer.error().message());
    return ScriptOutcome::kEnded;
  }
  if (debug) {
    logger::DebugContext(ctx, "处理请求: 设备表=%s,客户端=%s. 数据脚本执行结果, 请求信息 %+v, 脚本返回结果 %+v",
                         table, peer, RequestForLog(*request), AnswerForLog(*answer));
  }
  if (answer->IsNullish()) {
    called = base::Ok();
    if (auto note = Allow(t, "no-answer")) {
      logger::WarnContext(ctx, "处理请求: 设备表=%s,客户端=%s. 数据脚本执行结果不是有效的值, %+v%s", table, peer,
                          answer->ToHost(), *note);
    }
    return ScriptOutcome::kNoAnswer;
  }

  auto read = ReadResponse(vm, *answer);
  // Getters of the answer are script code too: one that ran out of time
  // while the answer was read (or logged) fails the request like the call.
  if (base::Status stop = vm.CheckStopped(); !stop.ok()) read = stop.error();
  called = read.ok() ? base::Ok() : base::Status(read.error());
  if (!read.ok()) {
    const std::string& text = read.error().message();
    if (auto note = Allow(t, "bad-answer")) {
      logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 解析脚本返回结果失败, 脚本返回结果为 %+v, %+v%s", table,
                           peer, AnswerForLog(*answer), read.error(), *note);
      logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 请求处理失败, 请求响应码为 %d, 响应体 '%s'", table,
                           peer, 500, text);
    }
    (void)w.WriteHeader(500);
    if (auto st = w.Write(text); !st.ok()) {
      if (auto note = Allow(t, "reply-failed")) {
        logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 请求处理失败, 返回请求结果失败, %+v%s", table, peer,
                             st.error(), *note);
      }
    }
    return ScriptOutcome::kEnded;
  }
  resp = std::move(*read);
  return ScriptOutcome::kAnswered;
}

// The most of the failure's text the reply shows: the device learns
// what kind of failure it was, not a whole error chain.
constexpr size_t kFailureCauseLimit = 512;

// The publications of one request that failed: on this thread, by the
// request's own watch (the script's warnings and log messages), and those
// of its points, which may end on the queue's threads.
struct PublishFailures {
  size_t count = 0;
  std::optional<base::Error> first;

  void Add(const base::Error& err) {
    if (count++ == 0) first = err;
  }
};

// Answers t.publish_failure instead of the script's reply when it is set and
// a publication of the request failed; true then.
bool ReplyPublishFailure(const RequestTable& t, http::ResponseWriter& w, const PublishFailures& failed) {
  if (t.publish_failure.status == 0 || failed.count == 0) return false;
  const int64_t retry = std::chrono::ceil<std::chrono::seconds>(t.publish_failure.retry_after).count();
  http::HttpHeader& out = w.Header();
  if (retry > 0) out.Set("Retry-After", std::to_string(retry));
  out.Set("Content-Type", "application/json; charset=utf-8");
  std::string body = "{\"error\":\"数据发布失败\",\"cause\":";
  std::string cause;
  base::AppendLimited(cause, failed.first->message(), kFailureCauseLimit);
  json::AppendString(body, cause);
  body += ",\"failed\":";
  body += std::to_string(failed.count);
  body += '}';
  if (base::Status st = w.WriteHeader(t.publish_failure.status); st.ok()) (void)w.Write(body);
  return true;
}

PublishFailures FailuresOf(const sdk::driver::PublishWatch& watch) {
  PublishFailures f;
  f.count = watch.failed();
  f.first = watch.first_failure();
  return f;
}

// A request whose script has answered: the answer, the points it yielded
// and what became of them. The points go out together; the queue reports
// each outcome, maybe later and on its own thread, and the reply is made
// once the last one is in (Then).
class AnsweredRequest {
 public:
  AnsweredRequest(Response resp, std::string peer) : resp_(std::move(resp)), peer_(std::move(peer)) {}

  const Response& resp() const { return resp_; }
  const std::string& peer() const { return peer_; }

  // Hands every point to the application; their outcomes come to Written.
  void WritePoints(const RequestTable& t, const std::shared_ptr<AnsweredRequest>& self,
                   std::vector<sdk::driver::Point> points) {
    points_ = std::move(points);
    refused_.assign(points_.size(), std::nullopt);
    {
      std::lock_guard lock(mu_);
      outstanding_ = points_.size();
    }
    for (size_t i = 0; i < points_.size(); ++i) {
      t.app->WritePointsAsync(t.logger_ctx, points_[i], [self, i](base::Status st) { self->Written(i, std::move(st)); });
    }
  }

  // The publications that failed on the request's thread (its watch, read
  // once the points are handed over: a queue that publishes at once
  // reports there). Before Then.
  void SetWatched(PublishFailures failed) { failed_ = std::move(failed); }

  // Runs `then` once every point's outcome is in, on the thread that
  // brings the last one; false (and `then` not kept) when all are in
  // already.
  bool Then(std::function<void()> then) {
    std::lock_guard lock(mu_);
    if (outstanding_ == 0) return false;
    then_ = std::move(then);
    return true;
  }

  // Whether some point's outcome is still to come.
  bool pending() {
    std::lock_guard lock(mu_);
    return outstanding_ != 0;
  }

  // Waits for every point's outcome, for a caller that cannot defer its reply.
  void Wait() {
    std::unique_lock lock(mu_);
    if (outstanding_ == 0) return;
    lock.unlock();
    base::BlockingScope waiting;
    lock.lock();
    cv_.wait(lock, [&] { return outstanding_ == 0; });
  }

  // Logs the points that were not written, and counts those the queue did
  // not take among the request's failed publications. Once every outcome
  // is in.
  const PublishFailures& Settle(const RequestTable& t) {
    for (size_t i = 0; i < points_.size(); ++i) {
      if (!refused_[i]) continue;
      const base::Error& err = *refused_[i];
      if (sdk::driver::IsPublishFailure(err)) failed_.Add(err);
      if (auto note = Allow(t, "point-refused")) {
        logger::WarnContext(t.logger_ctx, "处理请求: 设备表=%s,客户端=%s. 上报实时数据失败, %+v, %+v%s", t.config->id,
                            peer_, points_[i], err, *note);
      }
    }
    return failed_;
  }

 private:
  void Written(size_t i, base::Status st) {
    std::function<void()> then;
    {
      std::lock_guard lock(mu_);
      if (!st.ok()) refused_[i] = st.error();
      if (--outstanding_ != 0) return;
      then = std::move(then_);
    }
    cv_.notify_all();
    if (then) then();
  }

  const Response resp_;
  const std::string peer_;
  PublishFailures failed_;
  std::vector<sdk::driver::Point> points_;

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  size_t outstanding_ = 0;
  std::vector<std::optional<base::Error>> refused_;  // by point
  std::function<void()> then_;
};

// Writes the reply of a request whose points are all written or refused.
void WriteAnswer(const RequestTable& t, http::ResponseWriter& w, AnsweredRequest& answered) {
  const base::Context& ctx = t.logger_ctx;
  const std::string& table = t.config->id;
  const std::string& peer = answered.peer();
  const Response& resp = answered.resp();
  const PublishFailures& failed = answered.Settle(t);

  if (resp.status_code < 100 || resp.status_code > 999) {
    // No such HTTP status can be sent: the caller gets a server error that
    // names the script's code instead of a reply it did not ask for.
    std::string text = base::Sprintf("数据处理脚本返回的响应码不正确, 响应码 %d", resp.status_code);
    if (auto note = Allow(t, "bad-answer")) {
      logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 请求处理失败, 请求响应码为 %d, 响应体 '%s'%s", table,
                           peer, 500, text, *note);
    }
    (void)w.WriteHeader(500);
    (void)w.Write(text);
    return;
  }
  const int status = static_cast<int>(resp.status_code);
  if (status != 200) {
    if (auto note = Allow(t, "status-not-200")) {
      logger::WarnContext(ctx,
                          "处理请求: 设备表=%s,客户端=%s. 数据处理脚本返回的响应码不是 200, 响应码 %d, 响应头 %+v, 响应体 %s%s",
                          table, peer, status, HeadersForLog(resp.headers), BodyForLog(resp.message.data), *note);
    }
  }

  if (ReplyPublishFailure(t, w, failed)) return;

  http::HttpHeader& out = w.Header();
  for (const auto& [name, values] : resp.headers) {
    if (values.empty()) {
      out.Set(name, "");
      continue;
    }
    for (const std::string& v : values) out.Add(name, v);
  }
  if (logger::IsLevelEnabled(logger::kDebugLevel)) {
    logger::DebugContext(ctx, "处理请求: 设备表=%s,客户端=%s. 请求响应信息, 响应码 %d, 响应头 %+v, 响应体 %s", table, peer,
                         status, HeadersForLog(resp.headers), BodyForLog(resp.message.data));
  }

  base::Status st = w.WriteHeader(status);
  if (st.ok() && !resp.message.data.empty()) st = w.Write(resp.message.data);
  if (!st.ok()) {
    if (auto note = Allow(t, "reply-failed")) {
      logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 返回请求结果失败,响应码 %d, 响应头 %+v, 响应体 %s, %+v%s",
                           table, peer, status, HeadersForLog(resp.headers), BodyForLog(resp.message.data), st.error(),
                           *note);
    }
  }
}

}  // namespace

void ServeParseRequest(const RequestTable& t, http::ResponseWriter& w, http::HttpRequest& r,
                       std::shared_ptr<const void> keep) {
  const base::Context& ctx = t.logger_ctx;
  const std::string& table = t.config->id;
  const std::string& peer = r.remote_addr;
  const bool debug = logger::IsLevelEnabled(logger::kDebugLevel);

  if (debug) {
    logger::DebugContext(ctx, "处理请求: 设备表=%s,客户端=%s. %s %s %s", table, peer, r.method, TargetForLog(r.target),
                         r.proto());
  }
  if (t.metrics) t.metrics->received_bytes.Add(r.body.size());
  if (!CheckMethod(t, w, r)) {
    if (auto note = Allow(t, "refused-method")) {
      logger::WarnContext(ctx, "处理请求: 设备表=%s,客户端=%s.不支持的请求方式 %s, 当前设置为仅支持 %s 请求方式%s",
                          table, peer, r.method, t.methods, *note);
    }
    return;
  }

  // Taking a runtime, building the request object, running the script and
  // reading its answer happen in an execution slot, so the number of
  // connections does not set how many scripts compete for the processors,
  // and the pool needs about as many runtimes as there are slots. At the
  // end of the block the script values, the runtime lock, the runtime (back
  // to the pool) and the slot are given up, in that order, whatever the way
  // out; writing the points and the reply need none of them.
  Response resp;
  // The script's warnings and log messages go out on this thread; the
  // points' outcomes are gathered by AnsweredRequest.
  sdk::driver::PublishWatch watch;
  {
    engine::ExecutionSlots::Hold slot(*t.slots);
    if (slot.waited() && t.metrics) t.metrics->slot_waits.Add();
    auto lease = t.pool->Borrow();
    if (!lease.ok()) {
      // The script's runtime cannot be made (its top-level code throws, it
      // has no handler...): the caller learns why, nothing is parsed.
      if (auto note = Allow(t, "script-failed")) {
        logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 创建数据处理脚本执行器失败, %+v%s", table, peer,
                             lease.error(), *note);
      }
      (void)w.WriteHeader(500);
      (void)w.Write(lease.error().message());
      return;
    }
    ScriptVM& vm = **lease;
    // One entry into the engine for the request object, the context store,
    // the call and the reading of the answer (see Runtime::Enter).
    ScriptOutcome outcome = ScriptOutcome::kEnded;
    std::optional<base::Status> called;
    vm.runtime().Enter([&] { outcome = RunParseScript(t, vm, w, r, resp, called); });
    // The entry's time: the request object, the call and reading the answer.
    if (called && t.metrics) t.metrics->parse.Record(vm.runtime().last_call(), *called);
    if (outcome == ScriptOutcome::kEnded) return;
    if (outcome == ScriptOutcome::kNoAnswer) {
      (void)ReplyPublishFailure(t, w, FailuresOf(watch));
      return;
    }
  }
  if (debug) {
    logger::DebugContext(ctx, "处理请求: 设备表=%s,客户端=%s. 数据处理脚本返回结果, %+v", table, peer,
                         ResponseForLog(resp));
  }

  std::vector<sdk::driver::Point> points;
  if (!resp.result.empty()) {
    auto parsed = ParsePoints(ctx, table, t.devices, resp, t.noise.get());
    if (!parsed.ok()) {
      if (auto note = Allow(t, "no-points")) {
        logger::ErrorContext(ctx, "处理请求: 设备表=%s,客户端=%s. 解析数据处理脚本返回值中的数据点信息失败, %+v, %+v%s",
                             table, peer, resp.result, parsed.error(), *note);
      }
    } else {
      points = std::move(*parsed);
    }
  } else if (auto note = Allow(t, "no-result")) {
    logger::WarnContext(ctx, "处理请求: 设备表=%s,客户端=%s. 数据处理脚本返回值中的 result 字段值无效, %+v, %+v%s",
                        table, peer, resp.result, base::Status(base::Ok()), *note);
  }

  auto answered = std::make_shared<AnsweredRequest>(std::move(resp), peer);
  answered->WritePoints(t, answered, std::move(points));
  answered->SetWatched(FailuresOf(watch));
  // A queue that confirms later (a broker's acknowledgement) leaves points
  // on their way: the reply waits for them without holding this thread,
  // which serves other connections meanwhile.
  std::shared_ptr<http::DeferredReply> later = keep && answered->pending() ? w.Defer() : nullptr;
  if (later) {
    auto write = [&t, keep, answered](http::ResponseWriter& out) { WriteAnswer(t, out, *answered); };
    if (!answered->Then([later, write] { later->Finish(write); })) later->Finish(write);
    return;
  }
  answered->Wait();
  WriteAnswer(t, w, *answered);
}

}  // namespace trel::internal::ingest
