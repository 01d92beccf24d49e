// Metrics for Prometheus: counters, gauges and histograms held in a
// registry and rendered in the Prometheus text exposition format 0.0.4.
//
//   Registry& reg = metrics::Default();
//   CounterFamily& requests = reg.AddCounter(
//       "ingestor_requests_total", "Device requests answered.", {"table", "code"});
//   HistogramFamily& took = reg.AddHistogram(
//       "ingestor_request_duration_seconds", "Time to answer a device request.", {"table"});
//   reg.AddGaugeFunc("ingestor_queue_connected", "1 while the queue is connected.",
//                    [&] { return mq.connected() ? 1.0 : 0.0; });
//   RegisterProcessMetrics(reg);
//
//   // Per request (keep the reference where the label values are known once):
//   requests.With({table, "200"}).Add();
//   took.With({table}).Observe(elapsed);
//
//   // The /metrics handler:
//   std::string body = reg.Render();   // Content-Type: kContentType
//
// Families are made once, at start, with a name, a help text and fixed label
// names. Names and label names must follow the Prometheus rules (metric:
// [a-zA-Z_:][a-zA-Z0-9_:]*; label: [a-zA-Z_][a-zA-Z0-9_]*, not beginning
// with "__"; a histogram may not use "le"), a name is used once per registry,
// and With gets as many values as the family has label names. These are
// mistakes in the program, not in its input, so breaking one aborts with a
// message naming the metric rather than returning an error nobody can handle.
//
// Label values are whatever the caller passes; bytes that are not UTF-8
// become U+FFFD (so "a\xff" and "a\xfe" are one series), as the text format
// allows nothing else. Each labelled family keeps at most
// FamilyOptions::max_series series: past it, With returns the family's
// overflow series (every label value "__overflow__") and counts the call in
// metrics_series_overflow_total{metric="<name>"}, so that a value taken from
// a request cannot grow memory without end.
//
// Threads: everything may be called from any thread. Series are never
// removed, so the references With and Get return stay valid as long as the
// registry. Add, Set and Observe take no lock: a counter's value is spread
// over a few cache lines chosen by the calling thread and summed by Render,
// a histogram's likewise. With takes the family's lock for a hash lookup;
// Render takes the locks only to list the series.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trel::metrics {

// The Content-Type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace internal {

// Values are spread over this many cache lines; a thread always uses the same
// one. Eight keep the threads of a few cores mostly apart at 512 bytes per
// counter.
inline constexpr size_t kShards = 8;
inline constexpr size_t kCacheLine = 64;

// The shard of the calling thread, given out in turn as threads first record.
size_t NextShard();
inline size_t ThreadShard() {
  thread_local const size_t shard = NextShard();
  return shard;
}

// What the registry holds of every family: its name, label names and lines.
class Family {
 public:
  virtual ~Family() = default;
  const std::string& name() const { return name_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  // Appends the family's sample lines (without # HELP and # TYPE).
  virtual void RenderSamples(std::string& out) const = 0;
  // Whether there is nothing to render yet.
  virtual bool empty() const { return false; }
  // With calls turned to the overflow series.
  virtual uint64_t overflows() const { return 0; }

 protected:
  Family(std::string name, std::vector<std::string> label_names)
      : name_(std::move(name)), label_names_(std::move(label_names)) {}
  // Appends `name_ + suffix` and the labels {n1="v1",...[,extra]} of a series.
  void AppendSeries(std::string& out, std::string_view suffix, std::span<const std::string> values,
                    std::string_view extra = {}) const;

  std::string name_;
  std::vector<std::string> label_names_;
};

}  // namespace internal

struct FamilyOptions {
  // Series a labelled family keeps at most; With past it returns the overflow
  // series. A counter series takes 512 bytes, a histogram's with the default
  // bounds about 1 KiB.
  size_t max_series = 1000;
};

// A value that only goes up. Add is a relaxed atomic add on the calling
// thread's cache line.
class alignas(internal::kCacheLine) Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(uint64_t n = 1) { cells_[internal::ThreadShard()].v.fetch_add(n, std::memory_order_relaxed); }
  // The sum over all threads' additions so far.
  uint64_t value() const;

 private:
  struct alignas(internal::kCacheLine) Cell {
    std::atomic<uint64_t> v{0};
  };
  Cell cells_[internal::kShards];
};

// A value that goes up and down. Kept as a 64-bit integer: what the driver
// gauges are counts (connections, requests in flight, queued points), for
// which Add is one atomic add where a double would need a compare-and-swap
// loop. Fractions come from AddGaugeFunc.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  alignas(internal::kCacheLine) std::atomic<int64_t> v_{0};
};

// Durations counted in buckets by upper bound. Observe is two relaxed atomic
// adds (the bucket and the sum, in integer nanoseconds) on the calling
// thread's lines; the count is the sum of the buckets, so a render always
// shows a count equal to the +Inf bucket.
class Histogram {
 public:
  // `bounds_ns`: the finite upper bounds in nanoseconds, increasing; they
  // must outlive the histogram (a family's own do).
  explicit Histogram(std::span<const int64_t> bounds_ns);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(std::chrono::nanoseconds d);
  // Seconds; negative and NaN count as 0.
  void Observe(double seconds);

  struct Snapshot {
    std::vector<uint64_t> buckets;  // per bound, then +Inf; not cumulative
    uint64_t count = 0;
    uint64_t sum_ns = 0;
  };
  Snapshot Read() const;

 private:
  struct alignas(internal::kCacheLine) Line {
    std::atomic<uint64_t> v[internal::kCacheLine / sizeof(uint64_t)];
  };
  std::atomic<uint64_t>& Slot(size_t shard, size_t i) const;

  std::span<const int64_t> bounds_ns_;  // owned by the family
  size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;  // per shard: sum, then the buckets
};

// The default bucket bounds for request durations, in seconds: 0.5 ms to 10 s.
std::vector<double> DefaultDurationBounds();

// A family's series by label values, made by a Registry's Add* (which check
// the names). The family owns the series; With returns a reference valid as
// long as the registry.
template <class Series>
class SeriesFamily : public internal::Family {
 public:
  // The series with these label values (one per label name, in order),
  // made on first use.
  Series& With(std::initializer_list<std::string_view> label_values) {
    return With(std::span<const std::string_view>(label_values.begin(), label_values.size()));
  }
  Series& With(std::span<const std::string_view> label_values);
  // The one series of a family without labels.
  Series& Get() { return With(std::span<const std::string_view>()); }
  // With calls that got the overflow series because the family was full.
  uint64_t overflows() const override { return overflows_.load(std::memory_order_relaxed); }
  bool empty() const override;

 protected:
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<Series> series;
  };

  SeriesFamily(std::string name, std::vector<std::string> label_names, FamilyOptions options);
  virtual std::unique_ptr<Series> Make() const = 0;
  // The series in label-value order, for rendering.
  std::vector<const Entry*> Sorted() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  FamilyOptions options_;
  std::atomic<uint64_t> overflows_{0};
  mutable std::mutex mu_;
  // Keyed by the label values, each prefixed with its length.
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> series_;
};

// A family of counters or gauges: one number per series.
template <class Series>
class ScalarFamily final : public SeriesFamily<Series> {
 public:
  ScalarFamily(std::string name, std::vector<std::string> label_names, FamilyOptions options)
      : SeriesFamily<Series>(std::move(name), std::move(label_names), options) {}
  void RenderSamples(std::string& out) const override;

 private:
  std::unique_ptr<Series> Make() const override { return std::make_unique<Series>(); }
};

using CounterFamily = ScalarFamily<Counter>;
using GaugeFamily = ScalarFamily<Gauge>;

class HistogramFamily final : public SeriesFamily<Histogram> {
 public:
  HistogramFamily(std::string name, std::vector<std::string> label_names, FamilyOptions options,
                  std::vector<double> bounds);
  // The finite upper bounds, in seconds.
  const std::vector<double>& bounds() const { return bounds_; }
  void RenderSamples(std::string& out) const override;

 private:
  std::unique_ptr<Histogram> Make() const override { return std::make_unique<Histogram>(bounds_ns_); }
  std::vector<double> bounds_;
  std::vector<int64_t> bounds_ns_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A counter family; `label_names` may be empty (then use Get()).
  CounterFamily& AddCounter(std::string_view name, std::string_view help, std::vector<std::string> label_names = {},
                            FamilyOptions options = {});
  GaugeFamily& AddGauge(std::string_view name, std::string_view help, std::vector<std::string> label_names = {},
                        FamilyOptions options = {});
  // `bounds`: upper bounds in seconds, from 0 up, strictly increasing (the
  // +Inf bucket is added); at least 1 ns apart, as sums and bounds are kept
  // in ns.
  HistogramFamily& AddHistogram(std::string_view name, std::string_view help,
                                std::vector<std::string> label_names = {},
                                std::vector<double> bounds = DefaultDurationBounds(), FamilyOptions options = {});
  // A gauge or counter without labels whose value `read` gives at each
  // Render, for figures kept elsewhere. `read` runs on the rendering thread
  // and must not call into this registry.
  void AddGaugeFunc(std::string_view name, std::string_view help, std::function<double()> read);
  void AddCounterFunc(std::string_view name, std::string_view help, std::function<double()> read);

  // The exposition text: families by name, each with # HELP and # TYPE, its
  // series in label-value order. A labelled family without series yet is
  // left out.
  std::string Render() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide registry (never destroyed, so threads may record until
// exit).
Registry& Default();

// Registers on `reg` the process figures the Prometheus client libraries
// define, read from /proc/self at each Render: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds,
// process_threads.
void RegisterProcessMetrics(Registry& reg);

// The CPU time (user and system) of this process so far, in seconds, in the
// kernel's clock ticks (10 ms here): process_cpu_seconds_total's value.
double ProcessCpuSeconds();
// The figures of process_threads, process_resident_memory_bytes and
// process_open_fds, read now.
int64_t ProcessThreads();
int64_t ProcessResidentBytes();
int64_t ProcessOpenFds();

}  // namespace trel::metrics
