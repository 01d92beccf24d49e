// The RabbitMQ queue against a real rabbitmq-server on loopback, shared by
// the tests of this program; what arrives is read by a subscriber that uses
// none of the client's code.
#include "sdk/conn/mq/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "logger/capture.h"
#include "metrics/ingestor.h"
#include "rabbit-sub/recording_consumer.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"
#include "support/ports.h"
#include "support/rabbitmq.h"
#include "support/recording_callback.h"
#include "support/recording_handler.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingCallback;
using testsupport::RecordingHandler;
using testsupport::RabbitBroker;
using tools::rabbit_sub::RecordingConsumer;

constexpr auto kWait = 10s;

class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = RabbitBroker::Shared();
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = *b;
  }

  RabbitMQConfig Settings(const std::string& exchange = "tm-test") const {
    RabbitMQConfig c;
    c.host = broker_->host();
    c.port = broker_->port();
    c.username = broker_->username();
    c.password = broker_->password();
    c.exchange = exchange;
    return c;
  }

  // Declares `exchange` and records what reaches it.
  std::unique_ptr<RecordingConsumer> Subscribe(const std::string& exchange = "tm-test",
                                               std::vector<std::string> keys = {"#"}) {
    auto sub = RecordingConsumer::Start({.host = broker_->host(),
                                         .port = broker_->port(),
                                         .username = broker_->username(),
                                         .password = broker_->password(),
                                         .exchange = exchange,
                                         .binding_keys = std::move(keys)});
    EXPECT_TRUE(sub.ok()) << sub.error().message();
    return sub.ok() ? std::move(*sub) : nullptr;
  }

  // Declares `exchange` with one queue bound to it that holds nothing and
  // refuses what would overflow it, so the broker nacks every publication
  // routed there.
  void DeclareNackingExchange(const std::string& exchange) {
    amqp_connection_state_t c = amqp_new_connection();
    ASSERT_EQ(amqp_socket_open(amqp_tcp_socket_new(c), broker_->host().c_str(), broker_->port()), AMQP_STATUS_OK);
    ASSERT_EQ(amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, broker_->username().c_str(),
                         broker_->password().c_str())
                  .reply_type,
              AMQP_RESPONSE_NORMAL);
    amqp_channel_open(c, 1);
    amqp_exchange_declare(c, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    amqp_table_entry_t args[2];
    args[0].key = amqp_cstring_bytes("x-max-length");
    args[0].value.kind = AMQP_FIELD_KIND_I32;
    args[0].value.value.i32 = 0;
    args[1].key = amqp_cstring_bytes("x-overflow");
    args[1].value.kind = AMQP_FIELD_KIND_UTF8;
    args[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    std::string queue = exchange + "-full";
    amqp_queue_declare(c, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 1, amqp_table_t{2, args});
    amqp_queue_bind(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes("#"), amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(c).reply_type, AMQP_RESPONSE_NORMAL);
    amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }

  static base::Context WithExchange(const std::string& name) {
    return base::Context().WithValue(kExchangeKey, name);
  }

  RabbitBroker* broker_ = nullptr;
};

TEST_F(RabbitTest, PublishSendsThePayloadUnchangedUnderTheSegmentsJoinedWithDots) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto q = NewRabbitClient(Settings());
  ASSERT_TRUE(q.ok()) << q.error().message();

  const std::string point = R"({"id":"d1","fields":{"t":1}})";
  const std::string binary("\x00\xff{\"a\":1}\n", 10);
  ASSERT_TRUE(q->mq->Publish(base::Context(), {"data", "p1", "t1", "d1"}, point).ok());
  ASSERT_TRUE(q->mq->Publish(base::Context(), {"warningStorage", "p1", "t1", "d1"}, binary).ok());

  auto msgs = sub->WaitFor(2, kWait);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].routing_key, "data.p1.t1.d1");
  EXPECT_EQ(msgs[0].body, point);
  EXPECT_EQ(msgs[1].routing_key, "warningStorage.p1.t1.d1");
  EXPECT_EQ(msgs[1].body, binary);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.exchange, "tm-test");
    EXPECT_EQ(m.content_type, "text/plain");
    EXPECT_EQ(m.delivery_mode, 1);
  }
  q->clean();
}

TEST_F(RabbitTest, ExchangeOfTheContextWinsOverTheConfiguredOne) {
  auto on_a = Subscribe("tm-a");
  auto on_b = Subscribe("tm-b");
  ASSERT_TRUE(on_a && on_b);
  struct Case {
    std::string configured;
    std::optional<std::string> in_context;
    RecordingConsumer* arrives_on;  // null: the publication fails
  };
  const std::vector<Case> cases = {
      {"tm-b", "tm-a", on_a.get()},
      {"tm-b", std::nullopt, on_b.get()},
      {"tm-b", "", on_b.get()},  // an empty name counts as none
      {"", "tm-a", on_a.get()},
      {"", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " / " + c.in_context.value_or("(none)"));
    auto q = NewRabbitClient(Settings(c.configured));
    ASSERT_TRUE(q.ok()) << q.error().message();
    base::Context ctx = c.in_context ? WithExchange(*c.in_context) : base::Context();
    size_t before = c.arrives_on ? c.arrives_on->Messages().size() : 0;
    base::Status st = q->mq->Publish(ctx, {"data", "x"}, "v");
    if (c.arrives_on == nullptr) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "context exchange not found");
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(c.arrives_on->WaitFor(before + 1, kWait).size(), before + 1);
    }
    q->clean();
  }
  EXPECT_EQ(on_a->Messages().size() + on_b->Messages().size(), 4u);
}

TEST_F(RabbitTest, RefusedPublicationsFailWithTheBrokersReasonAndFreeTheirChannels) {
  // On confirmed channels, and on a channel per publication with a small
  // window, so that refused publications must give their channels back.
  for (int publish_channels : {4, 0}) {
    SCOPED_TRACE(base::Sprintf("publish_channels %d", publish_channels));
    auto sub = Subscribe();
    ASSERT_TRUE(sub);
    auto q = NewRabbitClient(Settings(), {.max_channels_in_flight = 4, .publish_channels = publish_channels});
    ASSERT_TRUE(q.ok()) << q.error().message();

    base::Status st = q->mq->Publish(WithExchange("tm-nowhere"), {"data", "x"}, "v");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Exception (404) Reason: \"NOT_FOUND - no exchange 'tm-nowhere' in vhost '/'\"");
    const AmqpFailure* kind = st.error().As<AmqpFailure>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->kind, AmqpFailure::Kind::kBroker);
    EXPECT_EQ(kind->reply_code, 404);

    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          if (!q->mq->Publish(WithExchange("tm-nowhere"), {"data", "x"}, "v").ok()) ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 100);

    st = q->mq->Publish(base::Context(), {"data", "after"}, "ok");
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto msgs = sub->WaitFor(1, kWait);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].routing_key, "data.after");
    q->clean();
  }
}

TEST_F(RabbitTest, PublicationsFromManyThreadsAllArriveOnce) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto q = NewRabbitClient(Settings());
  ASSERT_TRUE(q.ok()) << q.error().message();
  constexpr int kThreads = 32, kEach = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        base::Status st = q->mq->Publish(base::Context().WithTimeout(kWait), {"data", std::to_string(t)},
                                         base::Sprintf("%d-%d", t, i));
        if (!st.ok()) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto msgs = sub->WaitFor(kThreads * kEach, kWait);
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> bodies;
  for (const auto& m : msgs) {
    bodies.insert(m.body);
    EXPECT_EQ(m.routing_key, "data." + m.body.substr(0, m.body.find('-')));
  }
  EXPECT_EQ(bodies.size(), msgs.size());
  q->clean();
}

TEST_F(RabbitTest, PasswordWithAtColonAndSlashWorksAndIsNeverShown) {
  const std::string password = broker_->password();
  ASSERT_NE(password.find_first_of("@"), std::string::npos);
  ASSERT_NE(password.find_first_of(":"), std::string::npos);
  ASSERT_NE(password.find_first_of("/"), std::string::npos);
  logger::LogCapture capture;

  auto q = NewMQ(Config{.type = "rabbit", .rabbit = Settings()});
  ASSERT_TRUE(q.ok()) << q.error().message();
  ASSERT_TRUE(q->mq->Publish(base::Context(), {"data", "pw"}, "v").ok());
  q->clean();
  EXPECT_TRUE(capture.Contains(
      base::Sprintf("RabbitMQ 已连接: amqp://%s:******@127.0.0.1:%d/", broker_->username(), broker_->port())))
      << capture.Text();

  RabbitMQConfig wrong = Settings();
  wrong.password = "not-" + password;
  auto refused = NewRabbitClient(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            base::Sprintf("创建AMQP客户端错误: amqp handshake with 127.0.0.1:%d: Exception (403) Reason: "
                          "\"ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN. For details "
                          "see the broker logfile.\"",
                          broker_->port()));
  EXPECT_EQ(capture.Text().find(password), std::string::npos) << capture.Text();
}

TEST_F(RabbitTest, ConsumeHandsOverWhatIsPublishedAndUnSubscriptionStopsIt) {
  auto q = NewRabbitClient(Settings());
  ASSERT_TRUE(q.ok()) << q.error().message();
  MQ& mq = *q->mq;

  RecordingHandler got, sentinel;
  EXPECT_EQ(mq.Consume(base::Context(), {"a"}, -1, got.handler()).error().message(), "context queue not found");
  base::Context ctx = base::Context().WithValue(kQueueKey, std::string("tm-consume"));
  ASSERT_TRUE(mq.Consume(ctx, {"a", "*", "#"}, 2, got.handler()).ok());
  base::Context sentinel_ctx = base::Context().WithValue(kQueueKey, std::string("tm-sentinel"));
  ASSERT_TRUE(mq.Consume(sentinel_ctx, {"sentinel"}, -1, sentinel.handler()).ok());

  ASSERT_TRUE(mq.Publish(base::Context(), {"a", "b", "c", "d"}, "x").ok());
  auto msgs = got.WaitFor(1, kWait);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, "a.b.c.d");
  EXPECT_EQ(msgs[0].pieces, (std::vector<std::string>{"a", "b.c.d"}));
  EXPECT_EQ(msgs[0].payload, "x");

  ASSERT_TRUE(mq.UnSubscription(base::Context(), {"a", "*", "#"}).ok());
  ASSERT_TRUE(mq.Publish(base::Context(), {"a", "b", "c", "d"}, "y").ok());
  ASSERT_TRUE(mq.Publish(base::Context(), {"sentinel"}, "z").ok());
  ASSERT_EQ(sentinel.WaitFor(1, kWait).size(), 1u);
  q->clean();
  EXPECT_EQ(got.WaitFor(1, 0s).size(), 1u);
}

TEST_F(RabbitTest, PublicationWaitsNoLongerThanItsDeadlineWhenTheBrokerHangs) {
  auto sub = Subscribe();  // the exchange, whichever test runs first
  ASSERT_TRUE(sub);
  auto q = NewRabbitClient(Settings());
  ASSERT_TRUE(q.ok()) << q.error().message();
  broker_->Pause();
  auto start = std::chrono::steady_clock::now();
  base::Status st = q->mq->Publish(base::Context().WithTimeout(300ms), {"data", "x"}, "v");
  auto took = std::chrono::steady_clock::now() - start;
  broker_->Resume();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_LT(took, 3s);
  // The connection is still good once the broker answers again.
  st = q->mq->Publish(base::Context().WithTimeout(kWait), {"data", "x"}, "v");
  EXPECT_TRUE(st.ok()) << st.error().message();
  q->clean();
  EXPECT_FALSE(q->mq->Publish(base::Context(), {"data", "x"}, "v").ok());
}

TEST_F(RabbitTest, BrokerThatStopsTakingDataIsGivenUpAfterTwoHeartbeats) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  RabbitOptions fast{.heartbeat = 1s, .min_backoff = 100ms, .max_backoff = 500ms};
  auto q = NewRabbitClient(Settings(), fast);
  ASSERT_TRUE(q.ok()) << q.error().message();
  auto cb = std::make_shared<RecordingCallback>();
  q->mq->Callback(cb);
  // More than the socket buffers of both ends hold: the write blocks while
  // the broker is frozen. The publication carries no deadline of its own.
  const std::string big(64 << 20, 'x');
  broker_->Pause();
  auto start = std::chrono::steady_clock::now();
  base::Status st = q->mq->Publish(base::Context(), {"data", "big"}, big);
  auto took = std::chrono::steady_clock::now() - start;
  broker_->Resume();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("RabbitMQ连接已断开,", 0), 0u) << st.error().message();
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(cb->WaitConnects(1, kWait)) << "no reconnection";
  st = q->mq->Publish(base::Context().WithTimeout(kWait), {"data", "after"}, "v");
  EXPECT_TRUE(st.ok()) << st.error().message();
  auto msgs = sub->WaitFor(1, kWait);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].routing_key, "data.after");
  q->clean();
}

TEST_F(RabbitTest, IdleConnectionIsKeptAliveByHeartbeats) {
  // With a 1 s heartbeat the broker drops a silent client after about 2 s.
  auto q = NewRabbitClient(Settings(), {.heartbeat = 1s});
  ASSERT_TRUE(q.ok()) << q.error().message();
  auto cb = std::make_shared<RecordingCallback>();
  q->mq->Callback(cb);
  EXPECT_FALSE(cb->WaitLosts(1, 4s)) << broker_->Log();
  base::Status st = q->mq->Publish(base::Context(), {"data", "idle"}, "v");
  EXPECT_TRUE(st.ok()) << st.error().message();
  q->clean();
}

TEST_F(RabbitTest, ReconnectsAfterTheBrokerRestartsAndFailsFastMeanwhile) {
  logger::LogCapture capture;
  RabbitOptions fast{.min_backoff = 100ms, .max_backoff = 500ms};
  auto q = NewRabbitClient(Settings(), fast);
  ASSERT_TRUE(q.ok()) << q.error().message();
  auto bystander = NewRabbitClient(Settings(), fast);  // closed during the outage
  ASSERT_TRUE(bystander.ok()) << bystander.error().message();
  auto cb = std::make_shared<RecordingCallback>();
  q->mq->Callback(cb);
  metrics::Counter& reconnects = metrics::Ingestor().queue_reconnects.With({kRabbitType});
  const uint64_t reconnects_before = reconnects.value();

  broker_->Stop();
  ASSERT_TRUE(cb->WaitLosts(1, kWait));
  auto start = std::chrono::steady_clock::now();
  base::Status st = q->mq->Publish(base::Context().WithTimeout(kWait), {"data", "x"}, "lost");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "publications fail at once during an outage";
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("RabbitMQ连接已断开,", 0), 0u) << st.error().message();
  ASSERT_NE(st.error().As<AmqpFailure>(), nullptr);
  EXPECT_EQ(st.error().As<AmqpFailure>()->kind, AmqpFailure::Kind::kLost);
  bystander->clean();

  base::Status restarted = broker_->Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  ASSERT_TRUE(cb->WaitConnects(1, 30s)) << "no reconnection";
  EXPECT_EQ(reconnects.value() - reconnects_before, 1u);  // the closed bystander makes none
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  st = q->mq->Publish(base::Context(), {"data", "p1"}, "back");
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto msgs = sub->WaitFor(1, kWait);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body, "back");
  q->clean();

  auto lines = capture.Messages();
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  // Each client: connected, lost; the one still running connected again.
  EXPECT_EQ(count("RabbitMQ 已连接: "), 3) << capture.Text();
  EXPECT_EQ(count("RabbitMQ Lost错误: "), 2) << capture.Text();
  EXPECT_EQ(count("rabbitmq close error: RabbitMQ连接已断开,"), 1) << capture.Text();
  EXPECT_TRUE(capture.Contains(R"("level":"ERROR","msg":"RabbitMQ Lost错误: )")) << capture.Text();
  EXPECT_EQ(capture.Text().find(broker_->password()), std::string::npos);
}

// While threads publish to the good exchange, the main thread publishes to
// the case's exchange: its outcome is the case's, and every publication to
// the good exchange is confirmed and arrives once, whatever the broker did
// to the channels they shared with the refused ones.
TEST_F(RabbitTest, EachPublicationGetsItsOwnConfirmOrRefusal) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  DeclareNackingExchange("tm-full");
  struct Case {
    std::string exchange;
    std::string error;  // empty: confirmed
    int reply_code = 0;
  };
  const std::vector<Case> cases = {
      {"tm-test", ""},
      {"tm-full", R"(RabbitMQ refused the message to exchange "tm-full" (basic.nack))", 0},
      {"tm-nowhere", R"(Exception (404) Reason: "NOT_FOUND - no exchange 'tm-nowhere' in vhost '/'")", 404},
  };
  for (int channels : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(base::Sprintf("%s on %d channels", c.exchange, channels));
      auto q = NewRabbitClient(Settings(), {.publish_channels = channels});
      ASSERT_TRUE(q.ok()) << q.error().message();
      size_t before = sub->Messages().size();
      constexpr int kThreads = 8, kEach = 50, kOdd = 20;
      std::atomic<int> good_failed{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) {
            if (!q->mq->Publish(base::Context().WithTimeout(kWait), {"data", "good"}, "g").ok()) ++good_failed;
          }
        });
      }
      for (int i = 0; i < kOdd; ++i) {
        base::Status st = q->mq->Publish(base::Context().WithTimeout(kWait).WithValue(kExchangeKey, c.exchange),
                                         {"data", "odd"}, "o");
        if (c.error.empty()) {
          EXPECT_TRUE(st.ok()) << st.error().message();
          continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.error);
        const AmqpFailure* kind = st.error().As<AmqpFailure>();
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->kind, AmqpFailure::Kind::kBroker);
        EXPECT_EQ(kind->reply_code, c.reply_code);
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(good_failed.load(), 0);
      size_t want = kThreads * kEach + (c.exchange == "tm-test" ? kOdd : 0);
      // Publications bounced off a closed channel go out again: at least once.
      EXPECT_GE(sub->WaitFor(before + want, kWait).size(), before + want);
      q->clean();
    }
  }
}

// Outcomes handed to PublishAsync's callbacks, in the order they came.
class Outcomes {
 public:
  std::function<void(base::Status)> Callback() {
    return [this](base::Status st) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(st));
      cv_.notify_all();
    };
  }
  std::vector<base::Status> WaitFor(size_t n, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Status> got_;
};

// Publications nobody waits for: each callback gets what Publish would
// return (a confirm, the broker's refusal, the deadline), bodies larger
// than a frame arrive whole, and a closed client answers at once.
TEST_F(RabbitTest, AsyncPublicationsReportWhatPublishWouldReturn) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  DeclareNackingExchange("tm-full");
  auto q = NewRabbitClient(Settings());
  ASSERT_TRUE(q.ok()) << q.error().message();
  const std::string big(300 << 10, 'b');  // a little over two frames
  struct Case {
    std::string exchange;
    std::string body;
    std::string error;  // empty: confirmed
  };
  const std::vector<Case> cases = {
      {"tm-test", "small", ""},
      {"tm-test", big, ""},
      {"tm-full", "n", R"(RabbitMQ refused the message to exchange "tm-full" (basic.nack))"},
      {"tm-nowhere", "x", R"(Exception (404) Reason: "NOT_FOUND - no exchange 'tm-nowhere' in vhost '/'")"},
  };
  constexpr size_t kEach = 40;
  Outcomes outcomes;
  for (const Case& c : cases) {
    for (size_t i = 0; i < kEach; ++i) {
      q->mq->PublishAsync(base::Context().WithTimeout(kWait).WithValue(kExchangeKey, c.exchange), {"data", "async"},
                          c.body, outcomes.Callback());
    }
  }
  std::vector<base::Status> got = outcomes.WaitFor(cases.size() * kEach);
  ASSERT_EQ(got.size(), cases.size() * kEach);
  for (const Case& c : cases) {
    if (c.error.empty()) continue;
    SCOPED_TRACE(c.exchange);
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [&](const base::Status& st) { return !st.ok() && st.error().message() == c.error; }),
              kEach);
  }
  const size_t confirmed = std::count_if(got.begin(), got.end(), [](const base::Status& st) { return st.ok(); });
  EXPECT_EQ(confirmed, 2 * kEach);
  auto msgs = sub->WaitFor(2 * kEach, kWait);
  ASSERT_GE(msgs.size(), 2 * kEach);
  // Publications bounced off a channel the broker closed go out again: at least once.
  EXPECT_GE(std::count_if(msgs.begin(), msgs.end(), [&](const auto& m) { return m.body == big; }), kEach);

  // Unconfirmed at the deadline: the context's error, in time.
  broker_->Pause();
  Outcomes late;
  auto start = std::chrono::steady_clock::now();
  q->mq->PublishAsync(base::Context().WithTimeout(300ms), {"data", "x"}, "v", late.Callback());
  got = late.WaitFor(1);
  auto took = std::chrono::steady_clock::now() - start;
  broker_->Resume();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error().message(), "context deadline exceeded");
  EXPECT_LT(took, 3s);

  q->clean();
  Outcomes closed;
  q->mq->PublishAsync(base::Context(), {"data", "x"}, "v", closed.Callback());
  got = closed.WaitFor(1, 0ms);  // on the caller's thread, before PublishAsync returns
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok());
}

TEST_F(RabbitTest, UnconfirmedPublicationsFailWithTheLossWhenTheBrokerHangs) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto q = NewRabbitClient(Settings(), {.heartbeat = 1s, .min_backoff = 100ms, .max_backoff = 500ms});
  ASSERT_TRUE(q.ok()) << q.error().message();
  broker_->Pause();
  // Small enough for the socket buffers: they go out and wait for confirms
  // that never come. No deadline of their own.
  constexpr int kThreads = 16;
  std::vector<base::Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { results[t] = q->mq->Publish(base::Context(), {"data", "lost"}, "v"); });
  }
  for (auto& t : threads) t.join();
  broker_->Resume();
  for (const base::Status& st : results) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("RabbitMQ连接已断开,", 0), 0u) << st.error().message();
    ASSERT_NE(st.error().As<AmqpFailure>(), nullptr);
    EXPECT_EQ(st.error().As<AmqpFailure>()->kind, AmqpFailure::Kind::kLost);
  }
  q->clean();
}

// A listener that takes TCP connections and never sends the broker's
// greeting, and the settings that dial it.
struct SilentBroker {
  testsupport::SilentListener listener;
  RabbitMQConfig Settings() const {
    RabbitMQConfig c;
    c.host = "127.0.0.1";
    c.port = listener.port();
    c.username = "u";
    c.password = "p";
    return c;
  }
  std::string TimedOut() const {
    return base::Sprintf("创建AMQP客户端错误: amqp handshake with 127.0.0.1:%d: request timed out", listener.port());
  }
};

TEST(RabbitConnect, SilentListenerFailsAtTheConnectTimeout) {
  SilentBroker silent;
  ASSERT_GT(silent.listener.port(), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto q = NewRabbitClient(silent.Settings(), {.connect_timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), silent.TimedOut());
  EXPECT_GE(took, 250ms);  // the time-out is rounded on the way
  EXPECT_LT(took, 5s);
}

TEST(RabbitConnect, ConnectDeadlineIsMeasuredByTheGivenClock) {
  SilentBroker silent;
  ASSERT_GT(silent.listener.port(), 0);
  // Every look at the clock finds 20 s gone: the 25 s bound is past by the
  // time the handshake starts, whatever the real time.
  std::atomic<int> looks{0};
  auto clock = [&] { return base::Clock::time_point() + 1000h + 20s * looks++; };
  auto t0 = std::chrono::steady_clock::now();
  auto q = NewRabbitClient(silent.Settings(), {.connect_timeout = 25s, .clock = clock});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), silent.TimedOut());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace trel::sdk::conn::mq
