/*
 * Computes CRC32C by one of two routes, the SSE4.2 instruction or lookup tables built at compile
 * time. Crc32c starts from 0 and goes through Crc32cExtend, which picks the route once and keeps
 * it. Both routes take eight bytes at a time, then finish the remainder byte by byte.
 */
#include "spool/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace trel::spool {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 bit-reversed

// Slicing by 8: table[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    t[0][b] = c;
  }
  // A separate loop, because each step may look up any entry of t[0], which must be complete by
  // then.
  for (uint32_t b = 0; b < 256; ++b) {
    for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// memcpy permits any alignment of p, which a cast to a uint64_t pointer would not.
uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian hosts only, as the instruction path
}

#if defined(__x86_64__)
// The target attribute enables the instruction for this function alone, so the rest of the file
// still runs on CPUs without it.
__attribute__((target("sse4.2"))) uint32_t HardwareRun(uint32_t c, const char* p, size_t n) {
  uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) c64 = _mm_crc32_u64(c64, Load64(p));
  c = static_cast<uint32_t>(c64);
  for (; n > 0; --n, ++p) c = _mm_crc32_u8(c, static_cast<uint8_t>(*p));
  return c;
}
#endif

using Run = uint32_t (*)(uint32_t crc, std::string_view data);

Run Pick() { return HasHardwareCrc32c() ? &Crc32cHardware : &Crc32cSoftware; }

}  // namespace

uint32_t Crc32cSoftware(uint32_t crc, std::string_view data) {
  // Inverting on entry undoes the inversion on return, so a finished CRC can be carried on; a
  // start of 0 gives the all-ones register.
  uint32_t c = ~crc;
  const char* p = data.data();
  size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The register folds into the first four bytes. The first byte has seven after it, hence table
    // 7; the last has none, hence table 0.
    const uint64_t v = Load64(p) ^ c;
    c = kTables[7][v & 0xff] ^ kTables[6][(v >> 8) & 0xff] ^ kTables[5][(v >> 16) & 0xff] ^
        kTables[4][(v >> 24) & 0xff] ^ kTables[3][(v >> 32) & 0xff] ^ kTables[2][(v >> 40) & 0xff] ^
        kTables[1][(v >> 48) & 0xff] ^ kTables[0][v >> 56];
  }
  for (; n > 0; --n, ++p) c = (c >> 8) ^ kTables[0][(c ^ static_cast<uint8_t>(*p)) & 0xff];
  return ~c;
}

uint32_t Crc32cHardware(uint32_t crc, std::string_view data) {
#if defined(__x86_64__)
  return ~HardwareRun(~crc, data.data(), data.size());
#else
  return Crc32cSoftware(crc, data);
#endif
}

bool HasHardwareCrc32c() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
#else
  return false;
#endif
}

uint32_t Crc32cExtend(uint32_t crc, std::string_view data) {
  // A function-local static, so the choice is made once even when threads race on the first call.
  static const Run run = Pick();
  return run(crc, data);
}

uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data); }

}  // namespace trel::spool
