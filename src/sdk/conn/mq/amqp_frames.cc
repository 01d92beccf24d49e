/*
 * Serializes a publication straight into wire bytes. AppendPublication checks the limits before it
 * touches the buffer, which may already hold other publications, then appends the frames in order.
 * Each is opened by BeginFrame, filled by the Put helpers in big-endian order and closed by
 * EndFrame, which needs the offset BeginFrame returned.
 */
#include "sdk/conn/mq/amqp_frames.h"

#include <amqp.h>
#include <amqp_framing.h>

#include <algorithm>

#include "base/format.h"

namespace trel::sdk::conn::mq::amqp {
namespace {

constexpr size_t kFrameHeader = 7;  // type, channel, payload size
constexpr uint8_t kFrameEnd = AMQP_FRAME_END;

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v & 0xffffffff));
}

void PutShortString(std::string& out, std::string_view s) {
  // The length has one byte: 256 would wrap to 0, so callers keep s within 255 bytes.
  out += static_cast<char>(s.size());
  out += s;
}

// Writes a frame head whose payload size is filled in by EndFrame.
size_t BeginFrame(std::string& out, uint8_t type, uint16_t channel) {
  out += static_cast<char>(type);
  Put16(out, channel);
  Put32(out, 0);
  return out.size();
}

void EndFrame(std::string& out, size_t payload_at) {
  // Counts the payload alone, without header or end byte. A payload of 300 bytes is written as 00
  // 00 01 2c into the four bytes before payload_at.
  const auto size = static_cast<uint32_t>(out.size() - payload_at);
  for (int i = 0; i < 4; ++i) out[payload_at - 4 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  out += static_cast<char>(kFrameEnd);
}

}  // namespace

base::Status AppendPublication(std::string& out, const Publication& p, size_t frame_max) {
  if (p.exchange.size() > 255) return base::Errorf("exchange name too long (%d bytes)", p.exchange.size());
  if (p.routing_key.size() > 255) return base::Errorf("routing key too long (%d bytes)", p.routing_key.size());
  if (frame_max != 0 && frame_max <= kFrameHeader + 1) return base::Errorf("frame size %d too small", frame_max);
  // A limit of 4096 leaves 4088 body bytes per frame, after 7 for the header and 1 for the end
  // byte.
  const size_t chunk = frame_max == 0 ? p.body.size() : frame_max - kFrameHeader - 1;

  // basic.publish: reserved, exchange, routing key, mandatory and immediate bits.
  size_t at = BeginFrame(out, AMQP_FRAME_METHOD, p.channel);
  Put32(out, AMQP_BASIC_PUBLISH_METHOD);
  Put16(out, 0);
  PutShortString(out, p.exchange);
  PutShortString(out, p.routing_key);
  // Both bits share this one octet.
  out += '\0';
  EndFrame(out, at);

  // The content header: class, weight, body size, then the properties
  // present (content type, delivery mode) in their flag order.
  constexpr std::string_view kContentType = "text/plain";
  at = BeginFrame(out, AMQP_FRAME_HEADER, p.channel);
  Put16(out, AMQP_BASIC_CLASS);
  Put16(out, 0);
  Put64(out, p.body.size());
  Put16(out, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
  PutShortString(out, kContentType);
  out += '\x01';
  EndFrame(out, at);

  // With chunks of 4088, a body of 10000 bytes goes out as 4088, 4088 and 1824. An empty body gets
  // no frame, so a chunk of 0 never loops.
  for (size_t off = 0; off < p.body.size(); off += chunk) {
    at = BeginFrame(out, AMQP_FRAME_BODY, p.channel);
    out += p.body.substr(off, std::min(chunk, p.body.size() - off));
    EndFrame(out, at);
  }
  return base::Ok();
}

}  // namespace trel::sdk::conn::mq::amqp
