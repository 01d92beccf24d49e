// Store and forward against a real mosquitto broker behind a fault proxy,
// a 200-byte point per message:
//   BM_Publish/spool:0   publications as without a spool (QoS 0), the baseline;
//   BM_Publish/spool:1   the same with the spool switched on while the broker
//                        is up (nothing should go to disk);
//   BM_Spooling          publications while the broker is unreachable: each
//                        is appended to the spool;
//   BM_Drain             once the broker is back, the rate at which the
//                        forwarder empties a spool of 50,000 points (from the
//                        first removed to the spool empty, each acknowledged
//                        by the broker at QoS 1).
// Each reports messages per second and, from getrusage, the process's CPU
// time per message.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/spooled.h"
#include "support/fault_proxy.h"
#include "support/mosquitto.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPayload =
    R"({"id":"d1","cid":"","source":"device","fields":{"current":1.25,"humidity":55,"pressure":1013.2,)"
    R"("status":1,"temperature":21.5,"voltage":229.8},"time":1700000000000,"fieldTypes":null})";
const std::vector<std::string> kTopic{"data", "bench", "bench", "d1"};

[[noreturn]] void Die(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::exit(1);
}

struct Setup {
  Setup() {
    auto b = testsupport::MosquittoBroker::Start({"max_queued_messages 10000000"});
    if (!b.ok()) Die("mosquitto", b.error());
    broker = std::move(*b);
    if (auto st = proxy.Start(broker->port()); !st.ok()) Die("proxy", st.error());
    std::string tmpl = (std::filesystem::temp_directory_path() / "tm-spool-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    for (int spool = 0; spool < 2; ++spool) {
      Config c;
      c.type = "mqtt";
      c.timeout = 10s;
      c.mqtt.host = "127.0.0.1";
      c.mqtt.port = proxy.port();
      c.mqtt.max_reconnect_interval = 1s;
      if (spool == 1) c.spool.dir = dir.string();
      auto q = NewMQ(c);
      if (!q.ok()) Die("connect", q.error());
      queues[spool] = std::move(*q);
    }
    // The spooled queue connects in the background.
    WaitUntilLive();
  }
  ~Setup() {
    for (auto& queue : queues) {
      queue.clean();
      queue.mq.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Reachable(bool on) {
    proxy.Refuse(!on);
    if (!on) proxy.DropAll();
  }
  // Until the spool is empty and publications go to the broker.
  void WaitUntilLive() {
    while (SpoolStateOf(*queues[1].mq)->spooling) std::this_thread::sleep_for(100us);
  }

  std::unique_ptr<testsupport::MosquittoBroker> broker;
  testsupport::FaultProxy proxy;
  std::filesystem::path dir;
  Queue queues[2];
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

double CpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto micros = [](const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
  return micros(ru.ru_utime) + micros(ru.ru_stime);
}

void Report(benchmark::State& state, double msgs, double cpu_before, int64_t failed) {
  state.counters["msgs/s"] = benchmark::Counter(msgs, benchmark::Counter::kIsRate);
  state.counters["cpu_us/msg"] = (CpuMicros() - cpu_before) / msgs;
  state.counters["failed"] = static_cast<double>(failed);
}

// A point published per iteration from every thread; the first thread runs
// `before` ahead of the others, and reports and runs `after` at the end.
template <class Before, class After>
void PublishPoints(benchmark::State& state, MQ& mq, Before before, After after) {
  static std::atomic<int64_t> failed{0};
  double cpu = 0;
  if (state.thread_index() == 0) {
    before();
    failed = 0;
    cpu = CpuMicros();
  }
  for (auto _ : state) {
    if (!mq.Publish(base::Context(), kTopic, kPayload).ok()) failed.fetch_add(1, std::memory_order_relaxed);
  }
  if (state.thread_index() == 0) {
    Report(state, static_cast<double>(state.iterations()) * state.threads(), cpu, failed);
    after();
  }
}

void BM_Publish(benchmark::State& state) {
  Setup& s = Shared();
  MQ& mq = *s.queues[state.range(0)].mq;
  PublishPoints(state, mq, [] {}, [&] {
    // 1: a publication waited past "mq.spool.wait" (publishers crowding the
    // broker's connection) and the rest went to disk.
    std::optional<SpoolState> spool = SpoolStateOf(mq);
    state.counters["spooling"] = spool && spool->spooling ? 1 : 0;
    if (spool) s.WaitUntilLive();
  });
}
BENCHMARK(BM_Publish)->ArgName("spool")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

void BM_Spooling(benchmark::State& state) {
  Setup& s = Shared();
  PublishPoints(state, *s.queues[1].mq, [&] { s.Reachable(false); }, [&] { s.Reachable(true); });
}
BENCHMARK(BM_Spooling)->Threads(1)->UseRealTime()->Iterations(50'000);
BENCHMARK(BM_Spooling)->Threads(32)->UseRealTime()->Iterations(2'000);

void BM_Drain(benchmark::State& state) {
  Setup& s = Shared();
  MQ& mq = *s.queues[1].mq;
  constexpr uint64_t kPoints = 50'000;
  int64_t failed = 0;
  double cpu_spent = 0;
  for (auto _ : state) {
    // What earlier runs spooled is forwarded first.
    s.WaitUntilLive();
    s.Reachable(false);
    for (uint64_t i = 0; i < kPoints; ++i) failed += !mq.Publish(base::Context(), kTopic, kPayload).ok();
    const uint64_t spooled = SpoolStateOf(mq)->records;
    s.Reachable(true);
    // From the first record forwarded (the client reconnects first) to the last.
    while (SpoolStateOf(mq)->records == spooled) std::this_thread::sleep_for(100us);
    const double cpu = CpuMicros();
    const auto started = std::chrono::steady_clock::now();
    s.WaitUntilLive();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    cpu_spent += CpuMicros() - cpu;
  }
  const double msgs = static_cast<double>(state.iterations()) * kPoints;
  state.counters["msgs/s"] = benchmark::Counter(msgs, benchmark::Counter::kIsRate);
  state.counters["cpu_us/msg"] = cpu_spent / msgs;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_Drain)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trel::sdk::conn::mq
