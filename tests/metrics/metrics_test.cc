/*
 * Checks the metrics registry mainly through the text it renders. A Registry hands out families, a
 * family hands out series through With (by label values) or Get (without labels), and Render turns
 * their current figures into Prometheus text. Tests build their own Registry, record into series,
 * then compare the whole text, look for fragments, or pull out one figure with Sample. Others
 * compare the addresses of series to show which label values share one, or let broken rules abort
 * in a child process. The last test hands a rendered registry to promtool, where that is
 * installed.
 */
#include "metrics/metrics.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trel::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value of the sample line that begins with `series` followed by a blank.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  // The blank added to the name stops a longer name or a label set from matching:
  // "process_open_fds" does not match a line for "process_open_fds_x". strtod also reads "+Inf".
  // An absent series gives nullopt, which tells it apart from a value of 0.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return std::nullopt;
}

// Compares the whole text, so it also fixes the order of families: by name, not by registration,
// which puts in_flight first although requests_total was added before it.
TEST(RenderTest, SmallRegistryRendersExactly) {
  Registry reg;
  CounterFamily& requests = reg.AddCounter("requests_total", "Requests answered.", {"table", "code"});
  // Made out of order: the text lists them by label values.
  requests.With({"t2", "200"}).Add(3);
  requests.With({"t1", "500"}).Add();
  requests.With({"t1", "200"}).Add(2);
  // Label values have quote, backslash and newline escaped. The help text below has just backslash
  // and newline escaped and keeps its quotes as they are.
  requests.With({"a\"b\\c\nd", "200"}).Add();
  reg.AddGauge("in_flight", "Requests being answered.\nBackslash \\ and \"quotes\" in help.").Get().Set(-3);
  HistogramFamily& took = reg.AddHistogram("took_seconds", "Time to answer.", {"table"}, {0.001, 0.01, 0.1});
  // Rendered buckets are cumulative. The four observations below fall at or under 0.001 twice,
  // under 0.1 once and past the last bound once, so the lines read 2, 2, 3, 4 and the sum is
  // 0.0005 + 0.001 + 0.05 + 2 = 2.0515.
  Histogram& t1 = took.With({"t1"});
  t1.Observe(0.0005);
  t1.Observe(0.001);  // on a bound: counted in that bucket
  t1.Observe(std::chrono::milliseconds(50));
  t1.Observe(2.0);
  reg.AddGaugeFunc("queue_connected", "1 while the queue is connected.", [] { return 1.0; });
  reg.AddCounter("unused_total", "A labelled family without series is left out.", {"x"});

  EXPECT_EQ(reg.Render(),
            "# HELP in_flight Requests being answered.\\nBackslash \\\\ and \"quotes\" in help.\n"
            "# TYPE in_flight gauge\n"
            "in_flight -3\n"
            "# HELP queue_connected 1 while the queue is connected.\n"
            "# TYPE queue_connected gauge\n"
            "queue_connected 1\n"
            "# HELP requests_total Requests answered.\n"
            "# TYPE requests_total counter\n"
            "requests_total{table=\"a\\\"b\\\\c\\nd\",code=\"200\"} 1\n"
            "requests_total{table=\"t1\",code=\"200\"} 2\n"
            "requests_total{table=\"t1\",code=\"500\"} 1\n"
            "requests_total{table=\"t2\",code=\"200\"} 3\n"
            "# HELP took_seconds Time to answer.\n"
            "# TYPE took_seconds histogram\n"
            "took_seconds_bucket{table=\"t1\",le=\"0.001\"} 2\n"
            "took_seconds_bucket{table=\"t1\",le=\"0.01\"} 2\n"
            "took_seconds_bucket{table=\"t1\",le=\"0.1\"} 3\n"
            "took_seconds_bucket{table=\"t1\",le=\"+Inf\"} 4\n"
            "took_seconds_sum{table=\"t1\"} 2.0515\n"
            "took_seconds_count{table=\"t1\"} 4\n");
}

TEST(RenderTest, IllFormedUtf8InLabelValuesIsReplacedAndSharesOneSeries) {
  // Two raw values that differ only in a stray byte would render as the same
  // text twice; they are one series.
  Registry reg;
  CounterFamily& family = reg.AddCounter("c_total", "c", {"device"});
  // 0xff and 0xfe cannot occur in UTF-8; both become U+FFFD, so the two additions meet in one
  // series with the value 2. The well-formed value below stays as it is.
  family.With({"dev\xff"}).Add();
  family.With({"dev\xfe"}).Add();
  family.With({"d\u00e9v"}).Add();
  // A value that already holds the replacement character finds the same series too, since the
  // lookup goes by the cleaned text.
  EXPECT_EQ(&family.With({"dev\xff"}), &family.With({"dev\ufffd"}));
  std::string text = reg.Render();
  EXPECT_THAT(text, HasSubstr("c_total{device=\"dev\ufffd\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("c_total{device=\"d\u00e9v\"} 1\n"));
}

TEST(RenderTest, LabelLessFamiliesRenderFromCreationAndFuncValuesKeepTheirForm) {
  Registry reg;
  // Without labels there is exactly one possible series, so it exists at zero from the start. A
  // labelled family has none until With is called and is left out until then.
  reg.AddCounter("c_total", "c");
  reg.AddHistogram("h_seconds", "h", {}, {0.5});
  reg.AddGaugeFunc("ratio", "r", [] { return 0.25; });
  reg.AddGaugeFunc("never", "n", [] { return std::numeric_limits<double>::infinity(); });
  reg.AddCounterFunc("big_total", "b", [] { return 12345678.0; });
  std::string text = reg.Render();
  // The leading newline ties the match to the start of a line, so the end of a longer metric name
  // cannot satisfy it.
  EXPECT_THAT(text, HasSubstr("\nc_total 0\n"));
  EXPECT_THAT(text, HasSubstr("\nh_seconds_bucket{le=\"0.5\"} 0\nh_seconds_bucket{le=\"+Inf\"} 0\n"
                              "h_seconds_sum 0\nh_seconds_count 0\n"));
  EXPECT_THAT(text, HasSubstr("\nratio 0.25\n"));
  EXPECT_THAT(text, HasSubstr("\nnever +Inf\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE big_total counter\nbig_total 1.2345678e+07\n"));
}

TEST(RenderTest, DefaultBoundsSpanHalfAMillisecondToTenSeconds) {
  Registry reg;
  // Leaving out the labels and bounds gives one series with the default bounds.
  HistogramFamily& h = reg.AddHistogram("d_seconds", "d");
  EXPECT_EQ(h.bounds().front(), 0.0005);
  EXPECT_EQ(h.bounds().back(), 10);
  EXPECT_TRUE(std::is_sorted(h.bounds().begin(), h.bounds().end()));
  // Small bounds must keep their decimal form in the le label, not turn into 5e-04.
  EXPECT_THAT(reg.Render(), HasSubstr("d_seconds_bucket{le=\"0.0005\"} 0\n"));
}

TEST(HistogramTest, ObservationsLandInTheFirstBucketWhoseBoundHoldsThem) {
  struct Case {
    const char* what;
    double seconds;
    // Index 0 holds values up to 0.001, index 1 those up to 0.01 and index 2 the rest.
    size_t bucket;  // of bounds {0.001, 0.01}, then +Inf
    uint64_t sum_ns;
  };
  const Case cases[] = {
      {"zero", 0, 0, 0},
      {"negative counts as zero", -1, 0, 0},
      {"NaN counts as zero", std::nan(""), 0, 0},
      {"on the first bound", 0.001, 0, 1'000'000},
      {"a nanosecond past it", 0.001000001, 1, 1'000'001},
      {"on the last bound", 0.01, 1, 10'000'000},
      {"past the last bound", 0.0100001, 2, 10'000'100},
      {"beyond int64 nanoseconds", 1e30, 2, uint64_t{INT64_MAX}},
  };
  Registry reg;
  HistogramFamily& family = reg.AddHistogram("h_seconds", "h", {"case"}, {0.001, 0.01});
  for (const Case& c : cases) {
    // The case name serves as label value, so a case gets a fresh histogram and its counts start
    // from zero.
    Histogram& h = family.With({c.what});
    h.Observe(c.seconds);
    Histogram::Snapshot s = h.Read();
    // Read gives the count of each bucket by itself, unlike the cumulative lines of Render, so a
    // single observation leaves one 1 and two zeros. The sum is kept in whole nanoseconds and
    // stops at INT64_MAX: 1e30 seconds must not wrap around.
    std::vector<uint64_t> want(3, 0);
    want[c.bucket] = 1;
    EXPECT_EQ(s.buckets, want) << c.what;
    EXPECT_EQ(s.count, 1u) << c.what;
    EXPECT_EQ(s.sum_ns, c.sum_ns) << c.what;
  }
}

// Threads record on separate shards; the sums must still be exact.
TEST(ConcurrencyTest, ManyThreadsSumExactly) {
  Registry reg;
  CounterFamily& counters = reg.AddCounter("c_total", "c", {"k"});
  HistogramFamily& hist = reg.AddHistogram("h_seconds", "h", {}, {0.001});
  GaugeFamily& gauges = reg.AddGauge("g", "g");
  constexpr int kThreads = 12;
  constexpr int kPerThread = 50'000;
  {
    // The jthreads join at the end of this scope, so the totals below are read after the last
    // addition.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Every thread looks the series up itself, as request handlers do.
        Counter& c = counters.With({"same"});
        Histogram& h = hist.Get();
        for (int i = 0; i < kPerThread; ++i) {
          // Adds 1 and 2 in turn, so a thread contributes 25,000 pairs of 3, or 75,000, and twelve
          // threads 900,000.
          c.Add(i % 2 + 1);
          // Even threads record 10 ns, under the 1 ms bound, and odd ones 2 ms, past it. Six
          // threads of each kind put 300,000 observations in either bucket.
          h.Observe(std::chrono::nanoseconds(t % 2 == 0 ? 10 : 2'000'000));
          // Half the threads count up and half down by the same amount, so a lost update would
          // show as a value other than 0.
          gauges.Get().Add(t % 2 == 0 ? 1 : -1);
        }
      });
    }
  }
  EXPECT_EQ(counters.With({"same"}).value(), uint64_t{kThreads} * kPerThread / 2 * 3);
  Histogram::Snapshot s = hist.Get().Read();
  const uint64_t half = uint64_t{kThreads} / 2 * kPerThread;
  EXPECT_EQ(s.buckets, (std::vector<uint64_t>{half, half}));
  EXPECT_EQ(s.count, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(s.sum_ns, half * (10 + 2'000'000));
  EXPECT_EQ(gauges.Get().value(), 0);
  EXPECT_EQ(Sample(reg.Render(), "c_total{k=\"same\"}"), static_cast<double>(kThreads) * kPerThread / 2 * 3);
}

TEST(SeriesCapTest, PastTheCapWithReturnsTheOverflowSeriesAndCountsIt) {
  Registry reg;
  // The cap of 2 is used up by a and b. Further label values share one series whose labels all
  // read "__overflow__", so callers still get a usable counter.
  CounterFamily& family = reg.AddCounter("c_total", "c", {"device", "code"}, {.max_series = 2});
  Counter& a = family.With({"a", "200"});
  Counter& b = family.With({"b", "200"});
  Counter& c = family.With({"c", "200"});
  Counter& d = family.With({"d", "500"});
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&c, &d);
  EXPECT_NE(&c, &a);
  EXPECT_NE(&c, &b);
  // Known series stay reachable once the family is full.
  EXPECT_EQ(&family.With({"a", "200"}), &a);
  EXPECT_EQ(&family.With({"__overflow__", "__overflow__"}), &c);
  a.Add();
  c.Add(5);
  d.Add(2);
  EXPECT_EQ(family.overflows(), 2u);  // c and d; a lookup of the overflow values themselves finds a series

  std::string text = reg.Render();
  // The shared series holds what was added through c and d, 5 + 2 = 7, while the overflow metric
  // below counts the 2 lookups that were diverted, not the amounts.
  EXPECT_THAT(text, HasSubstr("c_total{device=\"__overflow__\",code=\"__overflow__\"} 7\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE metrics_series_overflow_total counter\n"
                              "metrics_series_overflow_total{metric=\"c_total\"} 2\n"));
  EXPECT_THAT(text, Not(HasSubstr("device=\"c\"")));
}

TEST(SeriesCapTest, OverflowCountIsLeftOutUntilAFamilyOverflows) {
  Registry reg;
  CounterFamily& family = reg.AddCounter("c_total", "c", {"k"}, {.max_series = 1});
  // The family is full but not past its cap: filling the last place is no overflow.
  family.With({"x"});
  EXPECT_THAT(reg.Render(), Not(HasSubstr("metrics_series_overflow_total")));
}

TEST(SeriesCapTest, OverflowValuesPassedBeforeTheCapAreTheOverflowSeries) {
  // A caller's own "__overflow__" series and the overflow series are one,
  // so the text never holds the same labels twice.
  Registry reg;
  GaugeFamily& family = reg.AddGauge("g", "g", {"k"}, {.max_series = 1});
  // This series takes the family's one place, so "other" is past the cap and is sent to it.
  Gauge& own = family.With({"__overflow__"});
  EXPECT_EQ(&family.With({"other"}), &own);
  EXPECT_EQ(family.overflows(), 1u);
}

using MisuseDeathTest = ::testing::Test;

// Names, labels and bounds are checked on registration, and the number of label values when a
// series is asked for. Breaking a rule ends the process with a message instead of returning an
// error.
TEST(MisuseDeathTest, BrokenNamingRulesAbortWithTheMetricNamed) {
  struct Case {
    const char* what;
    std::function<void(Registry&)> make;
    const char* message;
  };
  const Case cases[] = {
      {"digit first", [](Registry& r) { r.AddCounter("1abc", "h"); }, "invalid metric name \"1abc\""},
      {"dash", [](Registry& r) { r.AddGauge("a-b", "h"); }, "invalid metric name \"a-b\""},
      {"empty name", [](Registry& r) { r.AddGaugeFunc("", "h", [] { return 0.0; }); }, "invalid metric name \"\""},
      {"colon in label", [](Registry& r) { r.AddCounter("ok:name", "h", {"a:b"}); }, "invalid label name \"a:b\""},
      {"reserved label", [](Registry& r) { r.AddCounter("x", "h", {"__name"}); }, "invalid label name \"__name\""},
      {"le on histogram", [](Registry& r) { r.AddHistogram("x", "h", {"le"}); }, "may not have a label \"le\""},
      {"label twice", [](Registry& r) { r.AddGauge("x", "h", {"a", "a"}); }, "label \"a\" given twice"},
      {"name twice",
       [](Registry& r) {
         // The first registration is valid and the second must fail although it is of another
         // kind: the kinds share one set of names. The case after this one shows that the registry
         // holds its own overflow metric's name from the start.
         r.AddCounter("x", "h");
         r.AddGauge("x", "h");
       },
       "metric x registered twice"},
      {"reserved family", [](Registry& r) { r.AddCounter("metrics_series_overflow_total", "h"); }, "registered twice"},
      {"bounds not increasing", [](Registry& r) { r.AddHistogram("x", "h", {}, {0.1, 0.1}); },
       "bounds must increase"},
      {"infinite bound", [](Registry& r) { r.AddHistogram("x", "h", {}, {INFINITY}); }, "out of range"},
      {"too few values", [](Registry& r) { r.AddCounter("x", "h", {"a", "b"}).With({"1"}); },
       "metric x: 1 label values given for 2 label names"},
      {"Get on labelled", [](Registry& r) { r.AddCounter("x", "h", {"a"}).Get(); }, "0 label values given"},
  };
  for (const Case& c : cases) {
    // EXPECT_DEATH runs the block in a child process and looks for the message, as a regular
    // expression, in what it wrote to stderr. The registry is made inside the block, so a case
    // leaves nothing behind for the next.
    EXPECT_DEATH(
        {
          Registry reg;
          c.make(reg);
        },
        c.message)
        << c.what;
  }
}

TEST(ProcessMetricsTest, FiguresArePresentAndFollowTheProcess) {
  Registry reg;
  RegisterProcessMetrics(reg);
  std::string before = reg.Render();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds", "process_threads"}) {
    EXPECT_TRUE(Sample(before, name).has_value()) << name << " missing from\n" << before;
  }
  EXPECT_THAT(before, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_GE(*Sample(before, "process_cpu_seconds_total"), 0);
  EXPECT_GT(*Sample(before, "process_resident_memory_bytes"), 1 << 20);
  rusage usage{};
  // The peak is read after the render, so it covers the moment at which resident memory was
  // sampled. ru_maxrss is in kilobytes on Linux, hence the factor 1024.
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LE(*Sample(before, "process_resident_memory_bytes"), usage.ru_maxrss * 1024.0) << "at most the peak";
  EXPECT_GT(*Sample(before, "process_virtual_memory_bytes"), *Sample(before, "process_resident_memory_bytes"));
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The metric reports the soft limit, the one that makes open fail, not the hard one.
  EXPECT_EQ(*Sample(before, "process_max_fds"), static_cast<double>(lim.rlim_cur));
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double start = *Sample(before, "process_start_time_seconds");
  // The second of slack allows for rounding in the start time.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "this test process started within the hour";

  // One more descriptor and one more thread show in the next render.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string during;
  {
    // Rendering on the extra thread itself makes sure that the thread is alive when it is counted.
    // The scope joins it before `during` is read, and the descriptor stays open until after that.
    std::jthread extra([&] { during = reg.Render(); });
  }
  ::close(fd);
  EXPECT_EQ(*Sample(during, "process_open_fds"), *Sample(before, "process_open_fds") + 1);
  EXPECT_EQ(*Sample(during, "process_threads"), *Sample(before, "process_threads") + 1);

  // CPU time agrees with getrusage once the process has done some work.
  auto rusage_seconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return tv(u.ru_utime) + tv(u.ru_stime);
  };
  const double cpu0 = rusage_seconds();
  // Bounds the loop in wall time, so that a starved machine fails the assertion below instead of
  // hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // volatile keeps the compiler from removing the work that is meant to use up CPU time.
  volatile uint64_t spin = 0;
  while (rusage_seconds() < cpu0 + 0.2 && std::chrono::steady_clock::now() < deadline) spin = spin + 1;
  const double cpu = *Sample(reg.Render(), "process_cpu_seconds_total");
  // Taken after the render, so the rendered figure lies between two readings of getrusage, apart
  // from tick rounding.
  const double cpu1 = rusage_seconds();
  ASSERT_GE(cpu1, cpu0 + 0.2) << "the process got no CPU time within 30 s";
  // /proc counts in clock ticks (10 ms): allow a few.
  EXPECT_NEAR(cpu, cpu1, 0.05);
}

TEST(PromtoolTest, EveryKindPassesPromtoolCheck) {
  // The shell's exit status is non-zero when it finds no such command; the test is then skipped,
  // not failed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/setup.sh installs it)";
  }
  Registry reg;
  reg.AddCounter("app_requests_total", "Requests answered.", {"table", "code"}).With({"t\"1\\\n", "200"}).Add(3);
  reg.AddCounter("app_restarts_total", "Restarts.").Get().Add();
  reg.AddGauge("app_connections", "Open connections.\nOne per peer.", {"peer"}).With({"a"}).Set(2);
  HistogramFamily& h = reg.AddHistogram("app_request_duration_seconds", "Time to answer.", {"table"});
  h.With({"t1"}).Observe(0.003);
  // 12 s is past the largest default bound of 10 s, so this observation is counted under +Inf
  // alone.
  h.With({"t2"}).Observe(12.0);
  reg.AddGaugeFunc("app_queue_connected", "1 while connected.", [] { return 1.0; });
  CounterFamily& capped = reg.AddCounter("app_capped_total", "Capped.", {"k"}, {.max_series = 1});
  capped.With({"a"});
  // The second value passes the cap of 1, which brings the overflow series and the registry's own
  // overflow metric into the checked text.
  capped.With({"b"});
  RegisterProcessMetrics(reg);

  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tm-metrics-" + std::to_string(::getpid()) + ".prom");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(file) << reg.Render();
  // Sends complaints from stderr into the pipe too, so that a failure can print them.
  std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) said.append(buf, n);
  // pclose waits for the shell and returns its wait status, which is 0 just when promtool exited
  // with 0. The output is read to its end first, so promtool cannot block on a full pipe.
  int status = ::pclose(p);
  std::filesystem::remove(file);
  // promtool exits non-zero on a parse error or any lint complaint.
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace trel::metrics
