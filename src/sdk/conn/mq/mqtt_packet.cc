/*
 * Builds outgoing MQTT packets as byte strings and turns received bytes back into packets and
 * fields. Most encoders write the body first and let Frame put the first byte and the length in
 * front, because the length field varies in width; AppendMqttPublishHead computes it beforehand,
 * since the payload is counted but not written here. Incoming bytes pass through
 * MqttPacketReader::Next, and the caller hands its packets to the decoder for their type.
 */
#include "sdk/conn/mq/mqtt_packet.h"

#include "base/format.h"

namespace trel::sdk::conn::mq {
namespace {

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Needs at most 65535 bytes: the cast keeps the low 16 bits, so 65536 bytes would be announced as
// length 0.
void PutString(std::string& out, std::string_view s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out += s;
}

void PutRemainingLength(std::string& out, size_t len) {
  // Seven bits per byte, low group first, the high bit saying that more follow: 321 is 2 * 128 +
  // 65 and becomes 0xc1 0x02. The loop runs at least once because length 0 still takes one byte.
  do {
    auto b = static_cast<uint8_t>(len % 128);
    len /= 128;
    if (len > 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (len > 0);
}

std::string Frame(uint8_t header, const std::string& body) {
  std::string out(1, static_cast<char>(header));
  PutRemainingLength(out, body.size());
  return out + body;
}

uint16_t GetU16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

base::Status CheckString(std::string_view what, std::string_view s) {
  if (s.size() > 0xffff) return base::Errorf("%s of %d bytes is longer than 65535", what, s.size());
  return base::Ok();
}

}  // namespace

std::string EncodeMqttConnect(const MqttConnectFields& f) {
  // A password may only follow a user name; an empty one keeps it on the wire.
  bool with_user = !f.username.empty() || !f.password.empty();
  bool with_password = !f.password.empty();
  uint8_t flags = 0;
  if (f.clean_session) flags |= 0x02;
  if (with_user) flags |= 0x80;
  if (with_password) flags |= 0x40;
  std::string body;
  PutString(body, "MQTT");
  body += '\x04';
  body += static_cast<char>(flags);
  PutU16(body, f.keep_alive_seconds);
  PutString(body, f.client_id);
  if (with_user) PutString(body, f.username);
  if (with_password) PutString(body, f.password);
  return Frame(0x10, body);
}

base::Result<size_t> AppendMqttPublishHead(std::string& out, std::string_view topic, size_t payload_size,
                                           uint8_t qos, uint16_t packet_id) {
  RETURN_IF_ERROR(CheckString("topic", topic));
  // For "data/p1/t1/d1" (13 bytes) at QoS 1 with a payload of 100 this is 2 + 13 + 2 + 100 = 117.
  // Both checks come before the first append, so a failure leaves `out` as it was.
  size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload_size;
  if (remaining > kMqttMaxRemainingLength) {
    return base::Errorf("message of %d bytes is longer than the protocol allows", payload_size);
  }
  size_t start = out.size();
  out += static_cast<char>(0x30 | (qos << 1));
  PutRemainingLength(out, remaining);
  PutString(out, topic);
  if (qos > 0) PutU16(out, packet_id);
  // `out` may already hold other data, so only its growth counts: in the example the head adds 19
  // bytes, which makes 119 with the payload.
  return out.size() - start + payload_size;
}

base::Result<std::string> EncodeMqttSubscribe(uint16_t packet_id, std::string_view filter, uint8_t qos) {
  RETURN_IF_ERROR(CheckString("topic filter", filter));
  std::string body;
  PutU16(body, packet_id);
  PutString(body, filter);
  body += static_cast<char>(qos);
  return Frame(0x82, body);
}

base::Result<std::string> EncodeMqttUnsubscribe(uint16_t packet_id, std::string_view filter) {
  RETURN_IF_ERROR(CheckString("topic filter", filter));
  std::string body;
  PutU16(body, packet_id);
  PutString(body, filter);
  return Frame(0xa2, body);
}

std::string EncodeMqttPubAck(uint16_t packet_id) {
  std::string body;
  PutU16(body, packet_id);
  return Frame(0x40, body);
}

base::Result<std::optional<MqttPacket>> MqttPacketReader::Next() {
  size_t avail = buf_.size() - pos_;
  if (avail < 2) return std::optional<MqttPacket>();
  // Works on the local `at`; pos_ moves only once the packet is whole, so a call that returned
  // nullopt starts again from the same byte after the next Append.
  size_t len = 0, at = pos_ + 1;
  for (int i = 0;; ++i) {
    // Tested before looking for more bytes, so four length bytes that all announce another fail
    // without waiting for a fifth.
    if (i == 4) return base::Error("malformed remaining length");
    if (at >= buf_.size()) return std::optional<MqttPacket>();
    auto b = static_cast<uint8_t>(buf_[at++]);
    len |= static_cast<size_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (len > max_packet_bytes_) {
    return base::Errorf("packet of %d bytes exceeds the limit of %d", len, max_packet_bytes_);
  }
  // `at` never passes the end of buf_, so the subtraction cannot wrap.
  if (buf_.size() - at < len) return std::optional<MqttPacket>();
  MqttPacket p;
  p.header = static_cast<uint8_t>(buf_[pos_]);
  p.body.assign(buf_, at, len);
  pos_ = at + len;
  // Drop what was consumed once it is most of the buffer, so that appends
  // stay cheap and the buffer does not grow with the stream.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return std::optional<MqttPacket>(std::move(p));
}

base::Status CheckMqttConnAck(const MqttPacket& p) {
  if (p.type() != MqttPacketType::kConnAck || p.body.size() != 2) return base::Error("malformed CONNACK");
  switch (static_cast<uint8_t>(p.body[1])) {
    case 0: return base::Ok();
    case 1: return base::Error("connection refused: unacceptable protocol version");
    case 2: return base::Error("connection refused: identifier rejected");
    case 3: return base::Error("connection refused: server unavailable");
    case 4: return base::Error("connection refused: bad user name or password");
    case 5: return base::Error("connection refused: not authorized");
    default: return base::Errorf("connection refused: return code %d", static_cast<int>(p.body[1]));
  }
}

base::Result<MqttAck> DecodeMqttAck(const MqttPacket& p) {
  bool sub = p.type() == MqttPacketType::kSubAck;
  if (p.body.size() < (sub ? 3u : 2u)) {
    return base::Error(sub ? "malformed SUBACK" : p.type() == MqttPacketType::kPubAck ? "malformed PUBACK" : "malformed UNSUBACK");
  }
  MqttAck a;
  a.packet_id = GetU16(p.body, 0);
  if (sub) a.code = static_cast<uint8_t>(p.body[2]);
  return a;
}

base::Result<MqttIncoming> DecodeMqttPublish(const MqttPacket& p) {
  // Taken as a view so that the substr calls below yield views into p.body rather than temporary
  // strings.
  std::string_view body = p.body;
  MqttIncoming in;
  in.qos = (p.header >> 1) & 0x03;
  if (in.qos == 3 || body.size() < 2) return base::Error("malformed PUBLISH");
  size_t tlen = GetU16(body, 0);
  size_t at = 2 + tlen;
  // Covers the topic and the packet id before either is read: a topic of 13 bytes at QoS 1 needs
  // 17. The payload may be empty.
  if (body.size() < at + (in.qos > 0 ? 2 : 0)) return base::Error("malformed PUBLISH");
  in.topic = body.substr(2, tlen);
  if (in.qos > 0) {
    in.packet_id = GetU16(body, at);
    at += 2;
  }
  in.payload = body.substr(at);
  return in;
}

}  // namespace trel::sdk::conn::mq
