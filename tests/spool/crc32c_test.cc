/*
 * Checks the software CRC-32C and, where the machine supports it, the hardware one, against
 * published values and against each other. Implementations supplies the function pointers both
 * tests loop over, and Bytes builds input from a function of the index. The first test pins
 * absolute results; the second takes the software result as reference while length, alignment and
 * split vary. Each test ends by checking the entry points that take no choice of implementation.
 */
#include "spool/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trel::spool {
namespace {

using Impl = uint32_t (*)(uint32_t, std::string_view);

std::vector<std::pair<const char*, Impl>> Implementations() {
  std::vector<std::pair<const char*, Impl>> out = {{"software", &Crc32cSoftware}};
  // Without hardware support the list holds software alone, and the second test then checks that
  // function only against itself.
  if (HasHardwareCrc32c()) out.emplace_back("sse4.2", &Crc32cHardware);
  return out;
}

std::string Bytes(size_t n, const std::function<char(size_t)>& at) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = at(i);
  return s;
}

// The check value and the iSCSI vectors (RFC 3720, B.4).
TEST(Crc32cTest, BothImplementationsGiveTheKnownValues) {
  // An iSCSI SCSI Read (10) command PDU.
  const std::string scsi(
      "\x01\xc0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x14\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x14\x00\x00\x00\x18"
      "\x28\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00",
      48);
  struct Case {
    const char* name;
    std::string data;
    uint32_t crc;
  };
  const Case cases[] = {
      {"empty", "", 0x00000000},
      {"check", "123456789", 0xE3069283},
      {"32 zeros", std::string(32, '\0'), 0x8A9136AA},
      {"32 ones", std::string(32, '\xff'), 0x62A8AB43},
      {"incrementing", Bytes(32, [](size_t i) { return static_cast<char>(i); }), 0x46DD794E},
      {"decrementing", Bytes(32, [](size_t i) { return static_cast<char>(31 - i); }), 0x113FDB5C},
      {"scsi read", scsi, 0xD9963A56},
  };
  for (const auto& [impl_name, impl] : Implementations()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(impl_name) + " " + c.name);
      EXPECT_EQ(impl(0, c.data), c.crc);
    }
  }
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
}

// The word-at-a-time loops and their byte tails: every length and start
// alignment near a word, and a CRC carried on over a split.
TEST(Crc32cTest, ImplementationsAgreeAtEveryLengthAlignmentAndSplit) {
  // The i >> 3 term keeps the pattern from repeating after 256 bytes: index 0 gives 7, index 256
  // gives 7 ^ 32 = 39.
  const std::string data = Bytes(300, [](size_t i) { return static_cast<char>((i * 131 + 7) ^ (i >> 3)); });
  const std::string_view all(data);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n = 0; n + start <= 80; ++n) {
      const std::string_view s = all.substr(start, n);
      const uint32_t want = Crc32cSoftware(0, s);
      for (const auto& [name, impl] : Implementations()) {
        ASSERT_EQ(impl(0, s), want) << name << " start " << start << " length " << n;
        // Cuts at 0 and n leave one side empty, which must not change the CRC; n / 3 often falls
        // inside a word, as 80 / 3 = 26.
        for (size_t cut : {size_t{0}, n / 3, n}) {
          ASSERT_EQ(impl(impl(0, s.substr(0, cut)), s.substr(cut)), want) << name << " split at " << cut;
        }
      }
    }
  }
  EXPECT_EQ(Crc32cExtend(Crc32c(all.substr(0, 123)), all.substr(123)), Crc32cSoftware(0, all));
}

}  // namespace
}  // namespace trel::spool
