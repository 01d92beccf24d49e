/*
 * Encodes and decodes spool records in memory. AppendRecord writes the header with blanks, then
 * the body, and goes back to fill in length and CRC. Reading takes two steps: ParseRecordHeader
 * gives the length and CRC, and the caller checks the CRC before passing the body to
 * DecodeRecordBody.
 */
#include "spool/record.h"

#include "spool/crc32c.h"

namespace trel::spool {
namespace {

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void Set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t Get32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

uint64_t RecordBytes(std::span<const std::string> topic, std::string_view payload) {
  // Topic {"a", "bc"} with a 3-byte payload: 12 + 4 + 3, then 5 and 6 for the segments, 30 in all.
  uint64_t n = kRecordHeaderBytes + 4 + payload.size();
  for (const std::string& s : topic) n += 4 + s.size();
  return n;
}

void AppendRecord(std::string& out, std::span<const std::string> topic, std::string_view payload) {
  // The buffer may already hold other bytes, so the header fields are found relative to this
  // start.
  const size_t at = out.size();
  out += kRecordMagic;
  Put32(out, 0);  // body length and CRC, filled in below
  Put32(out, 0);
  const size_t body = out.size();
  Put32(out, static_cast<uint32_t>(topic.size()));
  for (const std::string& s : topic) {
    Put32(out, static_cast<uint32_t>(s.size()));
    out += s;
  }
  out += payload;
  // Taken only after the last append, since growth may move the string's storage; Set32 overwrites
  // in place and leaves the view valid.
  const std::string_view b(out.data() + body, out.size() - body);
  Set32(out, at + 4, static_cast<uint32_t>(b.size()));
  Set32(out, at + 8, Crc32c(b));
}

std::optional<RecordHeader> ParseRecordHeader(std::string_view bytes) {
  if (bytes.size() < kRecordHeaderBytes || bytes.substr(0, kRecordMagic.size()) != kRecordMagic) return std::nullopt;
  return RecordHeader{.body_bytes = Get32(bytes, 4), .crc = Get32(bytes, 8)};
}

// When this returns false, out may already hold some of the segments.
bool DecodeRecordBody(std::string_view body, Message& out) {
  if (body.size() < 4) return false;
  const uint32_t count = Get32(body, 0);
  size_t at = 4;
  // Each segment takes at least its length field: a count beyond that is a lie.
  if (count > (body.size() - at) / 4) return false;
  out.topic.clear();
  out.topic.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // at never exceeds the body's size, so the subtraction cannot wrap, whereas at + n could on a
    // narrow size_t.
    if (body.size() - at < 4) return false;
    const uint32_t n = Get32(body, at);
    at += 4;
    if (body.size() - at < n) return false;
    out.topic.emplace_back(body.substr(at, n));
    at += n;
  }
  out.payload.assign(body.substr(at));
  return true;
}

}  // namespace trel::spool
