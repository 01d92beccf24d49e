// One inbound device request through a table's parse script.
//
// The handler of a table's routes keeps what its requests need in a
// RequestTable and hands each routed request to ServeParseRequest. The
// request is turned into a script object (NewRequest), the parse script
// runs in a runtime borrowed from the table's pool as
// `handler(context, request)`, its answer is read (parse_result.h), every
// point it yields goes to App::WritePointsAsync (one call per point, in
// order, on the route's logging context), and once the queue has reported
// on all of them the reply is written.
//
// The script sees:
//   request.url            "/trelmovan-ingestor/dev/42?a=1"
//   request.remoteAddr     "127.0.0.1:50312"
//   request.method         "POST"
//   request.headers        {"Content-Type": ["application/json"], ...}  (no Host, no Transfer-Encoding)
//   request.query          {"a": ["1"]}     decoded, "+" as blank, bad pairs left out
//   request.rawQuery       "a=1"
//   request.path           "/trelmovan-ingestor/dev/42"
//   request.pathVariables  {"id": "42"}
//   request.cookies        {"session": "abc"}
//   request.body           the body as text (declared length or chunked), else ""
//
// Threads: ServeParseRequest runs on a server thread; any number run
// at once for one route, each with a runtime of its own; the table is
// only read.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "internal/ingest/device_mgr.h"
#include "internal/model/model.h"
#include "internal/runtime/script_metrics.h"
#include "internal/runtime/script_vm.h"
#include "internal/runtime/vm_pool.h"
#include "internal/tablestore/model_context.h"
#include "logger/throttle.h"
#include "metrics/metrics.h"
#include "scriptlib/engine/slots.h"
#include "sdk/driver/driver.h"

namespace trel::internal::ingest {

namespace engine = scriptlib::engine;

// Logging module of request handling.
inline constexpr std::string_view kRequestModule = "请求处理";

// A member of a set printed as a dictionary ("map[GET:{} POST:{}]").
struct Present {
  static constexpr auto Fields() { return std::tuple<>{}; }
  bool operator==(const Present&) const = default;
};
using MethodSet = std::map<std::string, Present>;

// A table as its device requests see it: everything a request of the table
// needs, built once with the table's handler. Afterwards any number of
// request threads read it without locks; the runtime pool and the context
// store lock themselves.
// How often each kind of line devices can cause goes out at most
// (RequestTable::noise).
inline constexpr std::chrono::seconds kNoiseInterval{1};

// The reply a request gets instead of its script's when a point, warning
// or log message it produced was not accepted by the broker: `status` with
// "Retry-After" (whole seconds, rounded up; none when zero) and a JSON body
// {"error":"数据发布失败","cause":"<the first failure>","failed":<count>}.
struct PublishFailureReply {
  int status = 0;  // 0: the script's reply stands
  std::chrono::nanoseconds retry_after = std::chrono::seconds(1);
};

// What a table's requests record for operators (metrics::IngestorMetrics:
// received bytes, the parse script's calls, waits for an execution slot),
// the series looked up once with the table.
struct RequestMetrics {
  explicit RequestMetrics(std::string_view table);
  metrics::Counter& received_bytes;
  metrics::Counter& slot_waits;
  runtime::ScriptCallMetrics parse;
};

struct RequestTable {
  std::shared_ptr<const model::Model> config;  // the table as merged at Start
  sdk::driver::App* app = nullptr;             // takes the points; outlives the table
  DeviceMgr devices;                           // the registry of config's devices
  std::shared_ptr<tablestore::ModelContext> store;
  base::Context logger_ctx;  // module kRequestModule, the configuration's group, the table id
  MethodSet methods;         // configured methods in upper case; empty: every method
  std::unique_ptr<runtime::VmPool> pool;  // the parse script's runtimes
  // The table's warnings and errors that devices can cause over and over
  // (bad requests, refused methods, failing scripts, unusable answers,
  // unknown devices, points refused...): one a second of each kind, the
  // next one noting how many were left out. Null: every line goes out.
  std::shared_ptr<logger::ThrottleMap> noise;
  PublishFailureReply publish_failure;
  // Unset: the table's requests record nothing.
  std::optional<RequestMetrics> metrics;
  // Bounds how many scripts compute at once; shared by the driver's tables.
  std::shared_ptr<engine::ExecutionSlots> slots;
};

// The method filter, called first for every routed request: with a
// configured method set that lacks the request's method (compared as
// sent, no case folding), answers 405 without body and returns false.
bool CheckMethod(const RequestTable& t, http::ResponseWriter& w, const http::HttpRequest& r);

// The script's request object, made in `vm`'s runtime.
base::Result<engine::JsValue> NewRequest(runtime::ScriptVM& vm, const http::HttpRequest& r);

// Cookie name -> value from every Cookie header; a later cookie of a name
// wins, malformed ones are left out, surrounding quotes are removed.
std::map<std::string, std::string> ParseCookies(const http::HttpHeader& headers);

// The whole flow of one request, the method filter included. Never throws
// for script or reply failures; the runtime goes back to the pool on every
// path. Replies:
//   405 (no body)                  method not allowed
//   500 + error text               runtime cannot be made, script throws,
//                                  answer unusable, status outside 100..999
//   200 + empty body               answer undefined or null
//   the script's reply             otherwise (points written first)
//   t.publish_failure              instead of the last two, when set and a
//                                  publication of the request failed
// The reply waits until the queue has reported on every point. With a
// queue that reports later (a broker's confirm) and `keep` set (what keeps
// `t` alive), the reply is deferred (http::ResponseWriter::Defer) instead of
// holding the thread; without `keep` the thread waits.
void ServeParseRequest(const RequestTable& t, http::ResponseWriter& w, http::HttpRequest& r,
                       std::shared_ptr<const void> keep = nullptr);

}  // namespace trel::internal::ingest
