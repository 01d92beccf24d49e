// Publications per second and CPU per publication from 1 and 32 threads on
// a real rabbitmq-server started here: the RabbitMQ client on its confirmed
// long-lived channels (1, 4 and 8 of them) and on its former path of a
// channel per publication (channels:0), its publications that nobody waits
// for (PublishAsync, up to a window unconfirmed), beside baselines
// run in the same program: the plain way of sharing one rabbitmq-c
// connection (a mutex around channel open, publish and close) and, for
// scale, publications on one long-lived channel without waiting for the
// broker (what a channel per publication costs). The same point as
// mqtt_publish_bench publishes, so the two read side by side.
//
//   build/bench/rabbit_publish_bench --benchmark_counters_tabular=true
//
// Counters: pub/s (items_per_second), cpu_us/pub (this process, from
// /proc/self/stat), broker_us/pub (the broker's processes, from /proc).
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/rabbit.h"
#include "support/rabbitmq.h"

namespace trel {
namespace {

using namespace std::chrono_literals;

// A data point as the default parse script makes it.
constexpr std::string_view kPayload =
    R"({"id":"d1","cid":"","source":"device","fields":{"current":1.25,"humidity":55,"pressure":1013.2,)"
    R"("status":1,"temperature":21.5,"voltage":229.8},"time":1700000000000,"fieldTypes":null})";

// CPU time of a process (user + system) from /proc/<pid>/stat.
std::chrono::microseconds ProcessCpu(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 13; ++i) rest >> field;  // state .. cmajflt
  rest >> utime >> stime;
  return std::chrono::microseconds((utime + stime) * 1'000'000 / ::sysconf(_SC_CLK_TCK));
}

testsupport::RabbitBroker& Rabbit() {
  auto b = testsupport::RabbitBroker::Shared();
  if (!b.ok()) {
    std::fprintf(stderr, "rabbitmq-server: %s\n", b.error().message().c_str());
    std::exit(1);
  }
  return **b;
}

sdk::conn::mq::RabbitMQConfig RabbitSettings() {
  testsupport::RabbitBroker& b = Rabbit();
  return {.host = b.host(), .port = b.port(), .username = b.username(), .password = b.password(),
          .exchange = "amq.topic"};
}

// A plain rabbitmq-c connection for the baselines (no heartbeats).
amqp_connection_state_t RawConnection() {
  auto s = RabbitSettings();
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_open(amqp_tcp_socket_new(c), s.host.c_str(), static_cast<int>(s.port));
  amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, s.username.c_str(), s.password.c_str());
  return c;
}

// Publishes the payload as the client does, on `channel`.
bool RawPublish(amqp_connection_state_t conn, amqp_channel_t channel) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  amqp_bytes_t body{kPayload.size(), const_cast<char*>(kPayload.data())};
  return amqp_basic_publish(conn, channel, amqp_cstring_bytes("amq.topic"),
                            amqp_cstring_bytes("data.bench.table01.dev1"), 0, 0, &props, body) == AMQP_STATUS_OK;
}

// Runs `publish` in the benchmark loop and reports the counters; `broker_cpu`
// reads the broker's CPU time.
void Measure(benchmark::State& state, const std::function<bool()>& publish,
             const std::function<std::chrono::microseconds()>& broker_cpu) {
  std::chrono::microseconds cpu0{}, broker0{};
  if (state.thread_index() == 0) {
    broker0 = broker_cpu();  // first: reading /proc costs this process
    cpu0 = ProcessCpu();
  }
  int64_t failed = 0;
  for (auto _ : state) {
    if (!publish()) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  if (state.thread_index() == 0) {
    double total = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_us/pub"] = static_cast<double>((ProcessCpu() - cpu0).count()) / total;
    state.counters["broker_us/pub"] = static_cast<double>((broker_cpu() - broker0).count()) / total;
  }
}

// The RabbitMQ client with `publish_channels` = the argument: 0 is the
// former path (a channel opened, published on and closed per publication),
// others publish on that many long-lived channels in confirm mode and wait
// for the broker's confirm.
// The client with `publish_channels` channels, made once for the program.
sdk::conn::mq::Queue* QueueWith(int publish_channels) {
  static std::mutex mu;
  static std::map<int, sdk::conn::mq::Queue*> queues;
  std::lock_guard lk(mu);
  auto& q = queues[publish_channels];
  if (q == nullptr) {
    auto made = sdk::conn::mq::NewRabbitClient(RabbitSettings(), {.publish_channels = publish_channels});
    if (!made.ok()) {
      std::fprintf(stderr, "%s\n", made.error().message().c_str());
      std::exit(1);
    }
    // A broker just booted is still busy for a while: warm it up.
    for (int i = 0; i < 2000; ++i) (void)made->mq->Publish(base::Context(), {"warm", "up"}, kPayload);
    q = new sdk::conn::mq::Queue(std::move(*made));
  }
  return q;
}

const std::vector<std::string> kTopic = {"data", "bench", "table01", "dev1"};

void BM_RabbitPublish(benchmark::State& state) {
  sdk::conn::mq::Queue* queue = QueueWith(static_cast<int>(state.range(0)));
  Measure(
      state, [&] { return queue->mq->Publish(base::Context(), kTopic, kPayload).ok(); },
      [] { return Rabbit().Cpu(); });
}
BENCHMARK(BM_RabbitPublish)
    ->ArgName("channels")
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Threads(1)
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(2.0);

// The client on its default 4 confirmed channels with nobody waiting
// (PublishAsync, as a device request's points go out): one thread keeps
// up to `window` publications unconfirmed, each callback counting one done.
void BM_RabbitPublishAsync(benchmark::State& state) {
  sdk::conn::mq::Queue* queue = QueueWith(4);
  const int64_t window = state.range(0);
  std::mutex mu;
  std::condition_variable cv;
  int64_t in_flight = 0;
  bool failed = false;
  auto done = [&](base::Status st) {
    std::lock_guard lk(mu);
    --in_flight;
    if (!st.ok()) failed = true;
    cv.notify_one();
  };
  Measure(
      state,
      [&] {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return in_flight < window; });
          ++in_flight;
          if (std::exchange(failed, false)) return false;
        }
        queue->mq->PublishAsync(base::Context().WithTimeout(30s), kTopic, kPayload, done);
        return true;
      },
      [] { return Rabbit().Cpu(); });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return in_flight == 0; });
}
BENCHMARK(BM_RabbitPublishAsync)->ArgName("window")->Arg(32)->Arg(256)->Threads(1)->UseRealTime()->MinTime(2.0);

// Baseline: one rabbitmq-c connection behind a mutex, each publication on a
// channel of its own, opened and closed synchronously.
void BM_RabbitPublishSerialBaseline(benchmark::State& state) {
  static std::mutex mu;
  static amqp_connection_state_t conn = RawConnection();
  Measure(
      state,
      [&] {
        std::lock_guard lk(mu);
        if (amqp_channel_open(conn, 1) == nullptr || !RawPublish(conn, 1)) return false;
        return amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS).reply_type == AMQP_RESPONSE_NORMAL;
      },
      [] { return Rabbit().Cpu(); });
}
BENCHMARK(BM_RabbitPublishSerialBaseline)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

// For scale: what a channel per publication costs. One long-lived channel
// behind a mutex, publications written without waiting for anything.
void BM_RabbitPublishOneChannelForScale(benchmark::State& state) {
  static std::mutex mu;
  static amqp_connection_state_t conn = [] {
    amqp_connection_state_t c = RawConnection();
    amqp_channel_open(c, 1);
    return c;
  }();
  Measure(
      state,
      [&] {
        std::lock_guard lk(mu);
        return RawPublish(conn, 1);
      },
      [] { return Rabbit().Cpu(); });
}
BENCHMARK(BM_RabbitPublishOneChannelForScale)->Threads(1)->Threads(32)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace trel
