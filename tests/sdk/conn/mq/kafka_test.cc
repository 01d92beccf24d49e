// The Kafka queue against librdkafka's mock cluster: several brokers and
// partitioned topics inside the test process, on loopback.
#include "sdk/conn/mq/kafka.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/context.h"
#include "kafka-sim/kafka_sim.h"
#include "logger/capture.h"
#include "metrics/ingestor.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"
#include "support/ports.h"
#include "support/recording_callback.h"
#include "support/recording_handler.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
using kafkasim::Record;
using testsupport::RecordingCallback;
using testsupport::RecordingHandler;

// Turns "a:1,b:2" into {"a:1", "b:2"}. The piece after the last comma is added before the return,
// so the result has at least one element, and empty input gives one empty string.
std::vector<std::string> SplitBrokers(const std::string& bootstrap) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = bootstrap.find(',', start);
    out.push_back(bootstrap.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Waits until a log line holds `text`; false after `timeout`.
bool WaitForLog(const logger::LogCapture& capture, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is looked at before the clock, so a line that is already there is found whatever the
  // timeout.
  while (!capture.Contains(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Tells when a thread starts waiting (a publication waits for its
// acknowledgement inside a base::BlockingScope).
class BlockingSignal final : public base::BlockingObserver {
 public:
  void Blocking() override {
    std::lock_guard lk(mu_);
    // The flag stays set once raised, so a Wait that starts after the thread has blocked still
    // succeeds.
    blocked_ = true;
    cv_.notify_all();
  }
  // Leaving the flag alone here means that a short block which is already over is still reported.
  void Unblocked() override {}
  bool Wait(std::chrono::seconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return blocked_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
};

// GoogleTest builds a new fixture for each test, so every test has its own cluster of three
// brokers, and topics, consumer groups and downed brokers do not carry over to the next one.
class KafkaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = kafkasim::MockCluster::Start(3);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies can use
    // cluster_ without checking it.
    ASSERT_TRUE(c.ok()) << c.error().message();
    cluster_ = std::move(*c);
  }

  KafkaConfig Config() const {
    KafkaConfig c;
    // The cluster hands out its brokers as one comma-separated string, while the configuration
    // takes a list.
    c.brokers = SplitBrokers(cluster_->bootstrap());
    c.group_id = "g1";
    return c;
  }

  // A connected queue, or a failed assertion.
  Queue Connect(const KafkaConfig& config, const KafkaOptions& options = {}) {
    auto q = NewKafkaClient(config, options);
    EXPECT_TRUE(q.ok()) << q.error().message();
    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded and
    // an empty Queue comes back. Callers therefore assert q.mq before using it.
    return q.ok() ? std::move(*q) : Queue{};
  }

  std::unique_ptr<kafkasim::Reader> StartReader() {
    auto r = kafkasim::Reader::Start(cluster_->bootstrap());
    EXPECT_TRUE(r.ok()) << r.error().message();
    // Null stands for a failed start, which has been recorded by then; callers assert the pointer.
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Queues and readers are locals of the test bodies, so they are gone before the cluster they
  // talk to is destroyed.
  std::unique_ptr<kafkasim::MockCluster> cluster_;
};

TEST_F(KafkaTest, FirstSegmentIsTheTopicTheRestTheKeyAndTheValueIsUnchanged) {
  ASSERT_TRUE(cluster_->CreateTopic("data", 3).ok());
  Queue q = Connect(Config());
  ASSERT_TRUE(q.mq);
  auto reader = StartReader();
  ASSERT_TRUE(reader);

  // The length is given explicitly because the text holds a zero byte: seven characters of JSON,
  // the zero and 0xff make 9. Without it the string would end after the JSON.
  const std::string payload("{\"a\":1}\0\xff", 9);
  ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "p1", "t1", "d1"}, payload).ok());
  // With a single segment nothing is left for the key, so the segment serves as both topic and
  // key.
  ASSERT_TRUE(q.mq->Publish(base::Context(), {"x"}, "single").ok());
  ASSERT_TRUE(q.mq->Publish(base::Context(), {"logs", "p1", "debug", "t1", "d1"}, "").ok());

  auto got = reader->WaitFor(3, 10s);
  ASSERT_EQ(got.size(), 3u);
  // Order is kept within a partition but not across topics, so the records are sorted before being
  // checked by position.
  std::sort(got.begin(), got.end(), [](const Record& a, const Record& b) { return a.topic < b.topic; });
  EXPECT_EQ(got[0].topic, "data");
  EXPECT_EQ(got[0].key, "p1/t1/d1");
  EXPECT_EQ(got[0].value, payload);
  EXPECT_EQ(got[0].partition, 1);  // FNV-1a of p1/t1/d1 is -1505488882; |-1505488882 rem 3| = 1
  EXPECT_EQ(got[1].topic, "logs");
  EXPECT_EQ(got[1].key, "p1/debug/t1/d1");
  EXPECT_EQ(got[1].value, "");
  EXPECT_EQ(got[2].topic, "x");
  EXPECT_EQ(got[2].key, "x");
  EXPECT_EQ(got[2].value, "single");
  q.clean();
}

// Partitions worked out by hand as in kafka_partitioner_test.cc.
TEST_F(KafkaTest, EachBalancerPlacesMessagesOnTheTabledPartitions) {
  struct Case {
    std::string balancer;
    std::string topic;  // created with this many partitions: 3, 7 or 10
    std::vector<std::string> segments;
    int32_t partition;
  };
  const Case cases[] = {
      {"Hash", "h3", {"p1", "t1", "d1"}, 1},
      {"Hash", "h7", {"demo", "sensors", "dev-a"}, 2},
      {"Hash", "h10", {"t1"}, 6},
      {"hash", "l7", {"p1", "t1", "d1"}, 2},  // another letter case: Hash
      {"", "e10", {"demo", "sensors", "dev-a"}, 8},
      {"ReferenceHash", "r3", {"demo", "sensors", "dev-a"}, 2},
      {"ReferenceHash", "r7", {"x"}, 2},
      {"ReferenceHash", "r10", {"p1", "t1", "d1"}, 6},
      {"CRC32Balancer", "c3", {"t1"}, 2},
      {"CRC32Balancer", "c7", {"p1", "t1", "d1"}, 3},
      {"CRC32Balancer", "c10", {"demo", "sensors", "dev-a"}, 6},
  };
  auto reader = StartReader();
  ASSERT_TRUE(reader);
  for (const auto& c : cases) {
    // The partition count is read from the topic name after its first letter: "h10" gives 10.
    int partitions = std::stoi(c.topic.substr(1));
    ASSERT_TRUE(cluster_->CreateTopic(c.topic, partitions).ok());
    KafkaConfig config = Config();
    config.balancer = c.balancer;
    // None of the expected partitions is 0, so a message placed by this setting instead of by the
    // balancer would fail the check below.
    config.partition = 0;  // written into the message, but the balancer decides
    Queue q = Connect(config);
    ASSERT_TRUE(q.mq);
    std::vector<std::string> topic{c.topic};
    topic.insert(topic.end(), c.segments.begin(), c.segments.end());
    // The balancer's name travels as the value; the key, here the segments joined by slashes, is
    // what decides the partition.
    auto st = q.mq->Publish(base::Context(), topic, c.balancer);
    ASSERT_TRUE(st.ok()) << st.error().message();
    q.clean();
  }
  auto got = reader->WaitFor(std::size(cases), 10s);
  ASSERT_EQ(got.size(), std::size(cases));
  for (const auto& c : cases) {
    // Records arrive in no fixed order across topics, so each is looked up by topic.
    auto it = std::find_if(got.begin(), got.end(), [&](const Record& r) { return r.topic == c.topic; });
    ASSERT_NE(it, got.end()) << c.topic;
    EXPECT_EQ(it->partition, c.partition) << c.balancer << " on " << c.topic << " key " << it->key.value_or("");
  }
}

TEST_F(KafkaTest, Murmur2BalancerGoesRoundRobin) {
  ASSERT_TRUE(cluster_->CreateTopic("data", 3).ok());
  KafkaConfig config = Config();
  config.balancer = "Murmur2Balancer";
  Queue q = Connect(config);
  ASSERT_TRUE(q.mq);
  auto reader = StartReader();
  ASSERT_TRUE(reader);
  // The key is the same all four times, so a balancer that hashed it would put all messages on one
  // partition.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "p1", "t1", "d1"}, "m").ok());
  auto got = reader->WaitFor(4, 10s);
  ASSERT_EQ(got.size(), 4u);
  std::multiset<int32_t> partitions;
  for (const auto& r : got) partitions.insert(r.partition);
  // Four messages over three partitions go to 0, 1, 2 and 0 again. A multiset compares the counts
  // without depending on the order in which the partitions are read.
  EXPECT_EQ(partitions, (std::multiset<int32_t>{0, 0, 1, 2}));
  q.clean();
}

TEST_F(KafkaTest, ManyThreadsPublishAtOnceThroughTheOneProducer) {
  ASSERT_TRUE(cluster_->CreateTopic("data", 4).ok());
  Queue q = Connect(Config());
  ASSERT_TRUE(q.mq);
  auto reader = StartReader();
  ASSERT_TRUE(reader);
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // One device per thread gives each thread its own key, and the counter makes each value
        // unique, such as "d3:17".
        std::string device = "d" + std::to_string(t);
        // The time limit keeps a stuck publication from hanging the join below; it is counted as
        // failed instead.
        if (!q.mq->Publish(base::Context().WithTimeout(30s), {"data", "p1", "t1", device}, device + ":" +
                                                                                            std::to_string(i))
                 .ok()) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto got = reader->WaitFor(kThreads * kEach, 20s);
  std::set<std::string> values;
  for (const auto& r : got) values.insert(r.value);
  // Distinct values are counted, 8 * 50 = 400, so a message delivered twice cannot stand in for a
  // lost one.
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kEach));
  q.clean();
}

// The cluster keeps at most 5 MiB per partition. The end offsets still count
// what it dropped, and a reader arriving late counts what it missed: the
// benchmark compares points written with the cluster's count.
TEST_F(KafkaTest, TheClusterCountsMessagesItsRetentionDroppedAndALateReaderCountsWhatItMissed) {
  // A single partition makes all messages count against the same 5 MiB limit.
  ASSERT_TRUE(cluster_->CreateTopic("data", 1).ok());
  Queue q = Connect(Config());
  ASSERT_TRUE(q.mq);
  constexpr int kMessages = 80;  // of 100 KiB: 8 MB
  const std::string value(100 * 1024, 'v');
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(q.mq->Publish(base::Context().WithTimeout(10s), {"data", "d"}, value).ok()) << i;
  }
  auto stored = kafkasim::CountStored(cluster_->bootstrap(), "data", 10s);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(*stored, kMessages);
  // A topic nobody has written to counts as zero and is not an error.
  auto none = kafkasim::CountStored(cluster_->bootstrap(), "never-written", 10s);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, 0);

  // The reader has to start after the last publication; one that ran alongside could read messages
  // before they were dropped and miss none.
  auto reader = StartReader();
  ASSERT_TRUE(reader);
  std::vector<Record> got;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    got = reader->Records();
    // How many messages survive is not fixed, so the loop waits for the sum of those read and
    // those missed.
    if (static_cast<int64_t>(got.size()) + reader->Missed() >= kMessages) break;
    std::this_thread::sleep_for(50ms);
  }
  // 5 MiB hold 51 values of 100 KiB at most (5242880 / 102400 = 51.2), so at least 29 of the 80
  // must be missing.
  EXPECT_GT(reader->Missed(), 0);
  EXPECT_LT(got.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(static_cast<int64_t>(got.size()) + reader->Missed(), kMessages);
  q.clean();
}

// Keys p1/t1/d1 and x land on partitions 0 and 1 of a two-partition topic
// (FNV-1a -1505488882 and -49524601). With the leader of partition 0 down,
// a publication there waits while one to partition 1 goes through.
TEST_F(KafkaTest, APublicationWaitingForItsBrokerDoesNotHoldUpOthers) {
  ASSERT_TRUE(cluster_->CreateTopic("data", 2).ok());
  // Pinning the leaders to different brokers means that taking broker 1 down stops partition 0 and
  // leaves partition 1 working.
  ASSERT_TRUE(cluster_->SetPartitionLeader("data", 0, 1).ok());
  ASSERT_TRUE(cluster_->SetPartitionLeader("data", 1, 2).ok());
  Queue q = Connect(Config());
  ASSERT_TRUE(q.mq);
  ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "x"}, "warm-up").ok());  // topic known, brokers connected
  ASSERT_TRUE(cluster_->SetBrokerDown(1).ok());

  std::atomic<bool> done{false};
  base::Status waiting_result = base::Ok();
  std::thread waiting([&] {
    // Its 30s limit outlasts the 10s allowed to the publication that has to pass in the meantime.
    waiting_result = q.mq->Publish(base::Context().WithTimeout(30s), {"data", "p1", "t1", "d1"}, "waits");
    done = true;
  });
  auto st = q.mq->Publish(base::Context().WithTimeout(10s), {"data", "x"}, "passes");
  EXPECT_TRUE(st.ok()) << st.error().message();
  // The first publication must still be pending when the second has gone through.
  EXPECT_FALSE(done.load());

  // With its leader back, the waiting message can be delivered before its own limit runs out.
  ASSERT_TRUE(cluster_->SetBrokerUp(1).ok());
  waiting.join();
  // The join comes first, so the plain variable written by the thread can be read without a lock.
  EXPECT_TRUE(waiting_result.ok()) << waiting_result.error().message();
  q.clean();
}

TEST_F(KafkaTest, UnreachableBrokersGiveTheSendErrorBoundedByContextOrDeliveryTimeOut) {
  struct Case {
    std::string name;
    std::chrono::milliseconds delivery_timeout;
    // The context is made by a function at the moment of publishing. A 300ms deadline started with
    // the table would have run out during the first case, which alone waits 500ms.
    std::function<base::Context()> ctx;
    std::string want;
  };
  auto [cancelled, cancel] = base::Context().WithCancel();
  cancel();
  // In each case just one limit can end the wait: the first context has no end, so the 500ms
  // delivery time-out does; in the other two, 60s of delivery time is out of reach and the context
  // decides.
  const Case cases[] = {
      {"delivery time-out", 500ms, [] { return base::Context(); }, "发送消息错误:Local: Message timed out"},
      {"deadline", 60s, [] { return base::Context().WithTimeout(300ms); }, "发送消息错误:context deadline exceeded"},
      {"cancelled", 60s, [c = cancelled] { return c; }, "发送消息错误:context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KafkaOptions options;
    options.delivery_timeout = c.delivery_timeout;
    // The undeliverable message may still be queued in the client, so a short close time-out keeps
    // clean from waiting long for it.
    options.close_timeout = 100ms;
    Queue q = Connect(Config(), options);
    ASSERT_TRUE(q.mq);
    // The queue has to be connected first, since construction fails when no broker can be reached.
    // The id -1 stands for all brokers.
    ASSERT_TRUE(cluster_->SetBrokerDown(-1).ok());
    auto st = q.mq->Publish(c.ctx(), {"data", "p1", "t1", "d1"}, "lost");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    q.clean();
    // The cluster is shared by the cases, and the next Connect needs reachable brokers.
    ASSERT_TRUE(cluster_->SetBrokerUp(-1).ok());
  }
}

// Publications given up by their callers stay queued in the client until
// their delivery time-out; the queue bound refuses more at once.
TEST_F(KafkaTest, PublicationsBeyondTheQueueBoundFailAtOnce) {
  KafkaOptions options;
  options.queue_max_messages = 2;
  options.close_timeout = 100ms;
  Queue q = Connect(Config(), options);
  ASSERT_TRUE(q.mq);
  ASSERT_TRUE(cluster_->SetBrokerDown(-1).ok());
  for (int i = 0; i < 2; ++i) {
    // The caller gives up after 10ms, but the message keeps its slot, so the two rounds fill the
    // bound of 2.
    auto st = q.mq->Publish(base::Context().WithTimeout(10ms), {"data", "d"}, "queued");
    EXPECT_EQ(st.error().message(), "发送消息错误:context deadline exceeded");
  }
  // The long deadline separates the two outcomes: had this message been queued, the error would
  // have been the exceeded deadline, not the full queue.
  auto st = q.mq->Publish(base::Context().WithTimeout(10s), {"data", "d"}, "refused");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "发送消息错误:Local: Queue full");
  q.clean();
}

TEST_F(KafkaTest, CleanFailsWaitingPublicationsAndLaterOperationsFindNoClient) {
  logger::LogCapture capture;
  KafkaOptions options;
  options.close_timeout = 200ms;
  Queue q = Connect(Config(), options);
  ASSERT_TRUE(q.mq);
  // A delivered message shows that the client works before its brokers go, and it is no longer in
  // the queue when clean counts what is left.
  ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "x"}, "warm-up").ok());
  ASSERT_TRUE(cluster_->SetBrokerDown(-1).ok());
  base::Status waiting_result = base::Ok();
  BlockingSignal queued;
  std::thread waiting([&] {
    // The observer is installed from inside the publishing thread and removed before that thread
    // ends, while the signal object still exists.
    base::SetBlockingObserver(&queued);
    waiting_result = q.mq->Publish(base::Context(), {"data", "x"}, "never acknowledged");
    base::SetBlockingObserver(nullptr);
  });
  // Without this wait clean could run before the message is queued; the publication would then
  // find no client instead of being purged.
  EXPECT_TRUE(queued.Wait(10s));  // the message is in the client, its publication waits
  q.clean();
  waiting.join();
  ASSERT_FALSE(waiting_result.ok());
  // Only the start is compared, because librdkafka words the error differently for messages purged
  // in the queue and in flight.
  EXPECT_TRUE(waiting_result.error().message().starts_with("发送消息错误:Local: Purged")) << waiting_result.error().message();
  // clean waits up to close_timeout for the queued message, reports the one left over and then
  // drops it, which releases the waiting publication.
  EXPECT_TRUE(capture.Contains("关闭kafka客户端错误:1条消息未发送, Local: Timed out")) << capture.Text();
  auto messages = capture.Messages();
  // The whole message is compared here; a search for the text would also hit the error line above,
  // which begins with the same words.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "关闭kafka客户端"), messages.end());

  // The mq object stays usable after clean, and its operations return an error.
  auto st = q.mq->Publish(base::Context(), {"data", "x"}, "after");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "客户端为空");
  st = q.mq->Consume(base::Context(), {"data", "#"}, -1, [](auto&&...) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "客户端为空");
}

TEST_F(KafkaTest, ConstructionFailsWithTheClientError) {
  KafkaConfig no_brokers;
  KafkaConfig bad_version = Config();
  bad_version.version = "abc";
  KafkaConfig bad_requests = Config();
  // GetConfig passes the value on and librdkafka refuses it, so the expected text is librdkafka's
  // own, with its final line break. Zero, by contrast, selects the default of 5.
  bad_requests.max_open_requests = -1;
  KafkaConfig unreachable;
  // The port is free, so connections to it are refused at once instead of being left unanswered.
  unreachable.brokers = {"127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())};
  struct Case {
    const KafkaConfig* config;
    std::string want;
  };
  const Case cases[] = {
      {&no_brokers, "创建kafka客户端错误:kafka地址为空"},
      {&bad_version, "创建kafka客户端错误:解析kafka的version错误:invalid version `abc`"},
      {&bad_requests,
       "创建kafka客户端错误:Configuration property \"max.in.flight.requests.per.connection\" value -1 is "
       "outside allowed range 1..1000000\n"},
      // Every broker refused: no need to wait for the connect time-out.
      {&unreachable, "创建kafka客户端错误:Local: All broker connections are down"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto q = NewKafkaClient(*c.config, KafkaOptions{.connect_timeout = 20s});
    ASSERT_FALSE(q.ok()) << c.want;
    EXPECT_EQ(q.error().message(), c.want);
    // The bound is half the connect time-out of 20s, so a construction that sat out the time-out
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.want;
  }
}

// A listener that takes connections and never answers: only the connect
// time-out ends the wait.
TEST_F(KafkaTest, SilentBrokersFailConstructionAtTheConnectTimeOut) {
  testsupport::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  KafkaConfig config;
  config.brokers = {"127.0.0.1:" + std::to_string(silent.port())};

  auto start = std::chrono::steady_clock::now();
  auto q = NewKafkaClient(config, KafkaOptions{.connect_timeout = 500ms});
  // The time is taken before any check, so the checks do not add to it.
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "创建kafka客户端错误:Local: Timed out");
  // The lower bound shows that the wait lasted until the time-out; the upper one leaves room for a
  // slow machine and is still far from hanging.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
}

// The limit is 1 kilobyte: 512 bytes fit and 2048 do not. The first publication returns after its
// acknowledgement, so it no longer takes up space when the second is tried, and the refusal comes
// from the size of that message alone.
TEST_F(KafkaTest, AMessageBeyondTheQueuedKilobytesFailsAtOnce) {
  Queue q = Connect(Config(), KafkaOptions{.queue_max_kbytes = 1});
  ASSERT_TRUE(q.mq);
  ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "d"}, std::string(512, 'a')).ok());
  auto st = q.mq->Publish(base::Context(), {"data", "d"}, std::string(2048, 'a'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "发送消息错误:Local: Queue full");
  q.clean();
}

TEST_F(KafkaTest, NewMQChoosesKafkaIgnoringLetterCase) {
  for (const char* type : {"kafka", "Kafka", "KAFKA"}) {
    mq::Config c;
    c.type = type;
    c.kafka = Config();
    auto q = NewMQ(c);
    ASSERT_TRUE(q.ok()) << type << ": " << q.error().message();
    // A completed publication shows that the chosen queue really reaches the mock cluster, not
    // just that some object was built.
    EXPECT_TRUE(q->mq->Publish(base::Context(), {"data", type}, "x").ok());
    q->clean();
  }
}

TEST_F(KafkaTest, EmptyTopicsAreRefusedAndUnSubscriptionChangesNothing) {
  Queue q = Connect(Config());
  ASSERT_TRUE(q.mq);
  EXPECT_EQ(q.mq->Publish(base::Context(), {}, "x").error().message(), "topic为空");
  EXPECT_EQ(q.mq->Consume(base::Context(), {}, -1, [](auto&&...) {}).error().message(), "topic为空");
  EXPECT_EQ(q.mq->UnSubscription(base::Context(), {}).error().message(), "topic为空");
  // Nothing was subscribed to this topic, yet the call succeeds: apart from refusing an empty
  // topic, it reports success and leaves things as they are.
  EXPECT_TRUE(q.mq->UnSubscription(base::Context(), {"data", "#"}).ok());
  q.clean();
}

// A one-partition topic keeps order: once data/p1/t1/d1 arrived, the
// data/p1/t2/d1 sent before it has been read and left out.
TEST_F(KafkaTest, ConsumerSubscribedWithWildcardsReceivesMatchingMessages) {
  logger::LogCapture capture;
  ASSERT_TRUE(cluster_->CreateTopic("data", 1).ok());
  Queue q = Connect(Config());
  ASSERT_TRUE(q.mq);
  KafkaConfig other = Config();
  // A separate group keeps q2's subscription from causing a rebalance among the members of g1.
  other.group_id = "g2";
  Queue q2 = Connect(other);
  ASSERT_TRUE(q2.mq);

  RecordingHandler data, single;
  // The first segment names the Kafka topic to read; the whole filter, data/+/t1/#, is then
  // matched against topic and key joined by a slash.
  ASSERT_TRUE(q.mq->Consume(base::Context(), {"data", "+", "t1", "#"}, 2, data.handler()).ok());
  ASSERT_TRUE(q2.mq->Consume(base::Context(), {"x", "#"}, -1, single.handler()).ok());
  // The setup line tells that the group has been joined. Publishing has to wait for it, because a
  // new group starts at the latest offset by default and would skip earlier messages.
  ASSERT_TRUE(WaitForLog(capture, "kafka handler setup,topic:[data + t1 #],MemberID:", 20s)) << capture.Text();
  ASSERT_TRUE(WaitForLog(capture, "kafka handler setup,topic:[x #],MemberID:", 20s)) << capture.Text();
  EXPECT_TRUE(capture.Contains("订阅数据,topic:data"));

  auto got = data.WaitFor(1, 20s, [&] {
    ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "p1", "t2", "d1"}, "other table").ok());
    ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "p1", "t1", "d1"}, "payload").ok());
  });
  ASSERT_GE(got.size(), 1u);
  for (const auto& m : got) {
    EXPECT_EQ(m.topic, "data/p1/t1/d1");
    // The handler gets two pieces, the Kafka topic and the key. The key is not split at its
    // slashes.
    EXPECT_EQ(m.pieces, (std::vector<std::string>{"data", "p1/t1/d1"}));
    EXPECT_EQ(m.payload, "payload");
  }

  auto got_single = single.WaitFor(1, 20s, [&] { ASSERT_TRUE(q2.mq->Publish(base::Context(), {"x"}, "s").ok()); });
  ASSERT_GE(got_single.size(), 1u);
  // The single segment was sent as both topic and key, so joining them gives x/x.
  EXPECT_EQ(got_single[0].topic, "x/x");
  EXPECT_EQ(got_single[0].pieces, (std::vector<std::string>{"x", "x"}));

  // UnSubscription leaves the subscription running.
  ASSERT_TRUE(q.mq->UnSubscription(base::Context(), {"data", "+", "t1", "#"}).ok());
  size_t before = got.size();
  // The target is one more than has arrived so far, so earlier messages cannot satisfy the wait.
  got = data.WaitFor(before + 1, 20s, [&] {
    ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "p1", "t1", "d1"}, "payload").ok());
  });
  EXPECT_GT(got.size(), before);
  q.clean();
  q2.clean();
}

TEST_F(KafkaTest, EndedSubscriptionAsksTheObserversToSubscribeAgain) {
  logger::LogCapture capture;
  ASSERT_TRUE(cluster_->CreateTopic("data", 1).ok());
  Queue q = Connect(Config(), KafkaOptions{.resubscribe_delay = 50ms});
  ASSERT_TRUE(q.mq);
  RecordingHandler again;
  auto cb = std::make_shared<RecordingCallback>();
  // The observer subscribes with a new context, so cancelling the first one does not touch this
  // subscription.
  cb->on_connect = [&](MQ& mq) { return mq.Consume(base::Context(), {"data", "#"}, -1, again.handler()); };
  q.mq->Callback(cb);

  auto [ctx, cancel] = base::Context().WithCancel();
  RecordingHandler first;
  ASSERT_TRUE(q.mq->Consume(ctx, {"data", "#"}, -1, first.handler()).ok());
  // The subscription must be fully set up before it is cancelled, or the cleanup line checked
  // below would not be logged.
  ASSERT_TRUE(WaitForLog(capture, "kafka handler setup,topic:[data #]", 20s)) << capture.Text();
  cancel();
  // Connect is the last step of the chain, so once it has been counted the earlier log lines can
  // be checked without further waiting.
  ASSERT_TRUE(cb->WaitConnects(1, 20s)) << capture.Text();
  EXPECT_EQ(cb->losts(), 1);

  auto messages = capture.Messages();
  auto at = [&](const std::string& prefix) {
    // Lines are found by their beginning because some end in a member id that differs from run to
    // run.
    return std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  };
  ASSERT_NE(at("订阅数据,上下文消费错误停止,topic:data"), messages.end()) << capture.Text();
  ASSERT_NE(at("kafka handler cleanup,topic:[data #],MemberID:"), messages.end()) << capture.Text();
  ASSERT_NE(at("订阅数据,发起停止,topic:[data #]"), messages.end()) << capture.Text();
  ASSERT_NE(at("lost callback"), messages.end());
  ASSERT_NE(at("connect callback"), messages.end());
  // Both iterators point into the same copied list of messages, so comparing them compares the
  // order of logging: stop, then lost, then connect.
  EXPECT_LT(at("订阅数据,发起停止"), at("lost callback"));
  EXPECT_LT(at("lost callback"), at("connect callback"));

  // The subscription made by the observer receives.
  auto got = again.WaitFor(1, 30s, [&] { ASSERT_TRUE(q.mq->Publish(base::Context(), {"data", "d"}, "back").ok()); });
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/d");
  q.clean();
}

// Both failures take the same way: the consumer logs the error, the watcher receives it and logs
// it again, and the observers are then asked to connect. The first case fails while joining,
// because the group id is empty; the second joins, but the cluster denies the topic.
TEST_F(KafkaTest, SubscriptionErrorsAreLoggedAndEndTheSubscription) {
  struct Case {
    std::string name;
    std::string group;
    bool deny_topic;
    std::string consumer_log;
    std::string watcher_log;
  };
  const Case cases[] = {
      {"joining fails", "", false, "订阅数据,消费错误,topic:data,错误:Local: Unknown group",
       "订阅数据错误,收到管道信息,topic:[data #],错误:Local: Unknown group"},
      {"the group reports an error", "g1", true,
       "订阅数据,收到错误,topic:data,错误:Subscribed topic not available: data: Broker: Topic authorization failed",
       "订阅数据错误,收到管道信息,topic:[data #],错误:Subscribed topic not available: data: Broker: Topic "
       "authorization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::LogCapture capture;
    // The denial is set before the queue subscribes, so the first answer about the topic already
    // carries it.
    if (c.deny_topic) cluster_->SetTopicError("data", RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
    KafkaConfig config = Config();
    config.group_id = c.group;
    Queue q = Connect(config, KafkaOptions{.resubscribe_delay = 10ms});
    ASSERT_TRUE(q.mq);
    auto cb = std::make_shared<RecordingCallback>();
    q.mq->Callback(cb);
    ASSERT_TRUE(q.mq->Consume(base::Context(), {"data", "#"}, -1, [](auto&&...) {}).ok());
    ASSERT_TRUE(cb->WaitConnects(1, 20s)) << capture.Text();
    // The level in front and the closing quote behind pin the line down: it must be an error and
    // must end exactly with this text.
    EXPECT_TRUE(capture.Contains(R"("level":"ERROR","msg":")" + c.consumer_log + "\"")) << capture.Text();
    EXPECT_TRUE(capture.Contains(R"("level":"ERROR","msg":")" + c.watcher_log + "\"")) << capture.Text();
    q.clean();
    // The error would otherwise stay on the shared cluster for any case that follows.
    cluster_->SetTopicError("data", RD_KAFKA_RESP_ERR_NO_ERROR);
  }
}

// Its Lost reports an error, which the queue answers by ending the whole process with code 1, so
// it can be used only in a death test.
class FailingLost final : public Callback {
 public:
  base::Status Connect(MQ&) override { return base::Ok(); }
  base::Status Lost(MQ&) override { return base::Error("boom"); }
};

TEST_F(KafkaTest, FailingObserverEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The statement runs in a child process. In the threadsafe style the child starts the test
  // program anew and runs SetUp itself, so it has a cluster and threads of its own. Exit codes 3,
  // 4 and 5 tell a failed construction, a refused subscription and a missing exit apart from the
  // expected 1.
  EXPECT_EXIT(
      {
        KafkaConfig config = Config();
        config.group_id = "";  // the subscription fails at once
        auto q = NewKafkaClient(config, KafkaOptions{.resubscribe_delay = 10ms});
        if (!q.ok()) std::exit(3);
        q->mq->Callback(std::make_shared<FailingLost>());
        if (!q->mq->Consume(base::Context(), {"data"}, -1, [](auto&&...) {}).ok()) std::exit(4);
        std::this_thread::sleep_for(30s);  // the process ends before this
        std::exit(5);
      },
      ::testing::ExitedWithCode(1), "lost callback err, boom");
}

// A "+" needs at least one character and stops at a slash, so data/+ does not match data/a/b. A
// "#" may stand for nothing, but the slash before it must be there: data/+/t1/# takes data/p1/t1/
// while data/# refuses data.
TEST(KafkaTopicFilter, WildcardsStandForLevelsEverythingElseForItself) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"data/+/t1/#", "data/p1/t1/d1", true},
      {"data/+/t1/#", "data/p1/t2/d1", false},
      {"data/+/t1/#", "data//t1/d1", false},  // "+" needs at least one character
      {"data/+/t1/#", "data/p1/t1/", true},
      {"data/#", "data", false},
      {"data/#", "data/a/b/c", true},
      {"x/x", "x/x", true},
      {"x/#", "x/x", true},
      {"#", "anything/at/all", true},
      {"data/p.1/#", "data/px1/d", false},  // "." is a dot, not any character
      {"data/p.1/#", "data/p.1/d", true},
      {"a(b/#", "a(b/c", true},            // no pattern syntax to get wrong
      {"a*/#", "aaa/c", false},
      {"[ab]/c", "a/c", false},
      {"[ab]/c", "[ab]/c", true},
      {"a+/c", "abc/c", true},             // "+" inside a level, as in the pattern form
      {"data/+", "data/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KafkaTopicFilter(c.filter).Matches(c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

// Connected (for readiness) goes false once every broker is down and true
// again once one is back, which counts as one reconnection.
TEST_F(KafkaTest, ConnectedFollowsTheBrokers) {
  metrics::Counter& reconnects = metrics::Ingestor().queue_reconnects.With({kKafkaType});
  // The counter belongs to the whole process and may have been raised by earlier tests, so only
  // the difference is checked.
  const uint64_t reconnects_before = reconnects.value();
  Queue q = Connect(Config());
  ASSERT_NE(q.mq, nullptr);
  EXPECT_TRUE(q.mq->Connected());
  auto await = [&](bool want) {
    // Polls up to 300 times with 100ms in between, about 30s, and then looks once more for the
    // result.
    for (int i = 0; i < 300 && q.mq->Connected() != want; ++i) std::this_thread::sleep_for(100ms);
    return q.mq->Connected() == want;
  };
  for (int32_t id = 1; id <= 3; ++id) ASSERT_TRUE(cluster_->SetBrokerDown(id).ok());
  // The loss must be seen before the brokers return; an outage that went unnoticed would not be
  // counted as a reconnection.
  EXPECT_TRUE(await(false));
  for (int32_t id = 1; id <= 3; ++id) ASSERT_TRUE(cluster_->SetBrokerUp(id).ok());
  EXPECT_TRUE(await(true));
  // Three brokers come back but the count rises by one, since it follows the change of the
  // connection as a whole and not each broker.
  EXPECT_EQ(reconnects.value() - reconnects_before, 1u);
  q.clean();
}

}  // namespace
}  // namespace trel::sdk::conn::mq
