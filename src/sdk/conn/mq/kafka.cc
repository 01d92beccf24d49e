#include "sdk/conn/mq/kafka.h"

#include <semaphore>
#include <utility>

#include "base/blocking.h"
#include "base/format.h"
#include "logger/logger.h"
#include "sdk/conn/mq/kafka_client.h"

namespace trel::sdk::conn::mq {
namespace {

using namespace std::chrono_literals;

// How long the poller sleeps in librdkafka when nothing happens; closing
// wakes it at once.
constexpr auto kPollInterval = 100ms;
// How often a publication waiting for its acknowledgement looks whether its
// context was cancelled (a deadline ends the wait exactly).
constexpr auto kCancelCheck = 100ms;
// How long each metadata request of the first connection may take before
// the client checks whether every broker refused it.
constexpr auto kConnectSlice = 100ms;
// Purged messages report at once; this only bounds a client that hangs.
constexpr auto kPurgeWait = 1s;

int Millis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

base::Error KafkaError(rd_kafka_resp_err_t err) { return base::Error(rd_kafka_err2str(err)); }

}  // namespace

base::Status SetProperties(rd_kafka_conf_t* conf, const KafkaProperties& props) {
  char errstr[512];
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return base::Error(errstr);
    }
  }
  return base::Ok();
}

void LogToLogger(const rd_kafka_t*, int level, const char* facility, const char* line) {
  // librdkafka uses syslog levels: 0-3 errors, 4 warnings, 5-6 notices, 7 debug.
  logger::Logger log = logger::Default().WithField("facility", facility);
  if (level <= 3) {
    log.Errorf("kafka客户端: %s", line);
  } else if (level == 4) {
    log.Warnf("kafka客户端: %s", line);
  } else if (level <= 6) {
    log.Infof("kafka客户端: %s", line);
  } else {
    log.Debugf("kafka客户端: %s", line);
  }
}

// A topic's handle in the producer, with the partitioner librdkafka calls
// for its messages (on the publishing threads or its own).
struct Kafka::Topic {
  explicit Topic(Balancer balancer) : partitioner(balancer) {}
  static int32_t Partition(const rd_kafka_topic_t*, const void* key, size_t key_len, int32_t partition_count,
                           void* opaque, void*) {
    return static_cast<Topic*>(opaque)->partitioner.Partition(
        std::string_view(static_cast<const char*>(key), key_len), partition_count);
  }
  Partitioner partitioner;
  rd_kafka_topic_t* handle = nullptr;
};

// The rendezvous of one publication with its delivery report. Both sides
// hold a reference: a publication that gives up early (its context ended)
// leaves the report something to write to.
struct Kafka::Delivery {
  std::binary_semaphore done{0};
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::atomic<int> refs{2};
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

Kafka::Kafka(KafkaConfig config, KafkaOptions options) : config_(std::move(config)), options_(options) {
  std::tie(life_, end_life_) = base::Context::Background().WithCancel();
}

Kafka::~Kafka() { Close(); }

base::Status Kafka::GetClient() {
  std::unique_lock lk(lock_);
  auto settings = GetConfig(config_, options_);
  if (!settings.ok()) return base::Errorf("创建kafka客户端错误:%w", settings.error());
  settings_ = std::move(*settings);

  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  base::Status st = SetProperties(conf, settings_.common);
  if (st.ok()) st = SetProperties(conf, settings_.producer);
  if (!st.ok()) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("创建kafka客户端错误:%w", st.error());
  }
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_dr_msg_cb(conf, &Kafka::OnDelivery);
  rd_kafka_conf_set_error_cb(conf, &Kafka::OnError);
  // The brokers' states, for Connected: librdkafka says when every broker
  // is down, but not when one is back.
  char stats_err[512];
  (void)rd_kafka_conf_set(conf, "statistics.interval.ms", "5000", stats_err, sizeof stats_err);
  rd_kafka_conf_set_stats_cb(conf, &Kafka::OnStats);
  rd_kafka_conf_set_log_cb(conf, &LogToLogger);
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);  // still ours when creation fails
    return base::Errorf("创建kafka客户端错误:%w", base::Error(errstr));
  }

  polling_.store(true);
  poller_ = std::thread([this, rk] {
    while (polling_.load(std::memory_order_acquire)) rd_kafka_poll(rk, Millis(kPollInterval));
  });
  if (st = WaitForBrokers(rk); !st.ok()) {
    polling_.store(false);
    rd_kafka_yield(rk);
    poller_.join();
    rd_kafka_destroy(rk);
    return base::Errorf("创建kafka客户端错误:%w", st.error());
  }
  std::unique_lock cl(client_mu_);
  client_ = rk;
  brokers_up_.store(true);
  return base::Ok();
}

base::Status Kafka::WaitForBrokers(rd_kafka_t* rk) {
  const auto deadline = base::Clock::now() + options_.connect_timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    auto slice = std::clamp(left, 1ms, std::chrono::milliseconds(kConnectSlice));
    const rd_kafka_metadata_t* md = nullptr;
    // No topic named: only the brokers are asked for.
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, nullptr, &md, Millis(slice));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      return base::Ok();
    }
    if (all_brokers_down_.load()) return KafkaError(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN);
    // Whatever the last slice said ("transport failure" while no broker is
    // usable), the brokers did not answer in time.
    if (base::Clock::now() >= deadline) return KafkaError(RD_KAFKA_RESP_ERR__TIMED_OUT);
  }
}

void Kafka::OnError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  // The first connection and Connected look at this; librdkafka logs the errors itself.
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    auto* k = static_cast<Kafka*>(opaque);
    k->all_brokers_down_.store(true);
    if (k->brokers_up_.exchange(false)) k->brokers_lost_.store(true);
  }
  logger::Default().Debugf("kafka客户端错误: %s", reason);
}

int Kafka::OnStats(rd_kafka_t*, char* json, size_t json_len, void* opaque) {
  // One broker of the cluster in state UP is enough to publish.
  constexpr std::string_view kUp = "\"state\":\"UP\"";
  auto* k = static_cast<Kafka*>(opaque);
  const bool up = std::string_view(json, json_len).find(kUp) != std::string_view::npos;
  if (k->brokers_up_.exchange(up) && !up) k->brokers_lost_.store(true);
  if (up && k->brokers_lost_.exchange(false)) CountReconnect(kKafkaType);
  return 0;  // librdkafka frees the text
}

void Kafka::OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void*) {
  auto* d = static_cast<Delivery*>(msg->_private);
  d->err = msg->err;
  d->done.release();
  d->Release();
}

void Kafka::Close() {
  end_life_();
  // Observers running now finish first; later cleans see the end of life.
  { std::unique_lock lk(lock_); }
  std::vector<std::unique_ptr<KafkaHandler>> subs;
  {
    std::lock_guard lk(subs_mu_);
    if (closed_) return;
    closed_ = true;
    subs.swap(subs_);
  }
  {
    std::shared_lock lk(client_mu_);
    if (client_ != nullptr) logger::Default().Infof("关闭kafka客户端");
  }
  for (auto& s : subs) s->Stop();
  subs.clear();

  rd_kafka_t* rk = nullptr;
  {
    std::unique_lock lk(client_mu_);
    rk = std::exchange(client_, nullptr);
  }
  if (rk == nullptr) return;
  if (rd_kafka_resp_err_t err = rd_kafka_flush(rk, Millis(options_.close_timeout)); err) {
    logger::Default().Errorf("关闭kafka客户端错误:%v", base::Errorf("%d条消息未发送, %s", rd_kafka_outq_len(rk),
                                                                   rd_kafka_err2str(err)));
    // What is left fails now, so that no publication waits for a closed client.
    rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    (void)rd_kafka_flush(rk, Millis(kPurgeWait));
  }
  polling_.store(false);
  rd_kafka_yield(rk);
  poller_.join();
  rd_kafka_poll(rk, 0);  // reports that arrived after the poller's last round
  {
    std::unique_lock lk(topics_mu_);
    for (auto& [name, t] : topics_) rd_kafka_topic_destroy(t->handle);
    topics_.clear();
  }
  rd_kafka_destroy(rk);
}

void Kafka::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock lk(lock_);
  callbacks_.push_back(std::move(cb));
}

base::Result<Kafka::Topic*> Kafka::TopicOf(const std::string& name) {
  {
    std::shared_lock lk(topics_mu_);
    if (auto it = topics_.find(name); it != topics_.end()) return it->second.get();
  }
  std::unique_lock lk(topics_mu_);
  if (auto it = topics_.find(name); it != topics_.end()) return it->second.get();
  auto t = std::make_unique<Topic>(settings_.balancer);
  // The producer's topic settings (acks, time-outs) with this topic's partitioner.
  rd_kafka_topic_conf_t* tconf = rd_kafka_default_topic_conf_dup(client_);
  rd_kafka_topic_conf_set_partitioner_cb(tconf, &Topic::Partition);
  rd_kafka_topic_conf_set_opaque(tconf, t.get());
  t->handle = rd_kafka_topic_new(client_, name.c_str(), tconf);
  if (t->handle == nullptr) {
    rd_kafka_topic_conf_destroy(tconf);
    return KafkaError(rd_kafka_last_error());
  }
  Topic* raw = t.get();
  topics_.emplace(name, std::move(t));
  return raw;
}

base::Status Kafka::Publish(const base::Context& ctx, const std::vector<std::string>& topic_params,
                            std::string_view payload) {
  ASSIGN_OR_RETURN(Delivery * d, Produce(topic_params, payload));
  return Await(ctx, d);
}

AwaitOutcomes Kafka::PublishAcknowledged(const base::Context& ctx, std::span<const Message> messages) {
  // All produced first, in order (one key keeps to one partition, which
  // keeps their order), then each report awaited.
  std::vector<base::Status> results(messages.size());
  std::vector<Delivery*> produced(messages.size(), nullptr);
  for (size_t i = 0; i < messages.size(); ++i) {
    base::Result<Delivery*> d = Produce(*messages[i].topic, messages[i].payload);
    if (d.ok()) {
      produced[i] = *d;
    } else {
      results[i] = d.error();
    }
  }
  return [this, ctx, results = std::move(results), produced = std::move(produced)]() mutable {
    for (size_t i = 0; i < produced.size(); ++i) {
      if (produced[i] != nullptr) results[i] = Await(ctx, produced[i]);
    }
    return std::move(results);
  };
}

base::Result<Kafka::Delivery*> Kafka::Produce(const std::vector<std::string>& topic_params, std::string_view payload) {
  if (topic_params.empty()) return Undeliverable(base::Error("topic为空"));
  const std::string& topic = topic_params[0];
  std::string key = topic_params.size() == 1 ? topic : topic_params[1];
  for (size_t i = 2; i < topic_params.size(); ++i) {
    key += '/';
    key += topic_params[i];
  }

  auto* d = new Delivery;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  {
    std::shared_lock lk(client_mu_);
    if (client_ == nullptr) {
      delete d;
      return base::Error("客户端为空");
    }
    auto t = TopicOf(topic);
    if (!t.ok()) {
      delete d;
      return base::Errorf("发送消息错误:%w", t.error());
    }
    // No partition is given, whatever the configuration says: the balancer
    // decides, so all messages of one key stay in one partition.
    err = rd_kafka_producev(client_, RD_KAFKA_V_RKT((*t)->handle), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
                            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key.data(), key.size()),
                            // A null value would be a deletion marker, not an empty message.
                            RD_KAFKA_V_VALUE(const_cast<char*>(payload.data() != nullptr ? payload.data() : ""),
                                             payload.size()),
                            RD_KAFKA_V_OPAQUE(d), RD_KAFKA_V_END);
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    delete d;
    base::Error failed = base::Errorf("发送消息错误:%w", KafkaError(err));
    if (err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE) return Undeliverable(failed);
    return failed;
  }
  return d;
}

base::Status Kafka::Await(const base::Context& ctx, Delivery* d) {
  base::Status result = base::Ok();
  {
    // The poller's delivery report wakes this thread; meanwhile it only waits.
    base::BlockingScope waiting;
    const std::optional<base::Clock::time_point> deadline = ctx.Deadline();
    while (true) {
      auto until = base::Clock::now() + kCancelCheck;
      if (deadline && *deadline < until) until = *deadline;
      if (d->done.try_acquire_until(until)) {
        if (d->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          result = base::Errorf("发送消息错误:%w", KafkaError(d->err));
          if (d->err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE) result = Undeliverable(result.error());
        }
        break;
      }
      if (base::Status done = ctx.Err(); !done.ok()) {
        result = base::Errorf("发送消息错误:%w", done.error());
        break;
      }
    }
  }
  d->Release();
  return result;
}

base::Status Kafka::Consume(const base::Context& ctx, const std::vector<std::string>& topic_params, int split_n,
                            Handler handler) {
  if (topic_params.empty()) return base::Error("topic为空");
  auto sub = std::make_unique<KafkaHandler>(*this, topic_params, split_n, std::move(handler), ctx);
  std::lock_guard lk(subs_mu_);
  if (closed_) return base::Error("客户端为空");
  // Subscriptions that are over give their place up here.
  std::erase_if(subs_, [](const std::unique_ptr<KafkaHandler>& s) {
    if (!s->finished()) return false;
    s->Stop();
    return true;
  });
  RETURN_IF_ERROR(sub->Consume());
  subs_.push_back(std::move(sub));
  return base::Ok();
}

base::Status Kafka::UnSubscription(const base::Context&, const std::vector<std::string>& topic_params) {
  if (topic_params.empty()) return base::Error("topic为空");
  // Subscriptions end with their context; there is nothing to undo here.
  return base::Ok();
}

void Kafka::Clean() {
  if (life_.SleepFor(options_.resubscribe_delay)) return;
  Lost();
  Connect();
}

void Kafka::Lost() {
  std::unique_lock lk(lock_);
  if (life_.Done()) return;
  logger::Default().Infof("lost callback");
  for (const auto& cb : callbacks_) {
    if (auto st = cb->Lost(*this); !st.ok()) logger::Default().Fatalf("lost callback err, %s", st.error().message());
  }
}

void Kafka::Connect() {
  std::unique_lock lk(lock_);
  if (life_.Done()) return;
  logger::Default().Infof("connect callback");
  for (const auto& cb : callbacks_) {
    if (auto st = cb->Connect(*this); !st.ok()) {
      logger::Default().Fatalf("connect callback err, %s", st.error().message());
    }
  }
}

base::Result<Queue> NewKafkaClient(const KafkaConfig& config, const KafkaOptions& options) {
  auto k = std::make_unique<Kafka>(config, options);
  RETURN_IF_ERROR(k->GetClient());
  Kafka* raw = k.get();
  return Queue{std::move(k), [raw] { raw->Close(); }};
}

}  // namespace trel::sdk::conn::mq
