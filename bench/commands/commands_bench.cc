// What a platform command costs: one command's round trip through Run (the
// command script's handler, the outbound request to a device on loopback,
// the callback, the run log), and 100 commands in a row on one table. The
// baseline, measured alongside in the same process, is the bare HTTP
// exchange with the same device (the same transport, no script, no
// reporting). Latencies are given as median and 99th percentile of the
// single commands (and of the runs of 100) beside the mean that Google
// Benchmark reports. The device endpoint runs in this process, so the CPU
// figures (read from /proc/self/stat, in ticks of 10 ms: hence the long
// samples) include its share on both sides.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device-sim/device_sim.h"
#include "internal/service/http_server.h"
#include "internal/service/schema.h"
#include "logger/logger.h"
#include "scriptlib/vm.h"
#include "support/null_app.h"

namespace trel::internal::service {
namespace {

using Clock = std::chrono::steady_clock;

// User and system CPU of this process so far, in microseconds.
double CpuMicros() {
  std::ifstream stat("/proc/self/stat");
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The q-th quantile (0..1) of `samples`, nearest rank.
double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double MicrosSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "commands_bench: %s\n", what.c_str());
  std::abort();
}

// The driver with the default command script aimed at an in-process device
// endpoint, logging at INFO into /dev/null as a deployment logs to a file.
class Setup {
 public:
  Setup() {
    logger::Config log;
    log.level = 4;
    log.format = "json";
    log.output = "file";
    log.output_file = "/dev/null";
    logger::InitLogger(log);
    if (auto st = scriptlib::Init(TM_PACKAGES_DIR); !st.ok()) Fail(st.error().message());
    device_.SetAnswer([](const auto&) {
      return tools::device_sim::Answer{.headers = {{"Content-Type", "application/json"}},
                                       .body = R"({"code":0,"message":"ok"})"};
    });
    if (auto st = device_.Start(); !st.ok()) Fail(st.error().message());
    std::string script(DefaultCommandScript());
    const std::string target = "http://192.168.1.100:8080";
    script.replace(script.find(target), target.size(), device_.url(""));
    nlohmann::json doc{
        {"id", "bench"},
        {"tables",
         {{{"id", "t1"},
           {"device", {{"settings", {{"path", "/t1"}, {"parseHandler", DefaultParseScript()},
                                     {"commandHandler", script}}}}},
           {"devices", {{{"id", "d1"}, {"device", {{"settings", {{"customID", "meter-1"}}}}}}}}}}}};
    driver_ = std::make_unique<HttpServerDriver>(nullptr, 0, HttpServerDriver::Options{
                                                                 .start_wait = std::chrono::milliseconds(50)});
    if (auto st = driver_->Start(base::Context::Background(), app_, doc.dump()); !st.ok()) {
      Fail(st.error().message());
    }
    bare_headers_ = {{"Content-Type", {"application/json"}}};
    bare_url_ = device_.url("/api/devices/meter-1/commands?serialNo=sn-1");
  }
  ~Setup() { (void)driver_->Stop(base::Context::Background(), app_); }

  bool Command() {
    static int serial = 0;
    auto r = driver_->Run(base::Context::Background(), app_,
                          sdk::driver::Command{.table = "t1", .id = "d1",
                                               .serial_no = "sn-" + std::to_string(++serial),
                                               .command = {R"({"name":"switch","params":{"switch":true,"value":1}})"}});
    return r.ok();
  }

  // The same exchange without the command machinery.
  bool Bare() {
    auto r = driver_->transport().RoundTrip(
        base::Context::Background(),
        {.method = "POST", .url = bare_url_, .headers = &bare_headers_,
         .body = R"({"name":"switch","serialNo":"sn-1","switch":true,"value":1})"});
    return r.ok() && r->status_code == 200;
  }

  struct Figures {
    double wall_us = 0;  // mean
    double cpu_us = 0;   // mean
    double p50_us = 0;
    double p99_us = 0;
  };
  template <class Fn>
  static Figures Measure(int n, Fn&& fn) {
    std::vector<double> each;
    each.reserve(static_cast<size_t>(n));
    const double cpu = CpuMicros();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      if (!fn()) Fail("an exchange failed");
      each.push_back(MicrosSince(start));
    }
    return {MicrosSince(t0) / n, (CpuMicros() - cpu) / n, Quantile(each, 0.5), Quantile(each, 0.99)};
  }

  tools::device_sim::DeviceSim device_;
  testsupport::NullApp app_;
  std::unique_ptr<HttpServerDriver> driver_;
  sdk::driver::Headers bare_headers_;
  std::string bare_url_;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// One command at a time; the counters put it beside the bare exchange.
void BM_CommandRoundTrip(benchmark::State& state) {
  Setup& s = Shared();
  const Setup::Figures bare = Setup::Measure(3000, [&] { return s.Bare(); });
  std::vector<double> each;
  const double cpu = CpuMicros();
  int64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!s.Command()) {
      state.SkipWithError("command failed");
      return;
    }
    each.push_back(MicrosSince(start));
    ++n;
  }
  const double cpu_us = (CpuMicros() - cpu) / static_cast<double>(n);
  state.counters["p50_us"] = Quantile(each, 0.5);
  state.counters["p99_us"] = Quantile(each, 0.99);
  state.counters["cpu_us_per_command"] = cpu_us;
  state.counters["bare_us"] = bare.wall_us;
  state.counters["bare_p50_us"] = bare.p50_us;
  state.counters["bare_p99_us"] = bare.p99_us;
  state.counters["bare_cpu_us"] = bare.cpu_us;
  state.counters["cpu_ratio_to_bare"] = cpu_us / bare.cpu_us;
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100 commands in a row on one table, each waiting for the one before.
void BM_HundredCommandsInARow(benchmark::State& state) {
  Setup& s = Shared();
  const Setup::Figures bare = Setup::Measure(3000, [&] { return s.Bare(); });
  int64_t rounds = 0;
  std::vector<double> round_us, command_us;
  const Setup::Figures run = Setup::Measure(1, [&] {
    for (auto _ : state) {
      const auto round_start = Clock::now();
      for (int i = 0; i < 100; ++i) {
        const auto start = Clock::now();
        if (!s.Command()) return false;
        command_us.push_back(MicrosSince(start));
      }
      round_us.push_back(MicrosSince(round_start));
      ++rounds;
    }
    return true;
  });
  const double per_round = static_cast<double>(rounds);
  state.counters["ms_per_100"] = run.wall_us / per_round / 1000;
  state.counters["p50_ms_per_100"] = Quantile(round_us, 0.5) / 1000;
  state.counters["p99_ms_per_100"] = Quantile(round_us, 0.99) / 1000;
  state.counters["command_p50_us"] = Quantile(command_us, 0.5);
  state.counters["command_p99_us"] = Quantile(command_us, 0.99);
  state.counters["cpu_ms_per_100"] = run.cpu_us / per_round / 1000;
  state.counters["bare_ms_per_100"] = bare.wall_us * 100 / 1000;
  state.counters["bare_cpu_ms_per_100"] = bare.cpu_us * 100 / 1000;
  state.counters["cpu_ratio_to_bare"] = run.cpu_us / per_round / (bare.cpu_us * 100);
}
BENCHMARK(BM_HundredCommandsInARow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace trel::internal::service
