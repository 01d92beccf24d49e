// CRC32C (Castagnoli polynomial 0x1EDC6F41, reflected), the checksum of
// iSCSI, ext4 and Kafka's record batches, as spool records carry it.
//
//   uint32_t crc = Crc32c(payload);
//   uint32_t same = Crc32cExtend(Crc32c(first_half), second_half);
//
// Crc32c uses the SSE4.2 crc32 instruction when the CPU has it (checked once,
// at the first call) and a table otherwise; both give the same values.
// Thread-safe; no allocation.
#pragma once

#include <cstdint>
#include <string_view>

namespace trel::spool {

// The CRC32C of `data`.
uint32_t Crc32c(std::string_view data);
// The CRC32C of the bytes whose CRC32C is `crc`, followed by `data`.
uint32_t Crc32cExtend(uint32_t crc, std::string_view data);

// The two implementations behind Crc32c, for tests and benchmarks.
uint32_t Crc32cSoftware(uint32_t crc, std::string_view data);
// Only when HasHardwareCrc32c() holds.
uint32_t Crc32cHardware(uint32_t crc, std::string_view data);
bool HasHardwareCrc32c();

}  // namespace trel::spool
