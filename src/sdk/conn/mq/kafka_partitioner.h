// How the Kafka queue picks the partition of a message from its key.
//
// The "balancer" setting names one of four partitioners, matched with exact
// letter case; any other text (empty, another case) means "Hash":
//
//   "Hash"             FNV-1a of the key as a signed 32-bit number, the
//                      remainder by the partition count made non-negative
//   "CRC32Balancer"    CRC-32 (IEEE) of the key, unsigned, modulo the count
//   "ReferenceHash"    FNV-1a with the top bit cleared, modulo the count
//   "Murmur2Balancer"  round robin over the partitions (no hashing)
//
//   Partitioner p(ParseBalancer(config.balancer));
//   int32_t partition = p.Partition(key, partition_count);
//
// The hash partitioners are pure functions of key and count, so every
// publisher of the platform agrees on where a device's messages land.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace trel::sdk::conn::mq {

enum class Balancer { kHash, kCRC32, kReferenceHash, kRoundRobin };

Balancer ParseBalancer(std::string_view name);

uint32_t Fnv1a32(std::string_view key);
uint32_t Crc32Ieee(std::string_view key);

// Each returns a partition in [0, n); n must be positive.
int32_t HashPartition(std::string_view key, int32_t n);
int32_t CRC32Partition(std::string_view key, int32_t n);
int32_t ReferenceHashPartition(std::string_view key, int32_t n);

// The partitioner of one topic. Thread-safe: the round robin position is an
// atomic counter shared by all publishing threads.
class Partitioner {
 public:
  explicit Partitioner(Balancer balancer) : balancer_(balancer) {}
  int32_t Partition(std::string_view key, int32_t n);

 private:
  const Balancer balancer_;
  std::atomic<uint32_t> next_{0};
};

}  // namespace trel::sdk::conn::mq
