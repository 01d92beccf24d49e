#include "sdk/conn/mq/kafka_partitioner.h"

#include <zlib.h>

namespace trel::sdk::conn::mq {

Balancer ParseBalancer(std::string_view name) {
  if (name == "CRC32Balancer") return Balancer::kCRC32;
  if (name == "ReferenceHash") return Balancer::kReferenceHash;
  if (name == "Murmur2Balancer") return Balancer::kRoundRobin;
  return Balancer::kHash;
}

uint32_t Fnv1a32(std::string_view key) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

uint32_t Crc32Ieee(std::string_view key) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt per call; keys are far shorter, but loop anyway.
  while (!key.empty()) {
    uInt chunk = key.size() > 0x40000000u ? 0x40000000u : static_cast<uInt>(key.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(key.data()), chunk);
    key.remove_prefix(chunk);
  }
  return static_cast<uint32_t>(crc);
}

int32_t HashPartition(std::string_view key, int32_t n) {
  // The remainder keeps the sign of the hash (truncating division); a
  // negative one is negated rather than shifted by n, so -1 % 3 gives 1.
  int32_t r = static_cast<int32_t>(Fnv1a32(key)) % n;
  return r < 0 ? -r : r;
}

int32_t CRC32Partition(std::string_view key, int32_t n) {
  return static_cast<int32_t>(Crc32Ieee(key) % static_cast<uint32_t>(n));
}

int32_t ReferenceHashPartition(std::string_view key, int32_t n) {
  return static_cast<int32_t>((Fnv1a32(key) & 0x7fffffffu) % static_cast<uint32_t>(n));
}

int32_t Partitioner::Partition(std::string_view key, int32_t n) {
  switch (balancer_) {
    case Balancer::kCRC32:
      return CRC32Partition(key, n);
    case Balancer::kReferenceHash:
      return ReferenceHashPartition(key, n);
    case Balancer::kRoundRobin:
      return static_cast<int32_t>(next_.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(n));
    case Balancer::kHash:
      break;
  }
  return HashPartition(key, n);
}

}  // namespace trel::sdk::conn::mq
