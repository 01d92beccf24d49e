// Checksums offered to scripts as the global `crc`:
//
//   crc.checksumModbus(buf)          CRC-16/MODBUS (reflected 0xA001, init 0xFFFF)
//   crc.checksum16(buf, 0xA001)      reflected 16-bit CRC, init 0xFFFF, no final XOR
//   crc.checksum32(buf, 0xEDB88320)  reflected 32-bit CRC, init and final XOR all ones
//   crc.checksum64(buf, -0x2800000000000000)  reflected 64-bit, as CRC-64/XZ
//
// Polynomials are given in reflected (least significant bit first) form. A
// script number holds 53 significant bits, so a 64-bit polynomial with its
// top bit set is passed as the negative number of the same bit pattern.
//
// Each runtime has its own Crc16, Crc32 and Crc64 with a lookup table per
// polynomial, built at most once; the caches are safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "scriptlib/engine/runtime.h"

namespace trel::scriptlib {

// The standard lookup table of the reflected polynomial 0xA001.
extern const std::array<uint16_t, 256> kCrcModbusTab;

uint16_t CrcModbus(std::string_view data);

// Lookup tables by polynomial: built on first use, at most once each.
template <class T>
class CrcTables {
 public:
  using Table = std::array<T, 256>;
  std::shared_ptr<const Table> ComputeIfAbsent(T poly);
  size_t size() const {
    std::shared_lock lock(map_mu_);
    return tabs_.size();
  }

 private:
  mutable std::shared_mutex map_mu_;  // guards tabs_
  std::mutex lock_;                   // serialises the building of tables
  std::unordered_map<T, std::shared_ptr<const Table>> tabs_;
};

class Crc16 {
 public:
  uint16_t Checksum(std::string_view data, uint16_t poly);
  // Tables are returned by value: 512 bytes.
  CrcTables<uint16_t>::Table Table(uint16_t poly) { return *tabs_.ComputeIfAbsent(poly); }
  size_t tables() const { return tabs_.size(); }

 private:
  CrcTables<uint16_t> tabs_;
};

class Crc32 {
 public:
  uint32_t Checksum(std::string_view data, uint32_t poly);
  size_t tables() const { return tabs_.size(); }

 private:
  CrcTables<uint32_t> tabs_;
};

class Crc64 {
 public:
  uint64_t Checksum(std::string_view data, uint64_t poly);
  size_t tables() const { return tabs_.size(); }

 private:
  CrcTables<uint64_t> tabs_;
};

// Defines the global `crc` of `rt` with checksum16, checksum32, checksum64
// and checksumModbus. Bad arguments interrupt the calling script.
base::Status AttachCrc(engine::Runtime& rt);

}  // namespace trel::scriptlib
