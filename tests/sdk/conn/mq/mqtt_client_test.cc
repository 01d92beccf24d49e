// The MQTT client against a real mosquitto broker on loopback: whole frames
// under concurrent and large publications, keep-alive, a broker that stops
// reading, refusals and time-outs of the connection; QoS 1 publications
// through a proxy that breaks the link; time-outs and back-offs on a fake
// clock.
#include "sdk/conn/mq/mqtt_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flush.h"
#include "support/fault_proxy.h"
#include "support/mosquitto.h"
#include "support/ports.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
using testsupport::FaultProxy;
using testsupport::MosquittoBroker;
using testsupport::RecordingSubscriber;

// Records the observer's calls and lets a test wait for them.
class Events {
 public:
  MqttClient::Observer Observer() {
    return {.connected =
                [this] {
                  std::lock_guard lk(mu_);
                  ++connects_;
                  cv_.notify_all();
                },
            .lost =
                [this](const base::Error& cause) {
                  std::lock_guard lk(mu_);
                  causes_.push_back(cause);
                  cv_.notify_all();
                },
            .message = {}};
  }
  bool WaitConnects(int n, std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return connects_ >= n; });
  }
  // The cause of the n-th loss (1-based), once it happened within `t`.
  std::optional<base::Error> WaitLost(size_t n, std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, t, [&] { return causes_.size() >= n; })) return std::nullopt;
    return causes_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  std::vector<base::Error> causes_;

 public:
  size_t losses() {
    std::lock_guard lk(mu_);
    return causes_.size();
  }
};

// A clock that moves only when told to. It starts an hour ahead of the
// steady clock, so that a context deadline taken from it is reached on it
// long before the steady clock gets there.
class FakeClock {
 public:
  base::Clock::time_point Now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  const base::Clock::time_point start_ = base::Clock::now() + 1h;
  std::atomic<int64_t> offset_{0};
};

// Waits (in real time) until `done` holds or `limit` passed.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class MqttClientTest : public ::testing::Test {
 protected:
  void StartBroker(std::vector<std::string> extra = {}) {
    auto b = MosquittoBroker::Start(std::move(extra));
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(*b);
  }
  MqttClient::Options Options() const {
    MqttClient::Options o;
    o.host = broker_->host();
    o.port = broker_->port();
    o.connect.keep_alive_seconds = 60;
    return o;
  }
  std::unique_ptr<MqttClient> Connect(MqttClient::Options o, Events& events) {
    auto c = MqttClient::Connect(std::move(o), events.Observer());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::unique_ptr<MosquittoBroker> broker_;
};

std::string Payload(int thread, int seq) {
  std::string p = std::to_string(thread) + "/" + std::to_string(seq) + "/";
  // Every 25th is large: its write is split by a full socket, where frames
  // of concurrent publishers could interleave.
  size_t size = seq % 25 == 0 ? 200'000 : 40 + seq % 300;
  while (p.size() < size) p += static_cast<char>('a' + (p.size() * 7 + thread) % 26);
  return p;
}

// The broker drops QoS 0 messages for a subscriber that falls more than
// this many behind (1000 by default), as a slow sanitizer build does.
constexpr const char* kDeepQueue = "max_queued_messages 1000000";

TEST_F(MqttClientTest, ConcurrentPublishersSendWholeFramesInTheirOwnOrder) {
  StartBroker({kDeepQueue});
  RecordingSubscriber sub(broker_->host(), broker_->port(), "c/#");
  ASSERT_TRUE(sub.ok()) << sub.status().error().message();
  Events events;
  auto client = Connect(Options(), events);
  ASSERT_NE(client, nullptr);

  constexpr int kThreads = 32, kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the publishers serve in batches: the socket holds their
      // publications back until the batch is flushed, every few messages
      // and when the thread ends.
      std::optional<base::FlushBatch> batch;
      if (t % 2 == 0) batch.emplace();
      for (int i = 0; i < kEach; ++i) {
        if (!client->Publish(base::Context().WithTimeout(30s), "c/" + std::to_string(t), Payload(t, i)).ok()) ++failures;
        if (batch && i % 7 == 6) batch->Flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto msgs = sub.WaitFor(kThreads * kEach, 60s);
  if (msgs.size() != static_cast<size_t>(kThreads * kEach)) {
    // The broker says so when it dropped messages for a slow subscriber.
    const std::string log = broker_->Log();
    FAIL() << msgs.size() << " of " << kThreads * kEach << " arrived; the broker's log ends with "
           << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  std::map<int, int> next;  // thread -> expected sequence number
  for (const auto& m : msgs) {
    int t = std::stoi(m.topic.substr(2));
    int seq = next[t]++;
    ASSERT_EQ(m.payload, Payload(t, seq)) << "thread " << t << " message " << seq;
  }
}

// Publications held back for a batch leave at its flush; a batch that
// outlives the client pushes nothing, and what the socket held goes out
// with the DISCONNECT.
TEST_F(MqttClientTest, PublicationsHeldForABatchLeaveAtItsFlushOrWithTheClientsEnd) {
  StartBroker();
  RecordingSubscriber sub(broker_->host(), broker_->port(), "b/#");
  ASSERT_TRUE(sub.ok());
  Events events;
  auto client = Connect(Options(), events);
  ASSERT_NE(client, nullptr);
  {
    base::FlushBatch batch;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Publish(base::Context(), "b/1", Payload(1, i)).ok());
    batch.Flush();
    EXPECT_EQ(sub.WaitFor(3, 10s).size(), 3u);
    ASSERT_TRUE(client->Publish(base::Context(), "b/1", Payload(1, 3)).ok());
    client->Disconnect(1s);
    client.reset();
  }
  auto msgs = sub.WaitFor(4, 10s);
  ASSERT_EQ(msgs.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(msgs[static_cast<size_t>(i)].payload, Payload(1, i));
}

TEST_F(MqttClientTest, PayloadsOfEverySizeArriveUnchanged) {
  StartBroker();
  RecordingSubscriber sub(broker_->host(), broker_->port(), "big");
  ASSERT_TRUE(sub.ok());
  Events events;
  auto client = Connect(Options(), events);
  ASSERT_NE(client, nullptr);

  const size_t sizes[] = {0, 1, 122, 123, 16380, 16381, 1 << 20, 8 << 20};
  std::vector<std::string> sent;
  for (size_t n : sizes) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 31 + n);
    auto st = client->Publish(base::Context().WithTimeout(30s), "big", p);
    ASSERT_TRUE(st.ok()) << n << ": " << st.error().message();
    sent.push_back(std::move(p));
  }
  auto msgs = sub.WaitFor(sent.size(), 30s);
  ASSERT_EQ(msgs.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(msgs[i].payload == sent[i]) << "size " << sizes[i];
}

TEST_F(MqttClientTest, PingsKeepAnIdleConnectionAlive) {
  StartBroker({"log_type all"});
  Events events;
  auto o = Options();
  o.connect.keep_alive_seconds = 1;  // the broker drops a client silent for 1.5 s
  auto client = Connect(o, events);
  ASSERT_NE(client, nullptr);

  auto until = std::chrono::steady_clock::now() + 10s;
  auto pings = [&] {
    std::string log = broker_->Log();
    size_t n = 0;
    for (size_t at = log.find("Sending PINGRESP"); at != std::string::npos; at = log.find("Sending PINGRESP", at + 1)) ++n;
    return n;
  };
  while (pings() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GE(pings(), 3u) << broker_->Log();
  EXPECT_FALSE(events.WaitLost(1, 0ms)) << events.WaitLost(1, 0ms)->message();
  EXPECT_TRUE(client->Publish(base::Context(), "x", "still here").ok());
}

TEST_F(MqttClientTest, PublishEndsByItsDeadlineWhenTheBrokerStopsReading) {
  StartBroker();
  RecordingSubscriber sub(broker_->host(), broker_->port(), "slow");
  ASSERT_TRUE(sub.ok());
  Events events;
  auto client = Connect(Options(), events);
  ASSERT_NE(client, nullptr);

  broker_->Pause();
  // Fill the socket until a publication cannot be written within its time.
  const std::string chunk(256 << 10, 'z');
  std::vector<int> written;
  base::Status last = base::Ok();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && last.ok(); ++i) {
    std::string p = std::to_string(i) + ":" + chunk;
    auto t0 = std::chrono::steady_clock::now();
    last = client->Publish(base::Context().WithTimeout(300ms), "slow", p);
    if (last.ok()) written.push_back(i);
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 5s) << "publication " << i << " outlived its deadline";
  }
  ASSERT_FALSE(last.ok()) << "the socket never filled";
  EXPECT_EQ(last.error().message(), "context deadline exceeded");
  // Two more at once: the one that does not get the socket waits for it no
  // longer than its own deadline either. (A frozen receiver still frees a
  // little room now and then, so either may get through.)
  auto timed = [&](std::chrono::milliseconds deadline, int id, std::chrono::steady_clock::duration* took) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = client->Publish(base::Context().WithTimeout(deadline), "slow", std::to_string(id) + ":" + chunk);
    *took = std::chrono::steady_clock::now() - t0;
    return st;
  };
  std::chrono::steady_clock::duration long_took{}, short_took{};
  base::Status long_st = base::Ok();
  std::thread long_one([&] { long_st = timed(1500ms, 1000, &long_took); });
  auto short_st = timed(200ms, 1001, &short_took);
  long_one.join();
  for (const auto* st : {&long_st, &short_st}) {
    if (!st->ok()) {
      EXPECT_EQ(st->error().message(), "context deadline exceeded");
    }
  }
  if (long_st.ok()) written.push_back(1000);
  if (short_st.ok()) written.push_back(1001);
  EXPECT_LT(short_took, 1200ms);
  EXPECT_LT(long_took, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  broker_->Resume();
  ASSERT_TRUE(client->Publish(base::Context().WithTimeout(30s), "slow", "after").ok());
  // Whatever was half-written when its publisher gave up went out whole
  // before "after": every frame the subscriber sees is intact.
  std::vector<RecordingSubscriber::Message> msgs;
  auto until = std::chrono::steady_clock::now() + 30s;
  do {
    msgs = sub.WaitFor(msgs.size() + 1, 1s);
  } while ((msgs.empty() || msgs.back().payload != "after") && std::chrono::steady_clock::now() < until);
  ASSERT_FALSE(msgs.empty());
  ASSERT_TRUE(msgs.back().payload == "after") << "\"after\" did not arrive last";
  std::set<std::string> whole;
  for (size_t i = 0; i + 1 < msgs.size(); ++i) {
    const std::string& p = msgs[i].payload;
    size_t colon = p.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_TRUE(p.substr(colon + 1) == chunk) << "message " << i << " damaged";
    whole.insert(p.substr(0, colon));
  }
  for (int i : written) EXPECT_EQ(whole.count(std::to_string(i)), 1u) << "written message " << i << " missing";
  EXPECT_FALSE(events.WaitLost(1, 0ms));
}

TEST_F(MqttClientTest, UnansweredPingEndsTheConnectionAndItComesBack) {
  StartBroker();
  Events events;
  auto o = Options();
  o.connect.keep_alive_seconds = 1;
  o.ping_timeout = 500ms;
  o.min_reconnect_delay = 100ms;
  auto client = Connect(o, events);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(events.WaitConnects(1, 5s));

  broker_->Pause();
  auto cause = events.WaitLost(1, 10s);
  ASSERT_TRUE(cause) << "no loss noticed";
  EXPECT_EQ(cause->message(), "no answer to a keep-alive ping within 500ms");
  EXPECT_EQ(MqttErrorKindOf(*cause), MqttErrorKind::kConnectionLost);
  auto down = client->Publish(base::Context(), "x", "while down");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(MqttErrorKindOf(down.error()), MqttErrorKind::kNotConnected);
  EXPECT_EQ(down.error().message(), "mqtt: not connected");

  broker_->Resume();
  ASSERT_TRUE(events.WaitConnects(2, 20s)) << "no reconnection";
  EXPECT_TRUE(client->Publish(base::Context(), "x", "back").ok());
}

TEST_F(MqttClientTest, DisconnectEndsTheSessionWithoutALoss) {
  StartBroker();
  Events events;
  auto client = Connect(Options(), events);
  ASSERT_NE(client, nullptr);
  client->Disconnect(250ms);
  auto st = client->Publish(base::Context(), "x", "after");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(MqttErrorKindOf(st.error()), MqttErrorKind::kNotConnected);
  auto sub = client->Subscribe(base::Context(), "x");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(MqttErrorKindOf(sub.error()), MqttErrorKind::kNotConnected);
  client.reset();  // joins the threads: no observer call after this
  EXPECT_FALSE(events.WaitLost(1, 0ms));
}

TEST_F(MqttClientTest, RefusedConnectionNamesTheBrokersReason) {
  StartBroker({"allow_anonymous false"});
  Events events;
  auto c = MqttClient::Connect(Options(), events.Observer());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(MqttErrorKindOf(c.error()), MqttErrorKind::kRefused);
  EXPECT_EQ(c.error().message(),
            "mqtt: connect tcp://127.0.0.1:" + std::to_string(broker_->port()) + ": connection refused: not authorized");
}

TEST(MqttClientConnect, SilentListenerFailsAtTheConnectTimeout) {
  testsupport::SilentListener silent;  // TCP connects, CONNACK never comes
  ASSERT_GT(silent.port(), 0);

  MqttClient::Options o;
  o.host = "127.0.0.1";
  o.port = silent.port();
  o.connect_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto c = MqttClient::Connect(o, {});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(MqttErrorKindOf(c.error()), MqttErrorKind::kConnect);
  EXPECT_EQ(c.error().message(), "mqtt: connect tcp://127.0.0.1:" + std::to_string(o.port) + ": timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

// --- QoS 1 and a link that breaks ---------------------------------------------

// A broker behind a fault proxy: the client goes through the proxy, the
// subscriber that checks what arrived goes straight to the broker.
class MqttFaultTest : public MqttClientTest {
 protected:
  void SetUp() override {
    // The broker's log shows the flags of each PUBLISH it receives.
    ASSERT_NO_FATAL_FAILURE(StartBroker({"log_type all", kDeepQueue}));
    ASSERT_TRUE(proxy_.Start(broker_->port()).ok());
  }
  MqttClient::Options ProxiedOptions(uint8_t qos) const {
    MqttClient::Options o = Options();
    o.port = proxy_.port();
    o.qos = qos;
    o.min_reconnect_delay = 20ms;
    o.max_reconnect_delay = 100ms;
    return o;
  }
  FaultProxy proxy_;
};

// Many publishers send numbered messages while the link breaks. With QoS 1
// every publication reported Ok reached the subscriber (duplicates are
// allowed and shown); every other one failed with an error of a known kind.
// With QoS 0 the same run may lose reported messages: it only shows how many.
TEST_F(MqttFaultTest, AcknowledgedPublicationsSurviveABreakingLink) {
  enum class Fault { kDrop, kStallThenDrop };
  struct Case {
    const char* name;
    uint8_t qos;
    std::vector<Fault> faults;
  };
  const Case cases[] = {
      {"qos1, dropped three times", 1, {Fault::kDrop, Fault::kDrop, Fault::kDrop}},
      {"qos1, stalled, then dropped", 1, {Fault::kStallThenDrop, Fault::kDrop}},
      {"qos0, dropped three times", 0, {Fault::kDrop, Fault::kDrop, Fault::kDrop}},
  };
  constexpr int kThreads = 8, kEach = 150;
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    const std::string prefix = "f" + std::to_string(ci) + "/";
    RecordingSubscriber sub(broker_->host(), broker_->port(), prefix + "#");
    ASSERT_TRUE(sub.ok());
    Events events;
    auto client = Connect(ProxiedOptions(c.qos), events);
    ASSERT_NE(client, nullptr);

    std::mutex mu;
    std::set<std::string> acked;
    std::map<MqttErrorKind, int> failed;
    std::vector<std::string> unknown;  // failures of no known kind
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string payload = std::to_string(t) + "/" + std::to_string(i);
          auto st = client->Publish(base::Context().WithTimeout(10s), prefix + std::to_string(t), payload);
          std::unique_lock lk(mu);
          ++done;
          if (st.ok()) {
            acked.insert(payload);
            lk.unlock();
            // Paced a little, so that QoS 0 runs too are still going when
            // the faults come.
            std::this_thread::sleep_for(300us);
            continue;
          }
          auto kind = MqttErrorKindOf(st.error());
          if (!kind) {
            unknown.push_back(st.error().message());
          } else {
            ++failed[*kind];
          }
          // The link is down: do not burn the numbers while it comes back.
          std::this_thread::sleep_for(2ms);
        }
      });
    }
    // A fault every so many publications, while they go on.
    for (size_t f = 0; f < c.faults.size(); ++f) {
      const int at = static_cast<int>((f + 1) * kThreads * kEach / (c.faults.size() + 2));
      ASSERT_TRUE(Eventually([&] { return done.load() >= at; }, 60s));
      if (c.faults[f] == Fault::kStallThenDrop) {
        proxy_.Stall(true);
        std::this_thread::sleep_for(300ms);  // publishers pile up, waiting for PUBACKs
        proxy_.Stall(false);
        std::this_thread::sleep_for(20ms);
      }
      proxy_.DropAll();
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(events.WaitLost(1, 10s));
    EXPECT_TRUE(unknown.empty()) << unknown.front();

    // Duplicates count in what the subscriber holds: wait for each
    // acknowledged message itself (QoS 0 may never get them all: no use
    // waiting long).
    std::map<std::string, int> received;
    std::vector<std::string> lost, dups;
    const auto until = std::chrono::steady_clock::now() + (c.qos == 1 ? 20s : 2s);
    for (size_t seen = 0;;) {
      auto msgs = sub.WaitFor(seen + 1, 100ms);
      seen = msgs.size();
      received.clear();
      lost.clear();
      for (const auto& m : msgs) ++received[m.payload];
      for (const auto& a : acked) {
        if (received.count(a) == 0) lost.push_back(a);
      }
      if (lost.empty() || std::chrono::steady_clock::now() >= until) break;
    }
    for (const auto& [payload, n] : received) {
      if (n > 1) dups.push_back(payload + " x" + std::to_string(n));
    }
    std::string dup_list;
    for (size_t i = 0; i < dups.size() && i < 20; ++i) dup_list += " " + dups[i];
    std::printf("[%s] ok %zu, failed %d (not connected %d, lost %d, timeout %d), received %zu, duplicates %zu:%s, "
                "reported ok but lost %zu\n",
                c.name, acked.size(), kThreads * kEach - static_cast<int>(acked.size()),
                failed[MqttErrorKind::kNotConnected], failed[MqttErrorKind::kConnectionLost],
                failed[MqttErrorKind::kTimeout], received.size(), dups.size(), dup_list.c_str(), lost.size());
    EXPECT_EQ(static_cast<int>(acked.size()) + failed[MqttErrorKind::kNotConnected] +
                  failed[MqttErrorKind::kConnectionLost] + failed[MqttErrorKind::kTimeout],
              kThreads * kEach);
    EXPECT_GT(acked.size(), 0u);
    if (c.qos == 1) {
      EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged messages missing, first " << lost.front();
    }
  }
}

// Messages in flight over a loss go again, in the order they were
// published, before anything published after the reconnection; a
// disconnection fails the publisher still waiting.
TEST_F(MqttFaultTest, KeptMessagesGoAgainInOrderAndDisconnectionFailsWaiters) {
  RecordingSubscriber sub(broker_->host(), broker_->port(), "o/#");
  ASSERT_TRUE(sub.ok());
  Events events;
  auto o = ProxiedOptions(1);
  o.min_reconnect_delay = o.max_reconnect_delay = 300ms;
  auto client = Connect(o, events);
  ASSERT_NE(client, nullptr);

  proxy_.Stall(true);
  std::vector<std::thread> publishers;
  std::vector<base::Status> results(4, base::Ok());
  for (int i = 0; i < 4; ++i) {
    publishers.emplace_back([&, i] { results[i] = client->Publish(base::Context().WithTimeout(20s), "o/1", std::to_string(i)); });
    // Each is written to the socket before the next begins.
    ASSERT_TRUE(Eventually([&] { return proxy_.open() == 1; }));
    std::this_thread::sleep_for(100ms);
  }
  proxy_.DropAll();
  proxy_.Stall(false);
  ASSERT_TRUE(events.WaitLost(1, 10s));
  ASSERT_TRUE(events.WaitConnects(2, 10s));
  EXPECT_TRUE(client->Publish(base::Context().WithTimeout(20s), "o/1", "new").ok());
  for (auto& p : publishers) p.join();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].error().message();
  auto msgs = sub.WaitFor(5, 10s);
  std::vector<std::string> got;
  for (const auto& m : msgs) got.push_back(m.payload);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "new"}));
  // The four came again with DUP set, the new one without.
  const std::string log = broker_->Log();
  size_t dup = 0, first = 0;
  for (size_t at = log.find("Received PUBLISH"); at != std::string::npos; at = log.find("Received PUBLISH", at + 1)) {
    if (log.compare(log.find('(', at), 8, "(d1, q1,") == 0) ++dup;
    if (log.compare(log.find('(', at), 8, "(d0, q1,") == 0) ++first;
  }
  EXPECT_EQ(dup, 4u) << log;
  EXPECT_EQ(first, 1u) << log;

  // A publisher waiting for its PUBACK when the client disconnects.
  proxy_.Stall(true);
  base::Status waiting = base::Ok();
  std::thread last([&] { waiting = client->Publish(base::Context().WithTimeout(20s), "o/1", "never acked"); });
  std::this_thread::sleep_for(100ms);
  client->Disconnect(0ms);
  last.join();
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(MqttErrorKindOf(waiting.error()), MqttErrorKind::kNotConnected);
  EXPECT_EQ(waiting.error().message(), "mqtt: client disconnected before the broker's acknowledgement");
  proxy_.Stall(false);
}

TEST(MqttClientConnect, QosAboveOneIsRefused) {
  MqttClient::Options o;
  o.host = "127.0.0.1";
  o.port = 1;
  o.qos = 2;
  auto c = MqttClient::Connect(o, {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(MqttErrorKindOf(c.error()), MqttErrorKind::kInvalid);
  EXPECT_EQ(c.error().message(), "mqtt: QoS 2 is not supported (0 or 1)");
}

// --- time on a fake clock --------------------------------------------------------

// Each case: after `prepare`, a counter of what the clock makes happen does
// not move while the clock stands 1 ms before each step, and moves once it
// reaches it.
TEST_F(MqttFaultTest, TimeoutsAndBackOffsFollowTheClientsClock) {
  struct Fixture {
    FakeClock clock;
    Events events;
    std::unique_ptr<MqttClient> client;
    std::atomic<int> acks_done{0};
    base::Status ack_result = base::Ok();
    std::thread publisher;
    base::Status first_result = base::Ok();  // a publication ahead of `publisher`'s
    std::thread first;
  };
  struct Case {
    const char* name;
    uint8_t qos;
    std::function<void(Fixture&)> prepare;
    std::function<int64_t(Fixture&)> counter;
    std::vector<std::chrono::milliseconds> steps;
    size_t max_in_flight = 65535;
    std::function<void(Fixture&)> check = [](Fixture&) {};  // after the steps
  };
  const Case cases[] = {
      {"a ping after each keep-alive of silence", 0, [](Fixture&) {},
       [this](Fixture&) { return proxy_.bytes_up(); }, {10s, 10s}},
      {"a loss when the ping is not answered within the ping time-out", 0,
       [this](Fixture& f) {
         int64_t before = proxy_.bytes_up();
         broker_->Pause();
         f.clock.Advance(10s);
         ASSERT_TRUE(Eventually([&] { return proxy_.bytes_up() == before + 2; })) << "no ping";
       },
       [](Fixture& f) { return static_cast<int64_t>(f.events.losses()); }, {3s}, 65535,
       [](Fixture& f) {
         auto cause = f.events.WaitLost(1, 0ms);
         ASSERT_TRUE(cause);
         EXPECT_EQ(MqttErrorKindOf(*cause), MqttErrorKind::kConnectionLost);
         EXPECT_EQ(cause->message(), "no answer to a keep-alive ping within 3s");
         // Down until the next attempt: a publication fails at once.
         auto down = f.client->Publish(base::Context(), "t/1", "while down");
         ASSERT_FALSE(down.ok());
         EXPECT_EQ(MqttErrorKindOf(down.error()), MqttErrorKind::kNotConnected);
       }},
      {"reconnection attempts after 1, 2, 4 s, then at most 4 s apart", 0,
       [this](Fixture& f) {
         proxy_.Refuse(true);
         proxy_.DropAll();
         ASSERT_TRUE(f.events.WaitLost(1, 10s));
       },
       [this](Fixture&) { return proxy_.refused(); }, {1s, 2s, 4s, 4s, 4s}},
      {"a publisher's deadline passes while the link is stalled", 1,
       [this](Fixture& f) {
         proxy_.Stall(true);
         auto ctx = base::Context().WithDeadline(f.clock.Now() + 2s);
         f.publisher = std::thread([&f, ctx] {
           f.ack_result = f.client->Publish(ctx, "t/1", "stalled");
           ++f.acks_done;
         });
       },
       [](Fixture& f) { return static_cast<int64_t>(f.acks_done.load()); }, {2s}},
      {"a publisher waiting for a free packet id gives up at its deadline", 1,
       [this](Fixture& f) {
         proxy_.Stall(true);
         auto long_ctx = base::Context().WithDeadline(f.clock.Now() + 1h);
         f.first = std::thread([&f, long_ctx] { f.first_result = f.client->Publish(long_ctx, "t/1", "takes the id"); });
         std::this_thread::sleep_for(100ms);
         auto ctx = base::Context().WithDeadline(f.clock.Now() + 2s);
         f.publisher = std::thread([&f, ctx] {
           f.ack_result = f.client->Publish(ctx, "t/1", "waits for an id");
           ++f.acks_done;
         });
       },
       [](Fixture& f) { return static_cast<int64_t>(f.acks_done.load()); }, {2s}, 1,
       [this](Fixture& f) {
         // Link down, the one id kept by the first message: a new
         // publication fails at once rather than waiting for the id.
         proxy_.Refuse(true);
         proxy_.DropAll();
         ASSERT_TRUE(f.events.WaitLost(1, 10s));
         auto down = f.client->Publish(base::Context().WithTimeout(10s), "t/1", "while down");
         ASSERT_FALSE(down.ok());
         EXPECT_EQ(MqttErrorKindOf(down.error()), MqttErrorKind::kNotConnected);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto o = ProxiedOptions(c.qos);
    o.clock = [&f] { return f.clock.Now(); };
    o.connect.keep_alive_seconds = 10;
    o.ping_timeout = 3s;
    o.min_reconnect_delay = 1s;
    o.max_reconnect_delay = 4s;
    o.max_in_flight = c.max_in_flight;
    f.client = Connect(o, f.events);
    ASSERT_NE(f.client, nullptr);
    ASSERT_TRUE(f.events.WaitConnects(1, 5s));
    c.prepare(f);
    // Let the session thread see the clock where the case left it.
    std::this_thread::sleep_for(150ms);
    for (auto step : c.steps) {
      int64_t before = c.counter(f);
      f.clock.Advance(step - 1ms);
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(c.counter(f), before) << "moved before " << step.count() << " ms";
      f.clock.Advance(1ms);
      EXPECT_TRUE(Eventually([&] { return c.counter(f) > before; })) << "did not move at " << step.count() << " ms";
      std::this_thread::sleep_for(150ms);  // what follows settles (an answer, the next wait begun)
    }
    c.check(f);
    if (f.publisher.joinable()) {
      f.publisher.join();
      ASSERT_FALSE(f.ack_result.ok());
      EXPECT_EQ(MqttErrorKindOf(f.ack_result.error()), MqttErrorKind::kTimeout);
    }
    f.client->Disconnect(0ms);
    if (f.first.joinable()) {
      // Still waiting when the client disconnected: told so.
      f.first.join();
      ASSERT_FALSE(f.first_result.ok());
      EXPECT_EQ(MqttErrorKindOf(f.first_result.error()), MqttErrorKind::kNotConnected);
    }
    f.client.reset();
    broker_->Resume();
    proxy_.Stall(false);
    proxy_.Refuse(false);
  }
}

}  // namespace
}  // namespace trel::sdk::conn::mq
