// kafka-sim: a Kafka cluster on loopback that shows what it receives.
//
//   kafka-sim [--brokers N] [--topic NAME:PARTITIONS]...
//
// Starts N brokers (3 by default) on 127.0.0.1, creates the topics given
// (others come into being on first use with 4 partitions), prints
// "kafka-sim bootstrap <host:port,...>" and then one line for every message
// stored, as FormatRecord writes it:
//
//   topic=data partition=2 key=demo/sensors/dev-a value={"id":"dev-a",...}
//
// Runs until SIGINT or SIGTERM. The cluster keeps at most 5 MiB (or 100000
// batches) per partition; should the printing fall that far behind, the
// messages dropped are counted on standard error when it stops.
//
//   kafka-sim count BOOTSTRAP TOPIC
//
// Prints how many messages that cluster has stored on TOPIC since it started,
// those it dropped included.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kafka-sim/kafka_sim.h"

namespace {

int Usage(const char* problem) {
  std::fprintf(stderr,
               "kafka-sim: %s\nusage: kafka-sim [--brokers N] [--topic NAME:PARTITIONS]...\n"
               "       kafka-sim count BOOTSTRAP TOPIC\n",
               problem);
  return 2;
}

int Count(const std::string& bootstrap, const std::string& topic) {
  auto stored = trel::kafkasim::CountStored(bootstrap, topic, std::chrono::seconds(10));
  if (!stored.ok()) {
    std::fprintf(stderr, "%s\n", stored.error().message().c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(*stored));
  return 0;
}

bool ParseCount(const std::string& text, int& out) {
  try {
    size_t used = 0;
    out = std::stoi(text, &used);
    return used == text.size() && out > 0 && out <= 1000;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "count") {
    if (argc != 4) return Usage("count takes BOOTSTRAP TOPIC");
    return Count(argv[2], argv[3]);
  }
  int brokers = 3;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(("flag " + flag + " needs a value").c_str());
    std::string value = argv[++i];
    if (flag == "--brokers") {
      if (!ParseCount(value, brokers)) return Usage("--brokers takes a number from 1 to 1000");
    } else if (flag == "--topic") {
      size_t colon = value.rfind(':');
      int partitions = 0;
      if (colon == std::string::npos || colon == 0 || !ParseCount(value.substr(colon + 1), partitions)) {
        return Usage("--topic takes NAME:PARTITIONS");
      }
      topics.emplace_back(value.substr(0, colon), partitions);
    } else {
      return Usage(("unknown flag " + flag).c_str());
    }
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cluster = trel::kafkasim::MockCluster::Start(brokers);
  if (!cluster.ok()) {
    std::fprintf(stderr, "%s\n", cluster.error().message().c_str());
    return 1;
  }
  for (const auto& [name, partitions] : topics) {
    if (auto st = (*cluster)->CreateTopic(name, partitions); !st.ok()) {
      std::fprintf(stderr, "kafka-sim: topic %s: %s\n", name.c_str(), st.error().message().c_str());
      return 1;
    }
  }
  // Lines go out whole, a buffer at a time: one write per message would let
  // a busy producer outrun the printing.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  auto reader = trel::kafkasim::Reader::Start(
      (*cluster)->bootstrap(),
      [](const trel::kafkasim::Record& r) {
        std::string line = trel::kafkasim::FormatRecord(r);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
      },
      [] { std::fflush(stdout); });
  if (!reader.ok()) {
    std::fprintf(stderr, "%s\n", reader.error().message().c_str());
    return 1;
  }
  std::printf("kafka-sim bootstrap %s\n", (*cluster)->bootstrap().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  int64_t missed = (*reader)->Missed();
  reader->reset();
  std::fflush(stdout);
  if (missed > 0) {
    std::fprintf(stderr, "kafka-sim: %lld messages were dropped by the cluster before they were printed\n",
                 static_cast<long long>(missed));
  }
  return 0;
}
