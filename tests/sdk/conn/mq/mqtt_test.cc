// The MQTT queue against a real mosquitto broker on loopback.
#include "sdk/conn/mq/mqtt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "logger/capture.h"
#include "metrics/ingestor.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mqtt_client.h"
#include "support/mosquitto.h"
#include "support/recording_callback.h"
#include "support/recording_handler.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingCallback;
using testsupport::RecordingHandler;
using testsupport::MosquittoBroker;
using testsupport::RecordingSubscriber;

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(*b);
  }

  Config MqttConfig(const std::string& type = "mqtt") const {
    Config c;
    c.type = type;
    c.mqtt.host = broker_->host();
    c.mqtt.port = broker_->port();
    return c;
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(MqttTest, TypeIsMatchedIgnoringCase) {
  for (const char* type : {"MQTT", "Mqtt", "mqtt"}) {
    auto q = NewMQ(MqttConfig(type));
    ASSERT_TRUE(q.ok()) << type << ": " << q.error().message();
    q->clean();
  }
}

TEST_F(MqttTest, PublishSendsPayloadUnchangedOnSegmentsJoinedWithSlash) {
  RecordingSubscriber sub(broker_->host(), broker_->port(), "logs/#");
  ASSERT_TRUE(sub.ok()) << sub.status().error().message();
  auto q = NewMQ(MqttConfig());
  ASSERT_TRUE(q.ok()) << q.error().message();

  const std::string payload("{\"a\":1}\0\xff", 9);
  auto st = q->mq->Publish(base::Context(), {"logs", "p1", "debug", "t1", "d1"}, payload);
  ASSERT_TRUE(st.ok()) << st.error().message();

  auto msgs = sub.WaitFor(1, 5s);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, "logs/p1/debug/t1/d1");
  EXPECT_EQ(msgs[0].payload, payload);
  q->clean();
}

TEST_F(MqttTest, ConnectionUsesFixedSettingsWhateverTheConfigurationSays) {
  Config c = MqttConfig();
  c.mqtt.keep_alive = 10;
  c.mqtt.protocol_version = 3;
  auto q = NewMQ(c);
  ASSERT_TRUE(q.ok()) << q.error().message();
  // mosquitto logs every connection as (p<protocol>, c<clean session>, k<keep-alive>);
  // p2 is MQTT 3.1.1 in its numbering.
  EXPECT_NE(broker_->Log().find("(p2, c1, k60)"), std::string::npos) << broker_->Log();
  q->clean();
}

// "mq.mqtt.qos": 0 and 1 publish (1 once the broker acknowledged); any
// other value fails the queue's creation, saying what is allowed.
TEST_F(MqttTest, QosSettingChoosesAcknowledgedPublicationsOrFails) {
  RecordingSubscriber sub(broker_->host(), broker_->port(), "q/#");
  ASSERT_TRUE(sub.ok());
  struct Case {
    int64_t qos;
    bool ok;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, false}, {-1, false}};
  size_t published = 0;
  for (const auto& c : cases) {
    Config config = MqttConfig();
    config.mqtt.qos = c.qos;
    auto q = NewMQ(config);
    ASSERT_EQ(q.ok(), c.ok) << "qos " << c.qos;
    if (!c.ok) {
      EXPECT_EQ(q.error().message(), "mq.mqtt.qos: " + std::to_string(c.qos) +
                                         " is not supported; use 0 (no acknowledgement) or 1 (wait for the broker's PUBACK)");
      continue;
    }
    auto st = q->mq->Publish(base::Context().WithTimeout(10s), {"q", std::to_string(c.qos)}, "m");
    ASSERT_TRUE(st.ok()) << st.error().message();
    ++published;
    q->clean();
  }
  auto msgs = sub.WaitFor(published, 5s);
  ASSERT_EQ(msgs.size(), published);
  EXPECT_EQ(msgs[0].topic, "q/0");
  EXPECT_EQ(msgs[1].topic, "q/1");
}

TEST_F(MqttTest, ConsumeCutsTopicAndUnSubscriptionStopsDelivery) {
  auto q = NewMQ(MqttConfig());
  ASSERT_TRUE(q.ok()) << q.error().message();
  MQ& mq = *q->mq;

  RecordingHandler got, sentinel;
  auto st = mq.Consume(base::Context(), {"a", "+", "#"}, 2, got.handler());
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(mq.Consume(base::Context(), {"sentinel"}, -1, sentinel.handler()).ok());

  ASSERT_TRUE(mq.Publish(base::Context(), {"a", "b", "c", "d"}, "x").ok());
  auto msgs = got.WaitFor(1, 5s);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, "a/b/c/d");
  EXPECT_EQ(msgs[0].pieces, (std::vector<std::string>{"a", "b/c/d"}));
  EXPECT_EQ(msgs[0].payload, "x");

  ASSERT_TRUE(mq.UnSubscription(base::Context(), {"a", "+", "#"}).ok());
  ASSERT_TRUE(mq.Publish(base::Context(), {"a", "b", "c", "d"}, "y").ok());
  ASSERT_TRUE(mq.Publish(base::Context(), {"sentinel"}, "z").ok());
  ASSERT_EQ(sentinel.WaitFor(1, 5s).size(), 1u);
  q->clean();
  q->mq.reset();  // waits for handlers still running
  EXPECT_EQ(got.WaitFor(1, 0s).size(), 1u);
}

TEST_F(MqttTest, ReconnectsByItselfAfterBrokerRestart) {
  logger::LogCapture capture;
  auto q = NewMQ(MqttConfig());
  ASSERT_TRUE(q.ok()) << q.error().message();
  auto cb = std::make_shared<RecordingCallback>();
  q->mq->Callback(cb);
  metrics::Counter& reconnects = metrics::Ingestor().queue_reconnects.With({kMqttType});
  const uint64_t reconnects_before = reconnects.value();

  broker_->Stop();
  ASSERT_TRUE(cb->WaitLosts(1, 10s));
  // Publications made while the connection is down are not queued.
  EXPECT_FALSE(q->mq->Publish(base::Context(), {"data", "x"}, "lost").ok());

  // The first connection's notice may arrive after registration: count from here.
  int connects = cb->connects();
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(cb->WaitConnects(connects + 1, 30s)) << "no reconnection";
  EXPECT_EQ(reconnects.value() - reconnects_before, 1u);  // the first connection is none

  RecordingSubscriber sub(broker_->host(), broker_->port(), "data/#");
  ASSERT_TRUE(sub.ok());
  auto st = q->mq->Publish(base::Context(), {"data", "p1"}, "back");
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto msgs = sub.WaitFor(1, 5s);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].payload, "back");
  q->clean();

  auto lines = capture.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "MQTT 已连接"), 2) << capture.Text();
  EXPECT_TRUE(capture.Contains(R"("level":"ERROR","msg":"MQTT Lost错误: )")) << capture.Text();
}

// A failing connection observer ends the process.
class FailingLost final : public Callback {
 public:
  base::Status Connect(MQ&) override { return base::Ok(); }
  base::Status Lost(MQ&) override { return base::Error("boom"); }
};

TEST_F(MqttTest, FailingLostCallbackEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        auto q = NewMQ(MqttConfig());
        if (!q.ok()) std::exit(3);
        q->mq->Callback(std::make_shared<FailingLost>());
        broker_.reset();                   // stops the broker and removes its files: the exit skips destructors
        std::this_thread::sleep_for(30s);  // the process ends before this
        std::exit(4);
      },
      ::testing::ExitedWithCode(1), "lost callback err, boom");
}

TEST_F(MqttTest, PublishAfterCleanFails) {
  auto q = NewMQ(MqttConfig());
  ASSERT_TRUE(q.ok());
  q->clean();
  auto st = q->mq->Publish(base::Context(), {"data"}, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(MqttErrorKindOf(st.error()), MqttErrorKind::kNotConnected);
  EXPECT_EQ(st.error().message(), "mqtt: not connected");
}

TEST(MqttUnreachable, NewMQFailsWithTheClientErrorInsteadOfRetrying) {
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok());
  Config c;
  c.type = "mqtt";
  c.mqtt.host = (*broker)->host();
  c.mqtt.port = (*broker)->port();
  (*broker)->Stop();  // a port that nobody listens on
  auto start = std::chrono::steady_clock::now();
  auto q = NewMQ(c);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(MqttErrorKindOf(q.error()), MqttErrorKind::kConnect);
  EXPECT_EQ(q.error().message(), "mqtt: connect tcp://127.0.0.1:" + std::to_string(c.mqtt.port) + ": connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 21s);
}

}  // namespace
}  // namespace trel::sdk::conn::mq
