// The partitioners against partitions worked out by hand (Python's zlib.crc32
// and a three-line FNV-1a loop), for keys whose hash is negative as a signed
// 32-bit number and one whose hash is positive.
#include "sdk/conn/mq/kafka_partitioner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trel::sdk::conn::mq {
namespace {

TEST(KafkaPartitioner, HashesMatchTheReferenceValues) {
  struct Case {
    std::string key;
    uint32_t fnv1a;
    uint32_t crc32;
  };
  const Case cases[] = {
      {"", 0x811c9dc5u, 0x00000000u},
      {"x", 0xfd0c5087u, 0x8cdc1683u},
      {"t1", 0x0844ecd6u, 0x5b54ae37u},
      {"p1/t1/d1", 0xa644100eu, 0x16072173u},
      {"demo/sensors/dev-a", 0xb05b23b0u, 0x75110a52u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fnv1a32(c.key), c.fnv1a) << c.key;
    EXPECT_EQ(Crc32Ieee(c.key), c.crc32) << c.key;
  }
}

// Per key and partition count n: Hash = |int32(fnv) rem n|,
// ReferenceHash = (fnv & 0x7fffffff) mod n, CRC32 = crc mod n.
// p1/t1/d1: int32(fnv) = -1505488882, fnv & 0x7fffffff = 641994766, crc = 369566067.
TEST(KafkaPartitioner, EachBalancerPicksTheTabledPartition) {
  struct Case {
    std::string key;
    int32_t n;
    int32_t hash, reference, crc;
  };
  const Case cases[] = {
      {"p1/t1/d1", 3, 1, 1, 0},  {"p1/t1/d1", 7, 2, 0, 3},  {"p1/t1/d1", 10, 2, 6, 7},
      {"x", 3, 1, 1, 0},         {"x", 7, 0, 2, 1},         {"x", 10, 1, 7, 3},
      {"t1", 3, 1, 1, 2},        {"t1", 7, 0, 0, 2},        {"t1", 10, 6, 6, 9},
      {"demo/sensors/dev-a", 3, 0, 2, 1}, {"demo/sensors/dev-a", 7, 2, 0, 0},
      {"demo/sensors/dev-a", 10, 8, 0, 6},
      {"", 7, 2, 0, 0},          {"p1/t1/d1", 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " n=" + std::to_string(c.n));
    EXPECT_EQ(HashPartition(c.key, c.n), c.hash);
    EXPECT_EQ(ReferenceHashPartition(c.key, c.n), c.reference);
    EXPECT_EQ(CRC32Partition(c.key, c.n), c.crc);
    Partitioner hash(ParseBalancer("Hash")), reference(ParseBalancer("ReferenceHash")),
        crc(ParseBalancer("CRC32Balancer"));
    EXPECT_EQ(hash.Partition(c.key, c.n), c.hash);
    EXPECT_EQ(reference.Partition(c.key, c.n), c.reference);
    EXPECT_EQ(crc.Partition(c.key, c.n), c.crc);
  }
}

TEST(KafkaPartitioner, OnlyTheExactNamesChooseABalancerOtherTextIsHash) {
  EXPECT_EQ(ParseBalancer("Hash"), Balancer::kHash);
  EXPECT_EQ(ParseBalancer("CRC32Balancer"), Balancer::kCRC32);
  EXPECT_EQ(ParseBalancer("ReferenceHash"), Balancer::kReferenceHash);
  EXPECT_EQ(ParseBalancer("Murmur2Balancer"), Balancer::kRoundRobin);
  for (const char* other : {"", "hash", "crc32balancer", "REFERENCEHASH", "murmur2balancer", "Random"}) {
    EXPECT_EQ(ParseBalancer(other), Balancer::kHash) << other;
  }
}

TEST(KafkaPartitioner, Murmur2BalancerGoesRoundRobinWhateverTheKey) {
  Partitioner p(Balancer::kRoundRobin);
  std::vector<int32_t> got;
  for (const char* key : {"a", "a", "a", "b", "b", "a", "c"}) got.push_back(p.Partition(key, 3));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0}));
}

}  // namespace
}  // namespace trel::sdk::conn::mq
