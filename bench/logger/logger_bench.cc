// Cost of logging on the request path: disabled levels, record layout,
// deriving loggers from contexts.
#include <benchmark/benchmark.h>

#include "logger/logger.h"

namespace trel::logger {
namespace {

// Measures what a log call costs its caller when output is free: the sink drops each record,
// leaving the level check, formatting and context handling. Loggers built here differ in format
// and in when the context is attached, once before the loop or on each call. The package-level
// benchmark uses the shared default logger instead.
class DiscardSink final : public Sink {
 public:
  // Marking the pointer as used keeps the compiler from discarding the record as unneeded.
  void Write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

Logger NewBenchLogger(const char* format, LogLevel level) {
  Config cfg;
  cfg.format = format;
  cfg.level = level;
  cfg.syslog = {"p1-svc-drv", "p1"};
  return NewLogger(cfg, std::make_shared<DiscardSink>());
}

base::Context RequestContext() {
  return NewTDMContext(base::Context(), "table-01HZX", "device-0042", "数据上报");
}

void BM_DisabledDebugf(benchmark::State& state) {
  Logger log = NewBenchLogger("json", kInfoLevel);
  std::string table = "table-01HZX";
  // Debug lies below the configured INFO level, so no record is written, though the arguments are
  // still evaluated on each call.
  for (auto _ : state) log.Debugf("解析结果: 设备表=%s,设备=%s,值=%v", table, "device-0042", 21.5);
}
BENCHMARK(BM_DisabledDebugf)->ThreadRange(1, 2);

void BM_DisabledPackageDebugf(benchmark::State& state) {
  // The built-in default runs at INFO.
  std::string table = "table-01HZX";
  for (auto _ : state) Debugf("解析结果: 设备表=%s,设备=%s,值=%v", table, "device-0042", 21.5);
}
BENCHMARK(BM_DisabledPackageDebugf)->ThreadRange(1, 2);

void BM_JsonInfof(benchmark::State& state) {
  // The context is bound before timing starts; compare BM_JsonInfoContext, which passes it with
  // each record.
  Logger log = NewBenchLogger("json", kInfoLevel).WithContext(RequestContext());
  for (auto _ : state) log.Infof("解析结果: 设备表=%s,设备=%s,值=%v", "table-01HZX", "device-0042", 21.5);
}
BENCHMARK(BM_JsonInfof);

void BM_TextInfof(benchmark::State& state) {
  Logger log = NewBenchLogger("text", kInfoLevel).WithContext(RequestContext());
  for (auto _ : state) log.Infof("解析结果: 设备表=%s,设备=%s,值=%v", "table-01HZX", "device-0042", 21.5);
}
BENCHMARK(BM_TextInfof);

void BM_JsonInfoContext(benchmark::State& state) {
  Logger log = NewBenchLogger("json", kInfoLevel);
  base::Context ctx = RequestContext();
  for (auto _ : state) log.InfoContext(ctx, "写入数据点: 设备表=%s,设备=%s", "table-01HZX", "device-0042");
}
BENCHMARK(BM_JsonInfoContext);

void BM_WithContext(benchmark::State& state) {
  Logger log = NewBenchLogger("json", kInfoLevel);
  base::Context ctx = RequestContext();
  // Times only the derivation of a logger, a cost paid whenever a request makes its own; nothing
  // is logged.
  for (auto _ : state) benchmark::DoNotOptimize(log.WithContext(ctx));
}
BENCHMARK(BM_WithContext);

}  // namespace
}  // namespace trel::logger
