// Acknowledged delivery end to end: the workbench's serve (the driver's
// listener, scripts and point writer) publishing on a real mosquitto through
// a fault proxy that drops and stalls the broker link, with devices that
// send a reading again on any answer other than 2xx, under load. With QoS 1
// and a failure status, every number answered 2xx is on the broker; with the
// defaults the run shows what is lost. A stop under load answers or refuses,
// never drops what it acknowledged.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "support/fault_proxy.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
using http::testing::MakeRequest;
using http::testing::RawHttpClient;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kStartWait = 30s;

// One table on /trelmovan-ingestor/data: the body {"n": <number>} becomes
// the point {"n": <number>} of device dev-1.
Json Instance() {
  return Json{{"id", "inst"},
              {"tables",
               Json::array({{{"id", "t1"},
                             {"project", "p1"},
                             {"device",
                              {{"settings",
                                {{"path", "/data"},
                                 {"method", Json::array({"POST"})},
                                 {"parseHandler",
                                  "function handler(context, request) {\n"
                                  "  var body = JSON.parse(request.body);\n"
                                  "  return {message: 'ok', result: [{id: 'dev-1', values: {n: body.n}}]};\n"
                                  "}\n"},
                                 {"commandHandler", "function handler() { return {}; }"}}},
                               {"tags", Json::array({{{"id", "n"}, {"name", "n"}}})}}},
                             {"devices", Json::array({{{"id", "dev-1"},
                                                       {"device", {{"settings", {{"customID", "dev-1"}}}}}}})}}})}};
}

// What the devices of one run saw.
struct Outcome {
  std::set<int64_t> acknowledged;  // numbers answered 2xx
  int64_t refused = 0;             // other answers and broken connections, each sent again
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tm-delivery-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // A deep queue for the recording subscriber: the broker drops what a
    // subscriber more than 1000 messages behind would get.
    auto broker = testsupport::MosquittoBroker::Start({"max_queued_messages 1000000"});
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(*broker);
    proxy_ = std::make_unique<testsupport::FaultProxy>();
    base::Status proxied = proxy_->Start(broker_->port());
    ASSERT_TRUE(proxied.ok()) << proxied.error().message();
    subscriber_ = std::make_unique<testsupport::RecordingSubscriber>(broker_->host(), broker_->port(), "data/#");
    ASSERT_TRUE(subscriber_->ok()) << subscriber_->status().error().message();
    std::ofstream(dir_ / "instance.json") << Instance().dump();
  }

  void TearDown() override {
    if (pid_ > 0) testsupport::StopChild(pid_);
    if (HasFailure()) std::printf("%s\n", Log().c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts serve on the broker behind the proxy with `yaml` as its
  // configuration file.
  void StartServe(const std::string& yaml, std::vector<std::string> extra = {}) {
    std::ofstream(dir_ / "config.yaml") << yaml;
    port_ = testsupport::FreeLoopbackPort();
    std::vector<std::string> args = {std::string(std::getenv("TM_BINARY_DIR")) + "/trelmovan-script",
                                     "serve",
                                     "--instance",
                                     (dir_ / "instance.json").string(),
                                     "--port",
                                     std::to_string(port_),
                                     "--mqtt",
                                     "127.0.0.1:" + std::to_string(proxy_->port()),
                                     "--config",
                                     dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto pid = testsupport::SpawnLogged(args, (dir_ / "serve.log").string());
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    pid_ = *pid;
    auto ready = testsupport::WaitReady(pid_, kStartWait, 50ms, [&] {
      RawHttpClient c(static_cast<uint16_t>(port_), 2);
      return c.connected() && c.RoundTrip(MakeRequest("GET", "/trelmovan-ingestor/nothing")).has_value();
    });
    ASSERT_EQ(ready, testsupport::Readiness::kReady) << Log();
  }

  // `devices` threads each send their own numbers, one at a time and each
  // again until it is answered 2xx, until `stop` is set (a number in flight
  // then is still sent until answered or the server is gone). Devices that
  // `send_once` never send a number again, whatever the answer.
  Outcome Load(int devices, const std::atomic<bool>& stop, bool send_once = false) {
    Outcome out;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int d = 0; d < devices; ++d) {
      threads.emplace_back([&, d] {
        std::unique_ptr<RawHttpClient> c;
        for (int64_t i = 0; !stop.load(); ++i) {
          const int64_t n = d * 1'000'000 + i;
          const std::string body = Json{{"n", n}}.dump();
          for (int attempt = 0;; ++attempt) {
            if (!c) c = std::make_unique<RawHttpClient>(static_cast<uint16_t>(port_), 10);
            auto resp = c->connected() ? c->RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/data", body))
                                       : std::nullopt;
            if (resp && resp->status / 100 == 2) {
              std::lock_guard lock(mu);
              out.acknowledged.insert(n);
              break;
            }
            {
              std::lock_guard lock(mu);
              ++out.refused;
            }
            if (!resp || resp->Header("Connection") == "close") c.reset();
            if (send_once) break;
            // The server has gone (a stop): the number was never acknowledged.
            if (!resp && stop.load() && attempt > 20) return;
            std::this_thread::sleep_for(20ms);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    return out;
  }

  // The numbers on the broker, once none arrived for 1.5 s (a broker link
  // dropped at the end comes back within a second, then what waits for it
  // flows); `duplicates` counts the ones that came more than once.
  std::set<int64_t> Received(size_t* duplicates) {
    std::vector<testsupport::RecordingSubscriber::Message> msgs;
    for (size_t last = SIZE_MAX, quiet = 0; quiet < 3;) {
      std::this_thread::sleep_for(500ms);
      msgs = subscriber_->Messages();
      quiet = msgs.size() == last ? quiet + 1 : 0;
      last = msgs.size();
    }
    std::set<int64_t> numbers;
    *duplicates = 0;
    for (const auto& m : msgs) {
      Json point = Json::parse(m.payload, nullptr, false);
      if (!point.is_object()) continue;
      if (!numbers.insert(point["fields"]["n"].get<int64_t>()).second) ++*duplicates;
    }
    return numbers;
  }

  // The configuration of serve with a spool in the test's directory.
  std::string Spooled() {
    fs::create_directories(dir_ / "spool");
    return "mq: {timeout: 5s, mqtt: {qos: 1, maxReconnectInterval: 1s}, spool: {dir: \"" + (dir_ / "spool").string() +
           "\"}}\n";
  }

  std::string Log() const {
    std::ifstream in(dir_ / "serve.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
  }

  fs::path dir_;
  std::unique_ptr<testsupport::MosquittoBroker> broker_;
  std::unique_ptr<testsupport::FaultProxy> proxy_;
  std::unique_ptr<testsupport::RecordingSubscriber> subscriber_;
  pid_t pid_ = -1;
  int port_ = 0;
};

constexpr const char* kAcknowledged =
    "mq: {timeout: 5s, mqtt: {qos: 1, maxReconnectInterval: 1s}}\n"
    "server: {publishFailureStatus: 503}\n";

// The broker link dropped twice and stalled once under load.
TEST_F(DeliveryTest, EveryNumberAnswered2xxIsOnTheBrokerDespiteLinkFaults) {
  struct Case {
    std::string name;
    std::string yaml;
    bool every_acknowledged_arrives;
    bool send_once = false;
  };
  const Case cases[] = {
      {"QoS 1 with a failure status", kAcknowledged, true},
      {"the defaults", "log: {level: 3}\n", false},
      // Simple senders: nothing is sent twice, so every number must be
      // answered 2xx and arrive.
      {"the spool, devices that send once", Spooled(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartServe(c.yaml));
    const int64_t accepted_before = proxy_->accepted();
    std::atomic<bool> stop{false};
    std::thread faults([&] {
      std::this_thread::sleep_for(400ms);
      proxy_->DropAll();
      std::this_thread::sleep_for(1200ms);
      proxy_->Stall(true);
      std::this_thread::sleep_for(1000ms);
      proxy_->Stall(false);
      std::this_thread::sleep_for(400ms);
      proxy_->DropAll();
      std::this_thread::sleep_for(1500ms);
      stop = true;
    });
    Outcome out = Load(8, stop, c.send_once);
    faults.join();
    size_t duplicates = 0;
    std::set<int64_t> received = Received(&duplicates);
    size_t lost = 0;
    for (int64_t n : out.acknowledged) lost += received.count(n) == 0;
    std::printf("%s: %zu numbers answered 2xx, %lld answers sent again, %zu lost, %zu duplicates on the broker\n",
                c.name.c_str(), out.acknowledged.size(), static_cast<long long>(out.refused), lost, duplicates);
    EXPECT_GT(out.acknowledged.size(), 100u);
    if (c.every_acknowledged_arrives) {
      EXPECT_EQ(lost, 0u);
    }
    // The faults were felt: the client connected again after each drop
    // (whether a request failed meanwhile depends on the timing).
    EXPECT_GE(proxy_->accepted() - accepted_before, 2);
    if (c.send_once) {
      EXPECT_EQ(out.refused, 0) << "every number was answered 2xx";
    }
    testsupport::StopChild(pid_);
    pid_ = -1;
    subscriber_ = std::make_unique<testsupport::RecordingSubscriber>(broker_->host(), broker_->port(), "data/#");
    ASSERT_TRUE(subscriber_->ok());
  }
}

// --quiet only silences the printing: the point still reaches the broker
// and is counted. --drop-points drops it unconverted.
TEST_F(DeliveryTest, QuietServePublishesAndDropPointsDropsThePoints) {
  struct Case {
    std::vector<std::string> flags;
    int written;
  };
  const Case cases[] = {{{"--quiet"}, 1}, {{"--quiet", "--drop-points"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.back());
    fs::remove(dir_ / "serve.log");
    ASSERT_NO_FATAL_FAILURE(StartServe(kAcknowledged, c.flags));
    // Routes answer before serve has finished starting; a stop before then
    // ends it without its count of points.
    ASSERT_EQ(testsupport::WaitReady(pid_, kStartWait, 20ms,
                                     [&] { return Log().find("trelmovan-script: listening on") != std::string::npos; }),
              testsupport::Readiness::kReady)
        << Log();
    RawHttpClient device(static_cast<uint16_t>(port_), 10);
    auto resp = device.RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/data", Json{{"n", 7}}.dump()));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    testsupport::StopChild(pid_);
    pid_ = -1;
    const std::string log = Log();
    EXPECT_NE(log.find("points written " + std::to_string(c.written) + ", failed 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("{\"topic\":"), std::string::npos) << "nothing printed: " << log;
    if (c.written > 0) {
      auto msgs = subscriber_->WaitFor(1, 10s);
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(Json::parse(msgs[0].payload)["fields"]["n"], 7);
    }
  }
}

// SIGTERM under load: the process exits 0 and what it answered 2xx is on
// the broker.
TEST_F(DeliveryTest, AStopUnderLoadLosesNothingItAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(StartServe(kAcknowledged));
  std::atomic<bool> stop{false};
  Outcome out;
  std::thread devices([&] { out = Load(8, stop); });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = -1;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << Log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pid_ = -1;
  devices.join();
  size_t duplicates = 0;
  std::set<int64_t> received = Received(&duplicates);
  size_t lost = 0;
  for (int64_t n : out.acknowledged) lost += received.count(n) == 0;
  std::printf("stop under load: %zu numbers answered 2xx, %zu lost, %zu duplicates\n", out.acknowledged.size(), lost,
              duplicates);
  EXPECT_GT(out.acknowledged.size(), 50u);
  EXPECT_EQ(lost, 0u);
  EXPECT_NE(Log().find("points written"), std::string::npos) << "serve ended its own way";
}

// With the broker unreachable from the start, devices that send once get
// 2xx; serve is killed (SIGKILL) and started again once the broker is back:
// every number arrives, each device's in the order it sent them.
TEST_F(DeliveryTest, SpooledPointsSurviveAKillAndArriveInOrderAfterARestart) {
  proxy_->Refuse(true);
  const std::string yaml = Spooled();
  ASSERT_NO_FATAL_FAILURE(StartServe(yaml));
  std::atomic<bool> stop{false};
  Outcome out;
  std::thread devices([&] { out = Load(4, stop, /*send_once=*/true); });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  devices.join();
  EXPECT_EQ(out.refused, 0);
  EXPECT_GT(out.acknowledged.size(), 40u);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  size_t duplicates = 0;
  EXPECT_TRUE(Received(&duplicates).empty()) << "nothing reached the broker before the restart";

  proxy_->Refuse(false);
  ASSERT_NO_FATAL_FAILURE(StartServe(yaml));
  std::vector<int64_t> order;
  for (size_t last = SIZE_MAX;;) {
    std::this_thread::sleep_for(500ms);
    auto msgs = subscriber_->Messages();
    if (msgs.size() == last && !msgs.empty()) {
      for (const auto& m : msgs) order.push_back(Json::parse(m.payload)["fields"]["n"].get<int64_t>());
      break;
    }
    last = msgs.size();
  }
  std::map<int64_t, int64_t> last_of_device;
  std::set<int64_t> arrived;
  for (int64_t n : order) {
    if (!arrived.insert(n).second) continue;  // a second copy
    auto [it, first] = last_of_device.emplace(n / 1'000'000, n);
    if (!first) {
      EXPECT_GT(n, it->second) << "device " << n / 1'000'000 << " out of order";
      it->second = n;
    }
  }
  size_t lost = 0;
  for (int64_t n : out.acknowledged) lost += arrived.count(n) == 0;
  std::printf("kill -9 with the broker away: %zu numbers answered 2xx, %zu arrived after the restart, %zu lost\n",
              out.acknowledged.size(), arrived.size(), lost);
  EXPECT_EQ(lost, 0u) << Log();
}

// The operators' /readyz follows the broker link: 503 naming the queue
// while the broker cannot be reached, 200 once it is back; /healthz stays
// 200 throughout.
TEST_F(DeliveryTest, ReadinessFollowsTheBrokerLink) {
  const int ops = testsupport::FreeLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(StartServe(kAcknowledged, {"--metrics", "127.0.0.1:" + std::to_string(ops)}));
  auto get = [&](const std::string& path) -> std::optional<RawHttpClient::Response> {
    RawHttpClient c(static_cast<uint16_t>(ops), 5);
    if (!c.connected()) return std::nullopt;
    return c.RoundTrip(MakeRequest("GET", path));
  };
  // Polls until /readyz answers `status`, for up to 20 s.
  auto await_ready = [&](int status) {
    std::optional<RawHttpClient::Response> r;
    for (int i = 0; i < 200; ++i) {
      r = get("/readyz");
      if (r && r->status == status) return r;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  };
  auto ready = await_ready(200);
  ASSERT_TRUE(ready && ready->status == 200) << Log();
  EXPECT_EQ(ready->body, "{\"ready\":true}\n");

  proxy_->Refuse(true);
  proxy_->DropAll();
  auto down = await_ready(503);
  ASSERT_TRUE(down && down->status == 503);
  EXPECT_EQ(down->body, "{\"ready\":false,\"notReady\":[\"queue\"]}\n");
  auto health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  proxy_->Refuse(false);
  auto back = await_ready(200);
  ASSERT_TRUE(back && back->status == 200) << Log();
}

// /metrics: what promtool accepts, a points counter that matches what the
// devices were answered, and no new series for made-up paths and devices.
TEST_F(DeliveryTest, MetricsAreWellFormedCountPointsAndStayBoundedWhateverDevicesSend) {
  const int ops = testsupport::FreeLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(StartServe(kAcknowledged, {"--metrics", "127.0.0.1:" + std::to_string(ops)}));
  auto scrape = [&] {
    RawHttpClient c(static_cast<uint16_t>(ops), 5);
    auto r = c.connected() ? c.RoundTrip(MakeRequest("GET", "/metrics")) : std::nullopt;
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_EQ(r ? r->Header("Content-Type") : "", "text/plain; version=0.0.4; charset=utf-8");
    return r ? r->body : std::string();
  };
  auto series = [](const std::string& text) {
    std::set<std::string> names;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.rfind(' ')));
    }
    return names;
  };
  std::atomic<bool> stop{false};
  std::thread later([&] {
    std::this_thread::sleep_for(500ms);
    stop = true;
  });
  Outcome out = Load(2, stop);
  later.join();
  // A series' value in a scrape; 0 when absent.
  auto value = [](const std::string& text, const std::string& series) {
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + series.size() + 2));
  };
  const double not_found_before = value(scrape(), "trelmovan_ingestor_requests_total{table=\"\",code=\"404\"}");
  // Hundreds of made-up paths and devices.
  RawHttpClient c(static_cast<uint16_t>(port_), 10);
  for (int i = 0; i < 300; ++i) {
    auto r = c.RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/made-up-" + std::to_string(i) + "?deviceId=x" +
                                                 std::to_string(i), "{\"n\": 1}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  const std::string text = scrape();
  EXPECT_NE(text.find("trelmovan_ingestor_points_total{table=\"t1\",outcome=\"published\"} " +
                      std::to_string(out.acknowledged.size()) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("trelmovan_ingestor_requests_total{table=\"t1\",code=\"200\"} " +
                      std::to_string(out.acknowledged.size()) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(value(text, "trelmovan_ingestor_requests_total{table=\"\",code=\"404\"}") - not_found_before, 300)
      << text;
  EXPECT_NE(text.find("trelmovan_ingestor_request_duration_seconds_count{table=\"t1\"} " +
                      std::to_string(out.acknowledged.size()) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("trelmovan_ingestor_open_connections 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("trelmovan_ingestor_queue_up{type=\"mqtt\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("process_resident_memory_bytes "), std::string::npos);
  for (const std::string& name : series(text)) EXPECT_EQ(name.find("made-up"), std::string::npos) << name;
  // A second round of made-up requests adds no series.
  for (int i = 300; i < 600; ++i) {
    auto r = c.RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/made-up-" + std::to_string(i), "{}"));
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(series(scrape()), series(text));

  if (system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  std::ofstream(dir_ / "metrics.txt") << text;
  const std::string check = "promtool check metrics < " + (dir_ / "metrics.txt").string() + " > " +
                            (dir_ / "promtool.out").string() + " 2>&1";
  EXPECT_EQ(system(check.c_str()), 0) << std::ifstream(dir_ / "promtool.out").rdbuf();
}

}  // namespace
}  // namespace trel
