// Inside the Kafka queue: the client with its producer (kafka.cc) and one
// subscription (kafka_handler.cc). Only kafka.cc and kafka_handler.cc
// include this header; everyone else uses kafka.h.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logger/logger.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/kafka_config.h"
#include "sdk/conn/mq/kafka_partitioner.h"
#include "sdk/conn/mq/mq.h"

namespace trel::sdk::conn::mq {

class Kafka;

// Sets every property on `conf`; fails with librdkafka's text for the
// first one it refuses.
base::Status SetProperties(rd_kafka_conf_t* conf, const KafkaProperties& props);
// Routes librdkafka's own log lines into the process's logger.
void LogToLogger(const rd_kafka_t* rk, int level, const char* facility, const char* line);

// One subscription. Owned by its Kafka, which stops it before going away.
class KafkaHandler {
 public:
  KafkaHandler(Kafka& k, std::vector<std::string> topic_params, int split_n, Handler handler,
               const base::Context& parent);
  ~KafkaHandler();
  KafkaHandler(const KafkaHandler&) = delete;
  KafkaHandler& operator=(const KafkaHandler&) = delete;

  // Creates the group consumer ("创建消费者错误:<cause>") and starts the
  // subscription's thread; returns at once.
  base::Status Consume();
  // Ends the subscription and waits for its thread.
  void Stop();
  // The thread has ended (the subscription is over and its clean ran).
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  void Run();
  // Consumes until the subscription ends; returns the error that ended it.
  std::optional<base::Error> ConsumeLoop();
  void Setup();
  void Cleanup();
  void HandlerMessage(const rd_kafka_message_t& msg);
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions,
                          void* opaque);

  const int split_n_;
  const Handler handler_;
  Kafka& k_;
  const std::vector<std::string> topic_params_;
  const std::string topic_string_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  const KafkaTopicFilter filter_;
  const logger::Logger log_;
  rd_kafka_t* consumer_ = nullptr;
  // Touched only on the subscription's thread (rebalances come through its poll).
  bool assigned_ = false;
  std::string member_id_;
  int32_t generation_id_ = -1;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

// The Kafka queue. Created by NewKafkaClient; see kafka.h.
class Kafka final : public MQ {
 public:
  Kafka(KafkaConfig config, KafkaOptions options);
  ~Kafka() override;

  // Builds the settings, creates the producer and waits for the brokers.
  base::Status GetClient();
  // The clean function: ends subscriptions, flushes and closes the client.
  // Safe to call more than once.
  void Close();

  // --- MQ ---
  void Callback(std::shared_ptr<mq::Callback> cb) override;
  base::Status Consume(const base::Context& ctx, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override;
  base::Status Publish(const base::Context& ctx, const std::vector<std::string>& topic_params,
                       std::string_view payload) override;
  AwaitOutcomes PublishAcknowledged(const base::Context& ctx, std::span<const Message> messages) override;
  base::Status UnSubscription(const base::Context& ctx, const std::vector<std::string>& topic_params) override;
  // Some broker of the cluster is connected: false from the moment every
  // broker is down until the client's statistics (every 5 s) show one up.
  bool Connected() const override { return brokers_up_.load(); }

  // --- for subscriptions ---
  const KafkaSettings& settings() const { return settings_; }
  // After a subscription ended: waits resubscribe_delay, then runs the
  // observers' Lost and Connect, unless the client is closing.
  void Clean();

 private:
  struct Topic;
  struct Delivery;
  static void OnDelivery(rd_kafka_t* rk, const rd_kafka_message_t* msg, void* opaque);
  static void OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  static int OnStats(rd_kafka_t* rk, char* json, size_t json_len, void* opaque);
  base::Status WaitForBrokers(rd_kafka_t* rk);
  // A publication handed to the producer, and the wait for its report
  // (which releases the caller's reference).
  base::Result<Delivery*> Produce(const std::vector<std::string>& topic_params, std::string_view payload);
  base::Status Await(const base::Context& ctx, Delivery* d);
  // The topic's handle with its partitioner; call with client_mu_ held.
  base::Result<Topic*> TopicOf(const std::string& name);
  void Lost();
  void Connect();

  const KafkaConfig config_;
  const KafkaOptions options_;
  KafkaSettings settings_;

  // Guards the callback list; held for writing while observers run.
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Cancelled when closing starts: pending cleans stop waiting.
  base::Context life_;
  base::CancelFunc end_life_;

  // The producer handle; shared holders may produce, Close takes it away.
  std::shared_mutex client_mu_;
  rd_kafka_t* client_ = nullptr;
  std::atomic<bool> polling_{false};
  std::thread poller_;  // serves delivery reports while client_ exists
  std::atomic<bool> all_brokers_down_{false};
  std::atomic<bool> brokers_up_{false};
  std::atomic<bool> brokers_lost_{false};  // every broker was down since they were last up

  std::shared_mutex topics_mu_;
  std::unordered_map<std::string, std::unique_ptr<Topic>> topics_;

  std::mutex subs_mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<KafkaHandler>> subs_;
};

}  // namespace trel::sdk::conn::mq
