// Store and forward in front of the three queues, on real brokers (mosquitto
// and rabbitmq-server behind a fault proxy, Kafka's mock cluster with its
// broker taken down): messages published while the broker is unreachable
// are kept and arrive in order once it is back; a broker that stops reading
// holds no publisher; a full spool fails publications and stays in bounds;
// a damaged spool file costs only the damaged records.
#include "sdk/conn/mq/spooled.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kafka-sim/kafka_sim.h"
#include "rabbit-sub/recording_consumer.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mqtt.h"
#include "support/fault_proxy.h"
#include "support/mosquitto.h"
#include "support/rabbitmq.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kTopic = {"data", "p1", "t1", "d1"};

std::string Numbered(int i) { return "m" + std::to_string(i); }

// A broker the test can make unreachable, and what reached it.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual Config config() const = 0;
  virtual void SetReachable(bool reachable) = 0;
  // The payloads received, in order, once at least `n` came or `wait` passed.
  virtual std::vector<std::string> Received(size_t n, std::chrono::milliseconds wait) = 0;
};

// A broker reached through the test's fault proxy, which refuses and drops
// the link to make it unreachable.
class ProxiedBroker : public Broker {
 public:
  void SetReachable(bool reachable) override {
    proxy_.Refuse(!reachable);
    if (!reachable) proxy_.DropAll();
  }

 protected:
  testsupport::FaultProxy proxy_;
};

class MosquittoSide final : public ProxiedBroker {
 public:
  MosquittoSide() {
    auto broker = testsupport::MosquittoBroker::Start({"max_queued_messages 1000000"});
    EXPECT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(*broker);
    EXPECT_TRUE(proxy_.Start(broker_->port()).ok());
    sub_ = std::make_unique<testsupport::RecordingSubscriber>(broker_->host(), broker_->port(), "data/#");
    EXPECT_TRUE(sub_->ok());
  }
  Config config() const override {
    Config c;
    c.type = "mqtt";
    c.timeout = 3s;
    c.mqtt.host = "127.0.0.1";
    c.mqtt.port = proxy_.port();
    c.mqtt.qos = 1;
    c.mqtt.max_reconnect_interval = 1s;
    return c;
  }
  void Stall(bool on) { proxy_.Stall(on); }
  std::vector<std::string> Received(size_t n, std::chrono::milliseconds wait) override {
    std::vector<std::string> out;
    for (const auto& m : sub_->WaitFor(n, wait)) out.push_back(m.payload);
    return out;
  }

 private:
  std::unique_ptr<testsupport::MosquittoBroker> broker_;
  std::unique_ptr<testsupport::RecordingSubscriber> sub_;
};

class RabbitSide final : public ProxiedBroker {
 public:
  RabbitSide() {
    auto broker = testsupport::RabbitBroker::Shared();
    EXPECT_TRUE(broker.ok()) << broker.error().message();
    broker_ = *broker;
    EXPECT_TRUE(proxy_.Start(broker_->port()).ok());
    auto sub = tools::rabbit_sub::RecordingConsumer::Start({.host = broker_->host(),
                                                            .port = broker_->port(),
                                                            .username = broker_->username(),
                                                            .password = broker_->password(),
                                                            .exchange = "tm-spool",
                                                            .binding_keys = {"data.#"}});
    EXPECT_TRUE(sub.ok()) << sub.error().message();
    sub_ = std::move(*sub);
  }
  Config config() const override {
    Config c;
    c.type = "rabbit";
    c.timeout = 3s;
    c.rabbit.host = "127.0.0.1";
    c.rabbit.port = proxy_.port();
    c.rabbit.username = broker_->username();
    c.rabbit.password = broker_->password();
    c.rabbit.exchange = "tm-spool";
    return c;
  }
  std::vector<std::string> Received(size_t n, std::chrono::milliseconds wait) override {
    std::vector<std::string> out;
    for (const auto& m : sub_->WaitFor(n, wait)) out.push_back(m.body);
    return out;
  }

 private:
  testsupport::RabbitBroker* broker_ = nullptr;
  std::unique_ptr<tools::rabbit_sub::RecordingConsumer> sub_;
};

class KafkaSide final : public Broker {
 public:
  KafkaSide() {
    auto cluster = kafkasim::MockCluster::Start(1);
    EXPECT_TRUE(cluster.ok()) << cluster.error().message();
    cluster_ = std::move(*cluster);
    EXPECT_TRUE(cluster_->CreateTopic("data", 1).ok());
    auto reader = kafkasim::Reader::Start(cluster_->bootstrap());
    EXPECT_TRUE(reader.ok()) << reader.error().message();
    reader_ = std::move(*reader);
  }
  Config config() const override {
    Config c;
    c.type = "kafka";
    c.timeout = 3s;
    c.kafka.brokers = {cluster_->bootstrap()};
    return c;
  }
  void SetReachable(bool reachable) override {
    EXPECT_TRUE((reachable ? cluster_->SetBrokerUp(1) : cluster_->SetBrokerDown(1)).ok());
  }
  std::vector<std::string> Received(size_t n, std::chrono::milliseconds wait) override {
    std::vector<std::string> out;
    for (const auto& r : reader_->WaitFor(n, wait)) out.push_back(r.value);
    return out;
  }

 private:
  std::unique_ptr<kafkasim::MockCluster> cluster_;
  std::unique_ptr<kafkasim::Reader> reader_;
};

class SpooledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tm-spooled-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Config WithSpool(Config c, int64_t max_bytes = int64_t{1} << 30) const {
    c.spool.dir = dir_.string();
    c.spool.max_bytes = max_bytes;
    c.spool.wait = 300ms;
    return c;
  }

  uint64_t SpoolBytes() const {
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir_)) total += e.is_regular_file() ? e.file_size() : 0;
    return total;
  }

  fs::path dir_;
};

// The first `n` numbered messages, in order.
std::vector<std::string> Expected(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(Numbered(i));
  return out;
}

// Publishes messages from..to-1, half of them through PublishAsync; with
// `kept`, checks that each outcome says whether the spool kept it
// (TakeKeptInSpool, what the points' count reads).
void PublishRange(MQ& q, int from, int to, std::optional<bool> kept = std::nullopt) {
  for (int i = from; i < to; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(q.Publish(base::Context().WithTimeout(5s), kTopic, Numbered(i)).ok()) << i;
      if (kept) {
        EXPECT_EQ(TakeKeptInSpool(), *kept) << i;
      }
    } else {
      std::promise<std::pair<base::Status, bool>> outcome;
      q.PublishAsync(base::Context().WithTimeout(5s), kTopic, Numbered(i),
                     [&](base::Status st) { outcome.set_value({std::move(st), TakeKeptInSpool()}); });
      auto [st, in_spool] = outcome.get_future().get();
      ASSERT_TRUE(st.ok()) << i << ": " << st.error().message();
      if (kept) {
        EXPECT_EQ(in_spool, *kept) << i;
      }
    }
  }
}

TEST_F(SpooledTest, StartsWithoutTheBrokerAndForwardsInOrderOnceItIsBack) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Broker>()> make;
  };
  const Case cases[] = {
      {"mqtt", [] { return std::make_unique<MosquittoSide>(); }},
      {"rabbit", [] { return std::make_unique<RabbitSide>(); }},
      {"kafka", [] { return std::make_unique<KafkaSide>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Broker> broker = c.make();
    ASSERT_FALSE(HasFatalFailure());
    broker->SetReachable(false);
    const auto started = std::chrono::steady_clock::now();
    base::Result<Queue> q = NewMQ(WithSpool(broker->config()));
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the start does not wait for the broker";
    ASSERT_NO_FATAL_FAILURE(PublishRange(*q->mq, 0, 300, /*kept=*/true));
    EXPECT_TRUE(broker->Received(1, 500ms).empty());

    broker->SetReachable(true);
    EXPECT_EQ(broker->Received(300, 30s), Expected(0, 300));
    // Later publications arrive behind the forwarded ones.
    ASSERT_NO_FATAL_FAILURE(PublishRange(*q->mq, 300, 400));
    EXPECT_EQ(broker->Received(400, 30s), Expected(0, 400));
    q->clean();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path(), ec);
  }
}

// A broker that stops reading: the first publication waits "mq.spool.wait",
// the next ones none; once it reads again, every message arrives, the first
// ones maybe twice, in order of first arrival.
TEST_F(SpooledTest, ABrokerThatStopsReadingHoldsNoPublisher) {
  MosquittoSide broker;
  base::Result<Queue> q = NewMQ(WithSpool(broker.config()));
  ASSERT_TRUE(q.ok()) << q.error().message();
  ASSERT_NO_FATAL_FAILURE(PublishRange(*q->mq, 0, 10));
  ASSERT_EQ(broker.Received(10, 10s).size(), 10u);
  // Publications go to the broker again once the forwarder found the spool
  // empty.
  for (int i = 0; i < 500 && SpoolStateOf(*q->mq)->spooling; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(SpoolStateOf(*q->mq)->spooling);
  ASSERT_NO_FATAL_FAILURE(PublishRange(*q->mq, 10, 12, /*kept=*/false));

  broker.Stall(true);
  // Large enough to fill the socket buffers on the way.
  const std::string filler(256 * 1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  for (int i = 12; i < 200; ++i) {
    ASSERT_TRUE(q->mq->Publish(base::Context().WithTimeout(60s), kTopic, Numbered(i) + filler).ok());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(SpoolStateOf(*q->mq)->spooling) << "the stalled broker made publications go to disk";
  broker.Stall(false);

  std::vector<std::string> first;
  for (const auto give_up = std::chrono::steady_clock::now() + 20s;
       first.size() < 200 && std::chrono::steady_clock::now() < give_up;) {
    first.clear();
    for (const std::string& m : broker.Received(200, 1s)) {
      std::string number = m.substr(0, m.find('x'));
      if (std::find(first.begin(), first.end(), number) == first.end()) first.push_back(number);
    }
  }
  EXPECT_EQ(first, Expected(0, 200));
  q->clean();
}

// Past "mq.spool.maxBytes" a publication fails; the directory stays within
// the bound, and what was kept is forwarded.
TEST_F(SpooledTest, AFullSpoolFailsPublicationsWithinItsBound) {
  MosquittoSide broker;
  broker.SetReachable(false);
  constexpr int64_t kMax = 256 * 1024;
  base::Result<Queue> q = NewMQ(WithSpool(broker.config(), kMax));
  ASSERT_TRUE(q.ok()) << q.error().message();
  const std::string payload(1000, 'p');
  int kept = 0, refused = 0;
  for (int i = 0; i < 600; ++i) {
    base::Status st = q->mq->Publish(base::Context().WithTimeout(5s), kTopic, Numbered(i) + ":" + payload);
    if (st.ok()) {
      EXPECT_EQ(refused, 0) << "nothing is kept after the first refusal while the broker is away";
      ++kept;
    } else {
      EXPECT_NE(st.error().message().find("spool"), std::string::npos) << st.error().message();
      ++refused;
    }
    EXPECT_LE(SpoolBytes(), static_cast<uint64_t>(kMax));
  }
  EXPECT_GT(kept, 100);
  EXPECT_GT(refused, 0);
  broker.SetReachable(true);
  std::vector<std::string> got = broker.Received(kept, 30s);
  ASSERT_EQ(got.size(), static_cast<size_t>(kept));
  for (int i = 0; i < kept; ++i) EXPECT_EQ(got[i].substr(0, got[i].find(':')), Numbered(i));
  q->clean();
}

// A segment cut in the middle of a record and a flipped byte in another:
// the records up to each damage and after it are forwarded, in order.
TEST_F(SpooledTest, DamagedSpoolFilesCostOnlyTheDamagedRecords) {
  MosquittoSide broker;
  broker.SetReachable(false);
  const Config config = WithSpool(broker.config());
  auto connect = [config] { return NewMQTTClient(config.mqtt); };
  const std::string payload(100, 'p');
  {
    base::Result<Queue> q = NewSpooledMQ(config, connect, {.segment_bytes = 4096});
    ASSERT_TRUE(q.ok()) << q.error().message();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(q->mq->Publish(base::Context().WithTimeout(5s), kTopic, Numbered(i) + ":" + payload).ok());
    }
    q->clean();
  }
  std::vector<fs::path> segments;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".seg") segments.push_back(e.path());
  }
  std::sort(segments.begin(), segments.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoull(a.stem().string()) < std::stoull(b.stem().string());
  });
  ASSERT_GE(segments.size(), 3u);
  {
    // A flipped byte inside the first segment's body.
    std::fstream f(segments[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(segments[0]) / 2));
    char b = 0;
    f.read(&b, 1);
    f.seekp(static_cast<std::streamoff>(fs::file_size(segments[0]) / 2));
    b = static_cast<char>(b ^ 0x5a);
    f.write(&b, 1);
  }
  // The last segment torn in the middle of its last record.
  fs::resize_file(segments.back(), fs::file_size(segments.back()) - 40);

  broker.SetReachable(true);
  base::Result<Queue> q = NewSpooledMQ(config, connect, {.segment_bytes = 4096});
  ASSERT_TRUE(q.ok()) << q.error().message();
  std::vector<std::string> got = broker.Received(198, 30s);
  std::this_thread::sleep_for(300ms);
  got = broker.Received(200, 10ms);
  // One record lost to each damage, the rest in order.
  ASSERT_EQ(got.size(), 198u);
  int last = -1;
  for (const std::string& m : got) {
    int n = std::stoi(m.substr(1, m.find(':') - 1));
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_EQ(last, 198) << "the torn last record is the one missing at the end";
  q->clean();
}

TEST_F(SpooledTest, SettingsNoRetryCanMendFailTheStart) {
  MosquittoSide broker;
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* says;
  };
  const fs::path file = dir_ / "a-file";
  std::ofstream(file) << "x";
  const Case cases[] = {
      {"an unknown sync", [](Config& c) { c.spool.sync = "sometimes"; }, "mq.spool.sync"},
      {"a missing directory", [&](Config& c) { c.spool.dir = (dir_ / "missing").string(); }, "mq.spool.dir"},
      {"a file for a directory", [&](Config& c) { c.spool.dir = file.string(); }, "mq.spool.dir"},
      {"no room", [](Config& c) { c.spool.max_bytes = 0; }, "mq.spool.maxBytes"},
      {"an unknown queue type", [](Config& c) { c.type = "carrier-pigeon"; }, "未知mq类型"},
      {"an unsupported QoS", [](Config& c) { c.mqtt.qos = 2; }, "mq.mqtt.qos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = WithSpool(broker.config());
    c.change(config);
    base::Result<Queue> q = NewMQ(config);
    ASSERT_FALSE(q.ok());
    EXPECT_NE(q.error().message().find(c.says), std::string::npos) << q.error().message();
  }
  // A second queue on a spool in use.
  base::Result<Queue> first = NewMQ(WithSpool(broker.config()));
  ASSERT_TRUE(first.ok());
  base::Result<Queue> second = NewMQ(WithSpool(broker.config()));
  EXPECT_FALSE(second.ok());
  first->clean();
}

}  // namespace
}  // namespace trel::sdk::conn::mq
