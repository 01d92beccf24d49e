// A Kafka cluster inside this process, for tests and local runs: librdkafka's
// mock cluster (brokers listening on 127.0.0.1, topics with partitions,
// consumer groups, no outside service), and a reader that sees every message
// produced to it.
//
//   ASSIGN_OR_RETURN(auto cluster, MockCluster::Start(3));
//   RETURN_IF_ERROR(cluster->CreateTopic("data", 3));
//   ASSIGN_OR_RETURN(auto reader, Reader::Start(cluster->bootstrap()));
//   ... produce to cluster->bootstrap() ...
//   std::vector<Record> got = reader->WaitFor(1, std::chrono::seconds(5));
//
// Thread-safe. A cluster must outlive the clients that talk to it.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace trel::kafkasim {

class MockCluster {
 public:
  // Starts `brokers` brokers with ids 1 to `brokers`.
  static base::Result<std::unique_ptr<MockCluster>> Start(int brokers);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "127.0.0.1:<port>,..." for bootstrap.servers.
  const std::string& bootstrap() const { return bootstrap_; }

  // Topics not created here come into being on first use, with 4 partitions.
  base::Status CreateTopic(const std::string& name, int partitions);
  base::Status SetPartitionLeader(const std::string& topic, int32_t partition, int32_t broker);
  // Broker `id` (-1: every broker) drops its connections and refuses new
  // ones, or accepts them again. Partition leaders stay where they are.
  base::Status SetBrokerDown(int32_t id);
  base::Status SetBrokerUp(int32_t id);
  // Requests about `topic` (metadata) are answered with `err`.
  void SetTopicError(const std::string& topic, rd_kafka_resp_err_t err);

 private:
  MockCluster() = default;
  rd_kafka_t* rk_ = nullptr;  // the mock cluster's owner handle
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstrap_;
};

// A message as stored by the cluster.
struct Record {
  std::string topic;
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<std::string> key;  // absent: no key
  std::string value;
};

// One line: topic=<topic> partition=<n> key=<key> value=<value>, with
// backslashes, control characters and bytes above 0x7e in key and value
// written as \\, \n, \t, \xNN; an absent key as key=<none>.
std::string FormatRecord(const Record& r);

// How many messages the cluster at `bootstrap` has stored on `topic` since it
// started: the sum of its partitions' end offsets. The mock cluster keeps at
// most 5 MiB or 100000 batches per partition and drops the oldest beyond
// that, so a reader that falls behind a fast producer may never see them all;
// the end offsets still count every message.
base::Result<int64_t> CountStored(const std::string& bootstrap, const std::string& topic,
                                  std::chrono::milliseconds timeout);

// Reads every partition of every topic of a cluster from its first message,
// picking up new topics within a fraction of a second.
class Reader {
 public:
  using Sink = std::function<void(const Record&)>;
  // With a sink, records go to it (on the reader's thread) and are not kept;
  // `idle` is called there whenever a look for new messages finds none.
  static base::Result<std::unique_ptr<Reader>> Start(const std::string& bootstrap, Sink sink = nullptr,
                                                     std::function<void()> idle = nullptr);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Waits until at least `n` records arrived or `timeout` passed; returns all
  // records so far, in the order read (per partition, the order stored).
  std::vector<Record> WaitFor(size_t n, std::chrono::milliseconds timeout);
  std::vector<Record> Records();
  // Messages the cluster dropped before this reader got to them (see
  // CountStored); reading goes on from the oldest message still stored.
  int64_t Missed() const { return missed_.load(); }

 private:
  Reader(Sink sink, std::function<void()> idle) : sink_(std::move(sink)), idle_(std::move(idle)) {}
  void Run();
  void AssignNewPartitions();

  Sink sink_;
  std::function<void()> idle_;
  rd_kafka_t* consumer_ = nullptr;
  std::set<std::pair<std::string, int32_t>> assigned_;  // reader thread only
  std::map<std::pair<std::string, int32_t>, int64_t> next_offset_;  // reader thread only
  std::atomic<int64_t> missed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

}  // namespace trel::kafkasim
