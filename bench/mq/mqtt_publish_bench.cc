// Cost of one MQTT publication as the point writer makes it, against a real
// mosquitto broker on loopback: QoS 0, the caller waiting until the client
// reports the message written, and QoS 1, the caller waiting for the
// broker's PUBACK (the argument of each row is the QoS). One publishing
// thread, and 32 at once (as many as the HTTP load's connections).
//
// Besides messages per second, each run reports from getrusage the
// process's CPU time and context switches per message, and from /proc the
// broker's CPU time per message.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/context.h"
#include "sdk/conn/mq/mq.h"
#include "support/mosquitto.h"

namespace trel::sdk::conn::mq {
namespace {

// A data point as the default parse script makes it.
constexpr std::string_view kPayload =
    R"({"id":"d1","cid":"","source":"device","fields":{"current":1.25,"humidity":55,"pressure":1013.2,)"
    R"("status":1,"temperature":21.5,"voltage":229.8},"time":1700000000000,"fieldTypes":null})";

// The broker and a connected queue per QoS, made on first use and torn down
// at exit (the broker is a child process: it must not outlive the benchmark).
struct Setup {
  Setup() {
    auto b = testsupport::MosquittoBroker::Start();
    if (!b.ok()) {
      std::fprintf(stderr, "mosquitto: %s\n", b.error().message().c_str());
      std::exit(1);
    }
    broker = std::move(*b);
    for (int qos = 0; qos < 2; ++qos) {
      Config c;
      c.type = "mqtt";
      c.mqtt.host = broker->host();
      c.mqtt.port = broker->port();
      c.mqtt.qos = qos;
      auto q = NewMQ(c);
      if (!q.ok()) {
        std::fprintf(stderr, "connect: %s\n", q.error().message().c_str());
        std::exit(1);
      }
      queues[qos] = std::move(*q);
    }
  }
  ~Setup() {
    for (auto& queue : queues) {
      queue.clean();
      queue.mq.reset();
    }
  }
  std::unique_ptr<testsupport::MosquittoBroker> broker;
  Queue queues[2];
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

struct Usage {
  double cpu_us = 0;
  long switches = 0;
  double broker_cpu_us = 0;
};

double BrokerCpuMicros(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  // utime and stime are the 14th and 15th fields; the command name in
  // field 2 holds no blanks for mosquitto.
  double ticks = 0;
  for (int i = 1; i <= 15 && (in >> field); ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Usage Now(int broker_pid) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto micros = [](const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
  return Usage{micros(ru.ru_utime) + micros(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw, BrokerCpuMicros(broker_pid)};
}

void BM_Publish(benchmark::State& state) {
  Setup& s = Shared();
  MQ& mq = *s.queues[state.range(0)].mq;
  const std::vector<std::string> topic{"data", "bench", "bench", "d1"};
  static std::atomic<int64_t> failed{0};
  Usage before;
  if (state.thread_index() == 0) {
    failed = 0;
    before = Now(s.broker->pid());
  }
  for (auto _ : state) {
    if (!mq.Publish(base::Context(), topic, kPayload).ok()) failed.fetch_add(1, std::memory_order_relaxed);
  }
  if (state.thread_index() == 0) {
    Usage after = Now(s.broker->pid());
    double msgs = static_cast<double>(state.iterations()) * state.threads();
    state.counters["msgs/s"] = benchmark::Counter(msgs, benchmark::Counter::kIsRate);
    state.counters["cpu_us/msg"] = (after.cpu_us - before.cpu_us) / msgs;
    state.counters["switches/msg"] = static_cast<double>(after.switches - before.switches) / msgs;
    state.counters["broker_us/msg"] = (after.broker_cpu_us - before.broker_cpu_us) / msgs;
    state.counters["failed"] = static_cast<double>(failed.load());
  }
}
BENCHMARK(BM_Publish)->ArgName("qos")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace trel::sdk::conn::mq
