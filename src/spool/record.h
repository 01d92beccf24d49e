// The bytes of one spool record, as pure functions with no I/O.
//
// A record is a 12-byte header followed by its body:
//
//   magic "\xffSP\x01" | body length (u32) | CRC32C of the body (u32) | body
//
// and the body is the topic's segments and the message bytes, each segment
// length-prefixed:
//
//   segment count (u32) | { segment length (u32) | segment bytes } ... | payload
//
// Integers are little-endian. The payload runs to the end of the body. The
// magic starts with a byte that never occurs in UTF-8 text, so a reader that
// lost its place in damaged bytes finds the next record by looking for it
// and checking the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trel::spool {

inline constexpr std::string_view kRecordMagic{"\xffSP\x01", 4};
inline constexpr size_t kRecordHeaderBytes = 12;

// The length of the record of `topic` and `payload`, header included.
uint64_t RecordBytes(std::span<const std::string> topic, std::string_view payload);

// Appends the record of `topic` and `payload` to `out`. The caller keeps
// RecordBytes within 4 GiB.
void AppendRecord(std::string& out, std::span<const std::string> topic, std::string_view payload);

struct RecordHeader {
  uint32_t body_bytes = 0;
  uint32_t crc = 0;
};

// The header at the start of `bytes` (at least kRecordHeaderBytes long), or
// nothing when the magic is not there.
std::optional<RecordHeader> ParseRecordHeader(std::string_view bytes);

struct Message {
  std::vector<std::string> topic;
  std::string payload;
};

// Decodes a body whose CRC matched; false when its lengths do not add up.
bool DecodeRecordBody(std::string_view body, Message& out);

}  // namespace trel::spool
