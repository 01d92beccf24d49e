// What recording a metric costs on the request path, beside the cheapest
// thing it could be: a relaxed fetch_add on one shared atomic.
//
//   SharedAtomic    the baseline: one std::atomic<uint64_t>, fetch_add relaxed
//   CounterAdd      Counter::Add() on one series
//   HistogramObserve Histogram::Observe(nanoseconds), durations spread over
//                   the default buckets
//   CounterWith     CounterFamily::With({"t1", "200"}) in a family of 100
//                   series (the lookup alone, nothing added)
//   Render          Registry::Render of 1000 counter series and 20 histograms
//
// Each runs at 1 and 2 threads. Counters: cpu_ns/op, the CPU of this process
// (user + system, from /proc/self/stat) per operation over all threads, and
// x_baseline, that figure over SharedAtomic's at the same thread count, run
// first in the same program.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include "metrics/metrics.h"

namespace trel::metrics {
namespace {

// SharedAtomic's cpu_ns/op by thread count, for the ratios.
std::array<double, 3> baseline_ns{};

// Sets the counters of a run on thread 0; `cpu0` is ProcessCpuSeconds() read
// before the loop.
void Finish(benchmark::State& state, double cpu0, bool is_baseline = false) {
  if (state.thread_index() != 0) return;
  const double ops = static_cast<double>(state.iterations()) * state.threads();
  const double ns = (ProcessCpuSeconds() - cpu0) * 1e9 / ops;
  state.counters["cpu_ns/op"] = ns;
  size_t threads = static_cast<size_t>(state.threads());
  if (is_baseline) baseline_ns[threads] = ns;
  if (baseline_ns[threads] > 0) state.counters["x_baseline"] = ns / baseline_ns[threads];
}

double Start(benchmark::State& state) { return state.thread_index() == 0 ? ProcessCpuSeconds() : 0; }

void SharedAtomic(benchmark::State& state) {
  static std::atomic<uint64_t> shared{0};
  double cpu0 = Start(state);
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
  Finish(state, cpu0, true);
}
BENCHMARK(SharedAtomic)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);

Registry& BenchRegistry() {
  static Registry* reg = new Registry();
  return *reg;
}

void CounterAdd(benchmark::State& state) {
  static Counter& c = BenchRegistry().AddCounter("bench_adds_total", "Adds.").Get();
  double cpu0 = Start(state);
  for (auto _ : state) c.Add();
  Finish(state, cpu0);
  benchmark::DoNotOptimize(c.value());
}
BENCHMARK(CounterAdd)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);

void HistogramObserve(benchmark::State& state) {
  static Histogram& h = BenchRegistry().AddHistogram("bench_observe_seconds", "Observations.").Get();
  // Durations from 0.1 ms to about 0.8 s, so the bucket search varies.
  std::array<std::chrono::nanoseconds, 16> durations;
  for (size_t i = 0; i < durations.size(); ++i) {
    durations[i] = std::chrono::microseconds(int64_t{100} << (i * 14 / 16));
  }
  size_t i = 0;
  double cpu0 = Start(state);
  for (auto _ : state) h.Observe(durations[i++ % durations.size()]);
  Finish(state, cpu0);
}
BENCHMARK(HistogramObserve)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);

void CounterWith(benchmark::State& state) {
  static CounterFamily& family = []() -> CounterFamily& {
    CounterFamily& f = BenchRegistry().AddCounter("bench_with_total", "Lookups.", {"table", "code"});
    for (int t = 0; t < 50; ++t) {
      for (const char* code : {"200", "500"}) f.With({"t" + std::to_string(t), code});
    }
    return f;
  }();
  double cpu0 = Start(state);
  for (auto _ : state) benchmark::DoNotOptimize(&family.With({"t1", "200"}));
  Finish(state, cpu0);
}
BENCHMARK(CounterWith)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);

void Render(benchmark::State& state) {
  static Registry& reg = []() -> Registry& {
    Registry& r = *new Registry();
    CounterFamily& requests = r.AddCounter("requests_total", "Requests.", {"table", "code"});
    for (int t = 0; t < 500; ++t) {
      for (const char* code : {"200", "500"}) requests.With({"t" + std::to_string(t), code}).Add(t);
    }
    HistogramFamily& took = r.AddHistogram("took_seconds", "Took.", {"table"});
    for (int t = 0; t < 20; ++t) took.With({"t" + std::to_string(t)}).Observe(0.001 * t);
    RegisterProcessMetrics(r);
    return r;
  }();
  double cpu0 = Start(state);
  for (auto _ : state) benchmark::DoNotOptimize(reg.Render());
  Finish(state, cpu0);
  state.counters.erase("x_baseline");  // a render is not an add
}
BENCHMARK(Render)->Threads(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trel::metrics
