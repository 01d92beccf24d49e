/*
 * Keeps named families of numeric series and turns them into Prometheus text when asked. The
 * registry's sorted map owns the families, and each labelled family owns a hash map of series,
 * which With searches or extends under the family's own mutex. Recording then touches atomics
 * only; the read methods add up the shards when a render wants a value. Render holds the
 * registry's mutex throughout and takes family mutexes beneath it, so code holding a family's
 * mutex must not go for the registry's. Nodes of both maps stay put and none is erased, which is
 * what keeps handed-out references and pointers good.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace trel::metrics {
namespace {

// The family carrying metrics_series_overflow_total.
constexpr std::string_view kOverflowName = "metrics_series_overflow_total";
constexpr std::string_view kOverflowValue = "__overflow__";

// Declared apart from its definition because the format attribute, which lets the compiler check
// the arguments against fmt, may not follow the declarator of a definition.
[[noreturn]] void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* fmt, ...) {
  std::fputs("metrics: ", stderr);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// Counts the underscore as a letter and compares ASCII ranges, so the answer does not depend on
// the locale.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The empty test comes first because s[0] is read next. "http:total" passes, "2xx_total" does not.
bool ValidMetricName(std::string_view s) {
  if (s.empty() || !(IsAlpha(s[0]) || s[0] == ':')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlpha(c) || IsDigit(c) || c == ':'; });
}

// Unlike metric names, label names may not hold a colon.
bool ValidLabelName(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0]) || s.starts_with("__")) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlpha(c) || IsDigit(c); });
}

// Copies the name since a string_view need not end in a zero byte, which %s relies on.
void CheckNames(std::string_view name, const std::vector<std::string>& label_names, bool histogram) {
  std::string n(name);
  if (!ValidMetricName(name)) Fail("invalid metric name \"%s\"", n.c_str());
  std::set<std::string_view> seen;
  for (const std::string& l : label_names) {
    if (!ValidLabelName(l)) Fail("metric %s: invalid label name \"%s\"", n.c_str(), l.c_str());
    // HistogramFamily::RenderSamples adds its own le to each bucket line, so a second one would
    // name the same label twice.
    if (histogram && l == "le") Fail("metric %s: a histogram may not have a label \"le\"", n.c_str());
    if (!seen.insert(l).second) Fail("metric %s: label \"%s\" given twice", n.c_str(), l.c_str());
  }
}

// Label values stand between double quotes and need `quote`; help text runs to the end of its
// line, so there only the backslash and the newline are escaped.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// The length in front keeps different value lists apart: {"ab","c"} gives 2 ab 1 c, while
// {"a","bc"} gives 1 a 2 bc; plain joining would make both "abc". The length is in native byte
// order, which is enough for a key used only in memory.
void AppendKey(std::string& key, std::string_view v) {
  uint32_t n = static_cast<uint32_t>(v.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof(n));
  key.append(v);
}

}  // namespace

namespace internal {

// The first eight threads get shards 0 to 7 and the ninth shares shard 0. Sharing costs speed, not
// correctness, because the cells are atomic.
size_t NextShard() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

// `values` must hold at least one value per label name, as it is indexed by them. `extra` goes in
// unescaped, so it must be a finished pair: with label table="a" and extra le="0.5" the result is
// name_bucket{table="a",le="0.5"}.
void Family::AppendSeries(std::string& out, std::string_view suffix, std::span<const std::string> values,
                          std::string_view extra) const {
  out += name_;
  out += suffix;
  if (label_names_.empty() && extra.empty()) return;
  out += '{';
  for (size_t i = 0; i < label_names_.size(); ++i) {
    if (i > 0) out += ',';
    out += label_names_[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  if (!extra.empty()) {
    if (!label_names_.empty()) out += ',';
    out += extra;
  }
  out += '}';
}

}  // namespace internal

// Shards are read one after another, so additions made meanwhile may or may not be in the sum.
uint64_t Counter::value() const {
  uint64_t sum = 0;
  for (const Cell& c : cells_) sum += c.v.load(std::memory_order_relaxed);
  return sum;
}

// Each shard needs the sum, one slot per bound and the +Inf slot, rounded up to whole lines of 8.
// With 14 bounds that is (14 + 2 + 7) / 8 = 2 lines. The trailing () starts the slots at zero.
Histogram::Histogram(std::span<const int64_t> bounds_ns)
    : bounds_ns_(bounds_ns),
      lines_per_shard_((bounds_ns.size() + 2 + std::size(Line{}.v) - 1) / std::size(Line{}.v)),
      lines_(new Line[internal::kShards * lines_per_shard_]()) {}

std::atomic<uint64_t>& Histogram::Slot(size_t shard, size_t i) const {
  constexpr size_t kPerLine = std::size(Line{}.v);
  return lines_[shard * lines_per_shard_ + i / kPerLine].v[i % kPerLine];
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  // The sum is unsigned, so a negative duration would wrap it to a huge number.
  int64_t ns = std::max<int64_t>(d.count(), 0);
  // Finds the first bound not below ns, so a value equal to a bound counts in that bucket, as le
  // (less or equal) demands. With the default bounds 1 ms falls in bucket 1; anything over 10 s
  // gets index 14, the +Inf bucket.
  size_t bucket = std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin();
  size_t shard = internal::ThreadShard();
  // The two adds are separate, so a concurrent Read may see the sum without the bucket or the
  // reverse.
  Slot(shard, 0).fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  Slot(shard, 1 + bucket).fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Observe(double seconds) {
  int64_t ns = 0;
  // INT64_MAX nanoseconds is about 9.22e9 seconds; larger values are capped before llround, whose
  // result would not fit. NaN fails both comparisons and leaves ns at 0.
  if (seconds >= 9.2e9) {
    ns = INT64_MAX;
  } else if (seconds > 0) {
    ns = std::llround(seconds * 1e9);
  }
  Observe(std::chrono::nanoseconds(ns));
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.buckets.assign(bounds_ns_.size() + 1, 0);
  for (size_t shard = 0; shard < internal::kShards; ++shard) {
    s.sum_ns += Slot(shard, 0).load(std::memory_order_relaxed);
    for (size_t b = 0; b < s.buckets.size(); ++b) s.buckets[b] += Slot(shard, 1 + b).load(std::memory_order_relaxed);
  }
  // Derived from the buckets just read, not from a counter of its own that could disagree with
  // them.
  for (uint64_t n : s.buckets) s.count += n;
  return s;
}

std::vector<double> DefaultDurationBounds() {
  // With the sum and the +Inf bucket these 14 bounds fill 16 slots, exactly two cache lines per
  // shard; a fifteenth would add a third line to each.
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

template <class Series>
SeriesFamily<Series>::SeriesFamily(std::string name, std::vector<std::string> label_names, FamilyOptions options)
    : Family(std::move(name), std::move(label_names)), options_(options) {}

template <class Series>
Series& SeriesFamily<Series>::With(std::span<const std::string_view> label_values) {
  // AppendSeries later indexes the values by label name, so a short list must not get into the
  // map.
  if (label_values.size() != label_names_.size()) {
    Fail("metric %s: %zu label values given for %zu label names", name_.c_str(), label_values.size(),
         label_names_.size());
  }
  // The text format wants UTF-8: ill-formed values are looked up (and kept)
  // with U+FFFD in place of their stray bytes.
  std::vector<std::string> fixed;
  // Declared outside the branch because label_values is pointed at these views, which in turn
  // point into `fixed`; both must last until the entry is filled.
  std::vector<std::string_view> fixed_views;
  if (!std::all_of(label_values.begin(), label_values.end(), base::IsValidUtf8)) {
    for (std::string_view v : label_values) fixed.push_back(base::ToValidUtf8(v));
    fixed_views.assign(fixed.begin(), fixed.end());
    label_values = fixed_views;
  }
  // Reused per thread so that a lookup of an existing series allocates nothing.
  thread_local std::string key;
  key.clear();
  for (std::string_view v : label_values) AppendKey(key, v);

  std::vector<std::string_view> overflow;
  // Held from the lookup to the insertion, so two threads asking for the same new values get one
  // series.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = series_.find(std::string_view(key)); it != series_.end()) return *it->second.series;
  // With a cap of 1000, the 1001st distinct value list is turned away, and the map ends at 1001
  // entries with the overflow series. Families without labels are exempt: their single series must
  // exist even with a cap of 0.
  if (series_.size() >= options_.max_series && !label_names_.empty()) {
    // Full: the series with every value "__overflow__", made past the cap.
    overflows_.fetch_add(1, std::memory_order_relaxed);
    overflow.assign(label_names_.size(), kOverflowValue);
    label_values = overflow;
    key.clear();
    for (std::string_view v : label_values) AppendKey(key, v);
    // Only the first overflowing call goes on to create the series; later ones find it here.
    if (auto it = series_.find(std::string_view(key)); it != series_.end()) return *it->second.series;
  }
  // The map stores its own copy of the key, leaving the thread's buffer free for the next call.
  Entry& e = series_[key];
  e.values.assign(label_values.begin(), label_values.end());
  e.series = Make();
  return *e.series;
}

template <class Series>
bool SeriesFamily<Series>::empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return series_.empty();
}

template <class Series>
std::vector<const typename SeriesFamily<Series>::Entry*> SeriesFamily<Series>::Sorted() const {
  std::vector<const Entry*> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(series_.size());
    // The pointers outlive the lock because a rehash does not move the nodes, and an entry's
    // values and series pointer stay unchanged once With has released the mutex.
    for (const auto& [key, e] : series_) out.push_back(&e);
  }
  // The hash map's order is arbitrary; sorting gives renders a stable order, and doing it after
  // the unlock keeps With callers from waiting.
  std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->values < b->values; });
  return out;
}

// The member templates are defined here, not in the header, so other sources link against these
// instantiations.
template class SeriesFamily<Counter>;
template class SeriesFamily<Gauge>;
template class SeriesFamily<Histogram>;

namespace {
void AppendValue(std::string& out, const Counter& c) { base::AppendUint(out, c.value()); }
void AppendValue(std::string& out, const Gauge& g) { base::AppendInt(out, g.value()); }
}  // namespace

template <class Series>
void ScalarFamily<Series>::RenderSamples(std::string& out) const {
  // The base class depends on the template parameter, so its members are found only through
  // `this->`.
  for (const auto* e : this->Sorted()) {
    this->AppendSeries(out, "", e->values);
    out += ' ';
    AppendValue(out, *e->series);
    out += '\n';
  }
}

template class ScalarFamily<Counter>;
template class ScalarFamily<Gauge>;

HistogramFamily::HistogramFamily(std::string name, std::vector<std::string> label_names, FamilyOptions options,
                                 std::vector<double> bounds)
    : SeriesFamily(std::move(name), std::move(label_names), options), bounds_(std::move(bounds)) {
  for (double b : bounds_) {
    // The limit keeps b * 1e9 within int64_t, whose maximum is about 9.22e18.
    if (!std::isfinite(b) || b < 0 || b >= 9.2e9) Fail("histogram %s: bound %g out of range", name_.c_str(), b);
    int64_t ns = std::llround(b * 1e9);
    // Compares after rounding: 1e-10 and 2e-10 differ as seconds, but both become 0 ns and would
    // make a bucket that can never fill.
    if (!bounds_ns_.empty() && ns <= bounds_ns_.back()) {
      Fail("histogram %s: bounds must increase by at least 1 ns, %g does not", name_.c_str(), b);
    }
    // Histograms made later hold a span over this vector, so it must not change after the
    // constructor.
    bounds_ns_.push_back(ns);
  }
}

void HistogramFamily::RenderSamples(std::string& out) const {
  // The le labels are the same for every series.
  std::vector<std::string> le;
  for (double b : bounds_) {
    std::string l = "le=\"";
    base::AppendFloat(l, b);
    le.push_back(l + '"');
  }
  // Brings the labels to one more than the bounds, the same number as the snapshot's buckets, so
  // le[b] below stays in range.
  le.push_back("le=\"+Inf\"");
  for (const Entry* e : Sorted()) {
    // One snapshot serves all lines of the series, so they agree even while threads go on
    // recording.
    Histogram::Snapshot s = e->series->Read();
    uint64_t cumulative = 0;
    for (size_t b = 0; b < s.buckets.size(); ++b) {
      // Prometheus buckets include all smaller ones: stored counts 2, 0, 1 are written as 2, 2, 3.
      cumulative += s.buckets[b];
      AppendSeries(out, "_bucket", e->values, le[b]);
      out += ' ';
      base::AppendUint(out, cumulative);
      out += '\n';
    }
    AppendSeries(out, "_sum", e->values);
    out += ' ';
    base::AppendFloat(out, static_cast<double>(s.sum_ns) / 1e9);
    out += '\n';
    AppendSeries(out, "_count", e->values);
    out += ' ';
    base::AppendUint(out, s.count);
    out += '\n';
  }
}

namespace {

// A gauge or counter read by a callback at render time.
class FuncFamily final : public internal::Family {
 public:
  FuncFamily(std::string name, std::function<double()> read) : Family(std::move(name), {}), read_(std::move(read)) {}
  // Render calls this with the registry's non-recursive mutex held, so a callback that registered
  // or rendered on the same registry would deadlock, and a slow one delays both.
  void RenderSamples(std::string& out) const override {
    out += name_;
    out += ' ';
    base::AppendFloat(out, read_());
    out += '\n';
  }

 private:
  std::function<double()> read_;
};

struct Registered {
  std::string help;
  // Not owned; the callers pass string literals.
  const char* type;
  std::unique_ptr<internal::Family> family;
};

// metrics_series_overflow_total{metric="..."}: per family, the With calls
// turned to its overflow series. Read while Render holds the registry's lock.
class OverflowFamily final : public internal::Family {
 public:
  explicit OverflowFamily(const std::map<std::string, Registered, std::less<>>* families)
      : Family(std::string(kOverflowName), {"metric"}), families_(families) {}
  // Keeps the family out of the text until some family overflows. It is in the map it scans, but
  // its own overflows() is the base's 0, so it does not list itself.
  bool empty() const override {
    return std::none_of(families_->begin(), families_->end(),
                        [](const auto& f) { return f.second.family->overflows() > 0; });
  }
  void RenderSamples(std::string& out) const override {
    for (const auto& [name, f] : *families_) {
      uint64_t n = f.family->overflows();
      if (n == 0) continue;
      AppendSeries(out, "", std::span<const std::string>(&name, 1));
      out += ' ';
      base::AppendUint(out, n);
      out += '\n';
    }
  }

 private:
  const std::map<std::string, Registered, std::less<>>* families_;
};

}  // namespace

struct Registry::Impl {
  mutable std::mutex mu;
  // Ordered by name, which gives Render its order; std::less<> allows lookups without building a
  // string.
  std::map<std::string, Registered, std::less<>> families;

  template <class F>
  F& Add(std::string_view help, const char* type, std::unique_ptr<F> family) {
    // Taken before the move below empties `family`; the object itself stays where it is on the
    // heap.
    F& f = *family;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto [it, added] = families.try_emplace(f.name());
      if (!added) Fail("metric %s registered twice", f.name().c_str());
      it->second = Registered{std::string(help), type, std::move(family)};
    }
    // A family without labels shows its one series from the start.
    if constexpr (requires { f.Get(); }) {
      // Runs after the registry's lock is released, as Get takes the family's. The `requires` test
      // skips the types without Get, the callback and overflow families.
      if (f.label_names().empty()) f.Get();
    }
    return f;
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {
  // Goes in through Add like the others, so registering this name again aborts as a duplicate. The
  // map's address stays good because Impl lives on the heap.
  impl_->Add("Label values turned to a family's overflow series because it held max_series series.", "counter",
             std::make_unique<OverflowFamily>(&impl_->families));
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Registry::~Registry() = default;

CounterFamily& Registry::AddCounter(std::string_view name, std::string_view help,
                                    std::vector<std::string> label_names, FamilyOptions options) {
  // Checks before label_names is moved into the family.
  CheckNames(name, label_names, false);
  return impl_->Add(help, "counter",
                    std::make_unique<CounterFamily>(std::string(name), std::move(label_names), options));
}

GaugeFamily& Registry::AddGauge(std::string_view name, std::string_view help, std::vector<std::string> label_names,
                                FamilyOptions options) {
  CheckNames(name, label_names, false);
  return impl_->Add(help, "gauge", std::make_unique<GaugeFamily>(std::string(name), std::move(label_names), options));
}

HistogramFamily& Registry::AddHistogram(std::string_view name, std::string_view help,
                                        std::vector<std::string> label_names, std::vector<double> bounds,
                                        FamilyOptions options) {
  CheckNames(name, label_names, true);
  return impl_->Add(help, "histogram",
                    std::make_unique<HistogramFamily>(std::string(name), std::move(label_names), options,
                                                      std::move(bounds)));
}

void Registry::AddGaugeFunc(std::string_view name, std::string_view help, std::function<double()> read) {
  CheckNames(name, {}, false);
  impl_->Add(help, "gauge", std::make_unique<FuncFamily>(std::string(name), std::move(read)));
}

void Registry::AddCounterFunc(std::string_view name, std::string_view help, std::function<double()> read) {
  // Only the TYPE line sets this apart from AddGaugeFunc: nothing checks that `read` does not go
  // down, so the caller must see to it.
  CheckNames(name, {}, false);
  impl_->Add(help, "counter", std::make_unique<FuncFamily>(std::string(name), std::move(read)));
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& [name, f] : impl_->families) {
    // Skipped before the HELP and TYPE lines, so no header appears without samples.
    if (f.family->empty()) continue;
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += f.type;
    out += '\n';
    f.family->RenderSamples(out);
  }
  return out;
}

Registry& Default() {
  // Initialisation of a local static is thread-safe, so racing first calls share one registry.
  static Registry* registry = new Registry();
  return *registry;
}

namespace {

// Reads to the end of the stream, since files in /proc report a size of 0. One that cannot be
// opened gives an empty string, which the readers below turn into zeros.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat from the 3rd (state) on, by their number in
// proc(5); 0 when absent.
struct ProcStat {
  std::vector<std::string> fields;
  double Field(size_t n) const {
    // Testing n >= 3 first keeps the unsigned n - 3 from wrapping. Field(14) reads fields[11].
    return n >= 3 && n - 3 < fields.size() ? std::strtod(fields[n - 3].c_str(), nullptr) : 0;
  }
};

ProcStat ReadProcStat() {
  ProcStat s;
  std::string text = ReadFile("/proc/self/stat");
  // The command (2nd field) may hold blanks and parentheses: read on from the last ')'.
  size_t at = text.rfind(')');
  if (at == std::string::npos) return s;
  std::string field;
  for (char c : std::string_view(text).substr(at + 1)) {
    if (c == ' ' || c == '\n') {
      // The blank right after ')' finds an empty field and is skipped, so fields[0] is the state.
      // The file's closing newline pushes the last field.
      if (!field.empty()) s.fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  return s;
}

double ClockTicks() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

double BootTime() {
  std::string text = ReadFile("/proc/stat");
  // The leading newline ties the match to the start of a line; 7 is the length of the searched
  // text. The start time adds ticks since boot to this: 5000 ticks at 100 a second and a boot time
  // of 1700000000 give 1700000050.
  size_t at = text.find("\nbtime ");
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + 7, nullptr);
}

}  // namespace

double ProcessCpuSeconds() {
  ProcStat s = ReadProcStat();
  // Fields 14 and 15 are user and system time in clock ticks; 250 ticks at 100 a second are 2.5 s.
  return (s.Field(14) + s.Field(15)) / ClockTicks();
}

int64_t ProcessThreads() { return static_cast<int64_t>(ReadProcStat().Field(20)); }

// Field 24 counts pages, hence the page size; the virtual size in field 23 is already in bytes.
int64_t ProcessResidentBytes() { return static_cast<int64_t>(ReadProcStat().Field(24)) * ::sysconf(_SC_PAGESIZE); }

int64_t ProcessOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Leaves out "." and ".."; descriptor entries are named by number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // Less the descriptor this listing held.
  return n - 1;
}

// May run once per registry, as a second call would register the same names and abort.
void RegisterProcessMetrics(Registry& reg) {
  reg.AddCounterFunc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                     ProcessCpuSeconds);
  reg.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.",
                   [] { return static_cast<double>(ProcessResidentBytes()); });
  reg.AddGaugeFunc("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                   [] { return ReadProcStat().Field(23); });
  reg.AddGaugeFunc("process_open_fds", "Number of open file descriptors.",
                   [] { return static_cast<double>(ProcessOpenFds()); });
  reg.AddGaugeFunc("process_max_fds", "Maximum number of open file descriptors.", [] {
    rlimit lim{};
    // Written 0.0 so that both returns give the lambda the same type, double.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0.0;
    return lim.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(lim.rlim_cur);
  });
  // The boot time does not change while the process runs: read it once.
  double start = ReadProcStat().Field(22) / ClockTicks() + BootTime();
  reg.AddGaugeFunc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                   [start] { return start; });
  reg.AddGaugeFunc("process_threads", "Number of OS threads in the process.",
                   [] { return static_cast<double>(ProcessThreads()); });
}

}  // namespace trel::metrics
