// Script runtime costs: making a runtime with every library, and one call
// of a typical parse handler including building its arguments and reading
// its answer back into host values.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <vector>

#include "internal/ingest/parse_result.h"
#include "internal/ingest/request.h"
#include "internal/runtime/script_vm.h"
#include "internal/service/schema.h"
#include "internal/tablestore/model_context.h"
#include "scriptlib/vm.h"
#include "support/null_app.h"

namespace trel::internal {
namespace {

namespace engine = scriptlib::engine;
using base::Value;
using ingest::MakeAnswerReader;
using ingest::NewRequest;
using ingest::ReadResponse;
using runtime::CompileScript;
using runtime::kDefaultScriptTimeout;
using runtime::kParseScriptKind;
using runtime::kParseScriptName;
using runtime::ScriptVM;
using service::DefaultParseScript;
using tablestore::NewModelContext;

// Three benchmarks cover making a runtime, calling a small handler, and taking a request through
// the default parse script. The two that call scripts compile once and reuse one ScriptVM, so
// compiling and set-up stay outside the timed loop. Inside it they hold the runtime's lock while
// they build the request, call the handler and convert the answer. InitOnce comes first in each
// benchmark, ahead of any runtime, and a failed call ends the run through SkipWithError.
long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts pages, taken here as 4 KB each: 2560 resident pages give 10240 KB.
  return resident * 4;
}

void InitOnce() {
  // The static initializer runs once per process, so later benchmarks only test the stored result.
  static bool ok = scriptlib::Init(TM_PACKAGES_DIR).ok();
  if (!ok) std::abort();
}

// Time to make one runtime with the built-in library; the counter gives the
// resident memory each runtime adds (kept alive until the end).
void BM_MakeRuntime(benchmark::State& state) {
  InitOnce();
  // Letting a runtime go inside the loop would time its destruction and could hand memory back,
  // which would spoil the growth measured below.
  std::vector<std::unique_ptr<engine::Runtime>> kept;
  long before = ResidentKb();
  for (auto _ : state) {
    auto rt = scriptlib::GetVm();
    if (!rt.ok()) {
      state.SkipWithError(rt.error().message().c_str());
      return;
    }
    kept.push_back(std::move(rt).value());
  }
  // Growth in KB becomes MB and is shared out: 40960 KB over 20 runtimes is 40 MB, or 2 MB each.
  state.counters["rss_MB_per_runtime"] =
      static_cast<double>(ResidentKb() - before) / 1024.0 / static_cast<double>(kept.size());
}
// The count is fixed because every runtime stays in memory; a count chosen by run time would let
// memory grow with it.
BENCHMARK(BM_MakeRuntime)->Unit(benchmark::kMillisecond)->Iterations(20);

// Turns one body into a single point: device becomes the id, ts the time, and temp, hum and on the
// values. The body's other members are parsed but not used.
constexpr const char* kHandler = R"(
function handler(context, request) {
  const body = JSON.parse(request.body);
  return {
    statusCode: 200,
    message: 'ok',
    result: [{id: body.device, time: body.ts, values: {temperature: body.temp, humidity: body.hum, on: body.on}}],
  };
}
)";

// About 200 bytes, as a small device would send.
constexpr const char* kBody =
    R"({"device":"sensor-0042","ts":1718000000123,"temp":21.5,"hum":48,"on":true,)"
    R"("fw":"2.4.1","rssi":-67,"battery":3.71,"site":"north-hall","tags":["a","b","c"],)"
    R"("note":"periodic report from the field"})";

// One request: the request object and context object made in the runtime,
// handler called, the answer converted to host form.
void BM_ParseCall(benchmark::State& state) {
  InitOnce();
  testsupport::NullApp app;
  auto store = NewModelContext(app, base::Context());
  auto program = CompileScript(kHandler, kParseScriptName);
  auto vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, *program, {}, MakeAnswerReader);
  if (!vm.ok()) {
    state.SkipWithError(vm.error().message().c_str());
    return;
  }
  engine::Runtime& rt = (*vm)->runtime();
  // Built on the first run and kept, so making the property names is not part of the time per
  // call.
  static const engine::Name kUrl("url"), kRemote("remoteAddr"), kMethod("method"), kHeaders("headers"),
      kQuery("query"), kRawQuery("rawQuery"), kPath("path"), kVars("pathVariables"), kCookies("cookies"),
      kBody_("body");
  // Host values are made once here, but turning them into script objects happens in the loop and
  // is timed.
  const Value headers = Value::Map{{"Content-Type", Value::List{"application/json"}},
                                   {"User-Agent", Value::List{"device/2.4"}},
                                   {"Content-Length", Value::List{"205"}}};
  const Value empty = Value::Map{};
  Value answer;
  for (auto _ : state) {
    // Held until the iteration ends. The request and the answer are declared after it, so they are
    // destroyed before the lock is released.
    engine::Runtime::Lock lock(rt);
    engine::JsValue request = rt.MakeObject();
    (void)request.Set(kUrl, rt.MakeStringRaw("/trelmovan-ingestor/data/t1"));
    (void)request.Set(kRemote, rt.MakeStringRaw("127.0.0.1:53122"));
    (void)request.Set(kMethod, rt.MakeStringRaw("POST"));
    (void)request.Set(kHeaders, rt.FromHostRaw(headers));
    (void)request.Set(kQuery, rt.FromHostRaw(empty));
    (void)request.Set(kRawQuery, rt.MakeStringRaw(""));
    (void)request.Set(kPath, rt.MakeStringRaw("/trelmovan-ingestor/data/t1"));
    (void)request.Set(kVars, rt.FromHostRaw(empty));
    (void)request.Set(kCookies, rt.FromHostRaw(empty));
    (void)request.Set(kBody_, rt.MakeStringRaw(kBody));
    // Arguments follow the handler's signature, context first. The context object is obtained
    // inside the loop, so its cost counts too.
    auto r = (*vm)->Call({store->ToObject(rt), request});
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    answer = r->ToHost();
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ParseCall)->Unit(benchmark::kMicrosecond);

// The request path of one device reading through the default parse
// script, stage by stage: 0 builds the request object, 1 also runs the
// script, 2 also reads its answer back.
void BM_RequestPath(benchmark::State& state) {
  InitOnce();
  testsupport::NullApp app;
  auto store = NewModelContext(app, base::Context());
  auto program = CompileScript(DefaultParseScript(), kParseScriptName);
  auto vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, *program, {}, MakeAnswerReader);
  if (!vm.ok()) {
    state.SkipWithError(vm.error().message().c_str());
    return;
  }
  http::HttpRequest r;
  r.method = "POST";
  // The parts below are this target already split: the text before the question mark is the path,
  // the text after it the raw query. Nothing is percent-encoded, so path and raw_path are equal.
  r.target = "/trelmovan-ingestor/device/data?deviceId=dev1";
  r.raw_path = r.path = "/trelmovan-ingestor/device/data";
  r.raw_query = "deviceId=dev1";
  r.remote_addr = "127.0.0.1:53122";
  r.version = 11;
  r.host = "127.0.0.1:8080";
  r.headers.Add("Host", "127.0.0.1:8080");
  r.headers.Add("Content-Type", "application/json");
  r.headers.Add("Content-Length", "150");
  r.body = R"({"time":1700000000000,"payload":{"temperature":21.5,"humidity":48.2,)"
           R"("pressure":1013.25,"voltage":229.7,"current":4.21,"status":"running"}})";
  r.content_length = r.body.size();
  // Stages add up, so the cost of one is the difference from the run before: with 3, 10 and 12
  // microseconds, the script call takes 7 and reading the answer 2.
  const int64_t stages = state.range(0);
  engine::Runtime& rt = (*vm)->runtime();
  for (auto _ : state) {
    engine::Runtime::Lock lock(rt);
    auto request = NewRequest(**vm, r);
    // Leaving early still counts as a full iteration, with the lock taken and released as in the
    // longer stages.
    if (stages == 0) continue;
    auto answer = (*vm)->Call({store->ToObject(rt), *request});
    if (!answer.ok()) {
      state.SkipWithError(answer.error().message().c_str());
      return;
    }
    if (stages == 1) continue;
    // Reads the answer while the lock is still held, as the answer belongs to the runtime.
    auto resp = ReadResponse(**vm, *answer);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(resp->result);
  }
}
BENCHMARK(BM_RequestPath)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trel::internal
