/*
 * Runs librdkafka's mock brokers in the process and reads back what is stored on them. MockCluster
 * owns the brokers and passes topic, leader and failure settings on to them; clients, Reader
 * included, reach them through the bootstrap address. Reader has one thread that alternates
 * between looking for new partitions and polling, turning each message into a Record that goes
 * either to the sink or to a list shared under a mutex. CountStored is independent of both: it
 * opens a short-lived client and adds up end offsets, so messages already dropped still count.
 */
#include "kafka-sim/kafka_sim.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"

namespace trel::kafkasim {
namespace {

using namespace std::chrono_literals;

// The longest one poll waits for a message. It also sets how often `idle` runs on a quiet cluster
// and how soon the thread looks at the stop flag again.
constexpr auto kPollInterval = 50ms;
// How often the reader asks for topics that appeared.
constexpr auto kTopicRefresh = 100ms;

base::Error KafkaError(rd_kafka_resp_err_t err) { return base::Error(rd_kafka_err2str(err)); }

// The cluster's own client logs that nobody needs (no bootstrap servers).
void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

// The backslash is escaped as well, so a real newline (\n) and the two characters backslash and n
// (\\n) stay distinct in the output. Other bytes outside printable ASCII become two hex digits:
// 0xe9 has high half 14 and low half 9, giving \xe9.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Taken as unsigned: where char is signed, bytes from 0x80 up would be negative and index
  // outside kHex.
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c > 0x7e) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<MockCluster>> MockCluster::Start(int brokers) {
  std::unique_ptr<MockCluster> mc(new MockCluster());
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, &Quiet);
  char errstr[512];
  // The mock cluster needs a client handle to live in; this producer is only that and sends
  // nothing itself.
  mc->rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (mc->rk_ == nullptr) {
    // rd_kafka_new takes over `conf` only when it succeeds, so after a failure it is still ours to
    // free.
    rd_kafka_conf_destroy(conf);
    return base::Errorf("kafka-sim: %s", errstr);
  }
  mc->cluster_ = rd_kafka_mock_cluster_new(mc->rk_, brokers);
  if (mc->cluster_ == nullptr) return base::Error("kafka-sim: the mock cluster did not start");
  mc->bootstrap_ = rd_kafka_mock_cluster_bootstraps(mc->cluster_);
  return mc;
}

MockCluster::~MockCluster() {
  // The cluster was created on rk_, so it goes first. Both checks are needed because Start drops a
  // half-built object when a step fails.
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (rk_ != nullptr) rd_kafka_destroy(rk_);
}

base::Status MockCluster::CreateTopic(const std::string& name, int partitions) {
  // The last argument is the replication factor: one replica per partition.
  if (auto err = rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1)) return KafkaError(err);
  return base::Ok();
}

base::Status MockCluster::SetPartitionLeader(const std::string& topic, int32_t partition, int32_t broker) {
  if (auto err = rd_kafka_mock_partition_set_leader(cluster_, topic.c_str(), partition, broker)) {
    return KafkaError(err);
  }
  return base::Ok();
}

base::Status MockCluster::SetBrokerDown(int32_t id) {
  if (auto err = rd_kafka_mock_broker_set_down(cluster_, id)) return KafkaError(err);
  return base::Ok();
}

base::Status MockCluster::SetBrokerUp(int32_t id) {
  if (auto err = rd_kafka_mock_broker_set_up(cluster_, id)) return KafkaError(err);
  return base::Ok();
}

void MockCluster::SetTopicError(const std::string& topic, rd_kafka_resp_err_t err) {
  rd_kafka_mock_topic_set_error(cluster_, topic.c_str(), err);
}

std::string FormatRecord(const Record& r) {
  std::string out = "topic=";
  AppendEscaped(out, r.topic);
  out += " partition=" + std::to_string(r.partition) + " key=";
  // An empty key leaves nothing after "key=", which tells it apart from an absent one.
  if (r.key) {
    AppendEscaped(out, *r.key);
  } else {
    out += "<none>";
  }
  out += " value=";
  AppendEscaped(out, r.value);
  return out;
}

// Offsets start at 0 and a partition's high watermark is the offset the next message will get, so
// it equals the number of messages ever stored there. With low 200 and high 1000, 800 messages
// remain but 1000 are counted. One timeout covers the metadata request and all partition queries,
// and a failure on one partition fails the whole count rather than returning a partial sum.
base::Result<int64_t> CountStored(const std::string& bootstrap, const std::string& topic,
                                  std::chrono::milliseconds timeout) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  if (rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("kafka-sim count: %s", errstr);
  }
  rd_kafka_conf_set_log_cb(conf, &Quiet);
  // From here each return destroys the client through the deleter, which unique_ptr does not call
  // on null.
  std::unique_ptr<rd_kafka_t, void (*)(rd_kafka_t*)> rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr),
                                                        &rd_kafka_destroy);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("kafka-sim count: %s", errstr);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never below 1 ms, since a negative timeout can mean "wait forever" to librdkafka. Once the
    // deadline has passed, a remaining query fails quickly.
    return static_cast<int>(std::max<int64_t>(ms.count(), 1));
  };
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk.get(), topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk.get(), 0, rkt, &md, left());
  rd_kafka_topic_destroy(rkt);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("kafka-sim count: metadata: %s", rd_kafka_err2str(err));
  std::vector<int32_t> partitions;
  for (int t = 0; t < md->topic_cnt; ++t) {
    if (topic != md->topics[t].topic) continue;
    // The topic's own error and the partition ids are copied out because the metadata is freed
    // right after the loop.
    err = md->topics[t].err;
    for (int p = 0; p < md->topics[t].partition_cnt; ++p) partitions.push_back(md->topics[t].partitions[p].id);
  }
  rd_kafka_metadata_destroy(md);
  // A topic nobody has written to yet holds nothing.
  if (err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) return int64_t{0};
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("kafka-sim count: %s: %s", topic, rd_kafka_err2str(err));
  int64_t stored = 0;
  for (int32_t p : partitions) {
    int64_t low = 0, high = 0;
    err = rd_kafka_query_watermark_offsets(rk.get(), topic.c_str(), p, &low, &high, left());
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return base::Errorf("kafka-sim count: %s [%d]: %s", topic, p, rd_kafka_err2str(err));
    }
    stored += high;
  }
  return stored;
}

base::Result<std::unique_ptr<Reader>> Reader::Start(const std::string& bootstrap, Sink sink,
                                                    std::function<void()> idle) {
  std::unique_ptr<Reader> reader(new Reader(std::move(sink), std::move(idle)));
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  // Partitions are assigned by the reader itself; the group id is only
  // required by the consumer API, no offsets are committed.
  for (auto [name, value] : {std::pair{"bootstrap.servers", bootstrap.c_str()},
                             std::pair{"group.id", "kafka-sim-reader"},
                             std::pair{"enable.auto.commit", "false"},
                             // Past messages the cluster has dropped, go on
                             // from the oldest still stored.
                             std::pair{"auto.offset.reset", "earliest"},
                             std::pair{"enable.partition.eof", "false"}}) {
    if (rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return base::Errorf("kafka-sim reader: %s", errstr);
    }
  }
  rd_kafka_conf_set_log_cb(conf, &Quiet);
  reader->consumer_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (reader->consumer_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("kafka-sim reader: %s", errstr);
  }
  // Sends the client's main queue to the consumer queue, so the single poll in Run serves both.
  rd_kafka_poll_set_consumer(reader->consumer_);
  // Started last: Run uses consumer_ without a lock. The raw pointer stays good when the
  // unique_ptr is moved, and the destructor joins the thread before the object goes.
  reader->thread_ = std::thread([r = reader.get()] { r->Run(); });
  return reader;
}

Reader::~Reader() {
  // The order matters: the thread polls consumer_, so it must have ended before the consumer is
  // closed and destroyed.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (consumer_ != nullptr) {
    rd_kafka_consumer_close(consumer_);
    rd_kafka_destroy(consumer_);
  }
}

void Reader::AssignNewPartitions() {
  const rd_kafka_metadata_t* md = nullptr;
  // Asks for all topics, waiting up to a second. A failure is not reported; the next refresh asks
  // again.
  if (rd_kafka_metadata(consumer_, 1, nullptr, &md, 1000) != RD_KAFKA_RESP_ERR_NO_ERROR) return;
  rd_kafka_topic_partition_list_t* fresh = rd_kafka_topic_partition_list_new(0);
  for (int t = 0; t < md->topic_cnt; ++t) {
    const rd_kafka_metadata_topic_t& topic = md->topics[t];
    // Names starting with "__" are Kafka's internal topics, such as __consumer_offsets. A topic in
    // error is not marked as assigned, so a later refresh can still pick it up.
    if (topic.err != RD_KAFKA_RESP_ERR_NO_ERROR || std::string_view(topic.topic).starts_with("__")) continue;
    for (int p = 0; p < topic.partition_cnt; ++p) {
      // Only partitions not seen before go on; adding a known one again would send its reading
      // back to the start. If a topic grows from 3 to 5 partitions, just 3 and 4 are added.
      if (!assigned_.emplace(topic.topic, topic.partitions[p].id).second) continue;
      // Starting at the beginning also catches messages stored before the partition was noticed.
      rd_kafka_topic_partition_list_add(fresh, topic.topic, topic.partitions[p].id)->offset =
          RD_KAFKA_OFFSET_BEGINNING;
    }
  }
  rd_kafka_metadata_destroy(md);
  if (fresh->cnt > 0) {
    // The incremental form adds to the current assignment, where a plain assign would replace it
    // and stop the partitions already being read.
    if (rd_kafka_error_t* err = rd_kafka_incremental_assign(consumer_, fresh)) {
      std::fprintf(stderr, "kafka-sim reader: %s\n", rd_kafka_error_string(err));
      rd_kafka_error_destroy(err);
    }
  }
  rd_kafka_topic_partition_list_destroy(fresh);
}

void Reader::Run() {
  auto next_refresh = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    if (std::chrono::steady_clock::now() >= next_refresh) {
      AssignNewPartitions();
      // The clock is read again after the lookup, so a slow one does not make the next refresh due
      // at once.
      next_refresh = std::chrono::steady_clock::now() + kTopicRefresh;
    }
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(consumer_, static_cast<int>(kPollInterval.count()));
    if (msg == nullptr) {
      if (idle_) idle_();
      continue;
    }
    if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      Record r;
      r.topic = rd_kafka_topic_name(msg->rkt);
      r.partition = msg->partition;
      r.offset = msg->offset;
      // A partition's first lookup creates the entry as 0, so messages dropped before reading
      // began count too. After offset 99, 100 is expected; if 130 comes, 30 were missed and 131 is
      // expected next.
      int64_t& next = next_offset_[{r.topic, r.partition}];
      if (r.offset > next) missed_ += r.offset - next;
      next = r.offset + 1;
      if (msg->key != nullptr) r.key.emplace(static_cast<const char*>(msg->key), msg->key_len);
      // Key and payload are bytes with a length, not C strings, and are copied because the message
      // is destroyed below. A null payload leaves the value empty.
      if (msg->payload != nullptr) r.value.assign(static_cast<const char*>(msg->payload), msg->len);
      // With a sink, records_ stays empty, so WaitFor for one or more records would just run out
      // its timeout.
      if (sink_) {
        sink_(r);
      } else {
        std::lock_guard lk(mu_);
        records_.push_back(std::move(r));
        cv_.notify_all();
      }
    }
    rd_kafka_message_destroy(msg);
  }
}

std::vector<Record> Reader::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The result of the wait is not looked at: after a timeout the caller gets fewer than `n`
  // records and has to check the size.
  cv_.wait_for(lk, timeout, [&] { return records_.size() >= n; });
  return records_;
}

std::vector<Record> Reader::Records() {
  std::lock_guard lk(mu_);
  return records_;
}

}  // namespace trel::kafkasim
