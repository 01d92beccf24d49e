// MQTT 3.1.1 packets as bytes: what the client sends (CONNECT, PUBLISH,
// SUBSCRIBE, UNSUBSCRIBE, PINGREQ, PUBACK, DISCONNECT) and a reader that cuts
// the broker's byte stream into packets and decodes the ones a client gets.
//
//   std::string head;
//   ASSIGN_OR_RETURN(size_t total, AppendMqttPublishHead(head, "data/p1/t1/d1", payload.size()));
//   // head + payload is one PUBLISH packet of `total` bytes
//
//   MqttPacketReader reader(64 << 20);
//   reader.Append(bytes, n);
//   while (true) {
//     ASSIGN_OR_RETURN(std::optional<MqttPacket> p, reader.Next());
//     if (!p) break;   // needs more bytes
//     ...
//   }
//
// Pure functions and values; no I/O, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::sdk::conn::mq {

// Control packet types (the high four bits of the first byte).
enum class MqttPacketType : uint8_t {
  kConnect = 1,
  kConnAck = 2,
  kPublish = 3,
  kPubAck = 4,
  kPubRec = 5,
  kPubRel = 6,
  kPubComp = 7,
  kSubscribe = 8,
  kSubAck = 9,
  kUnsubscribe = 10,
  kUnsubAck = 11,
  kPingReq = 12,
  kPingResp = 13,
  kDisconnect = 14,
};

// The largest remaining length the four-byte length field can express.
inline constexpr size_t kMqttMaxRemainingLength = 268'435'455;

inline constexpr std::string_view kMqttPingReq{"\xc0\x00", 2};
inline constexpr std::string_view kMqttDisconnect{"\xe0\x00", 2};

struct MqttConnectFields {
  std::string client_id;  // empty: the broker assigns one (needs clean_session)
  std::string username;   // sent when not empty, or when a password is given
  std::string password;   // sent when not empty
  uint16_t keep_alive_seconds = 0;
  bool clean_session = true;
};

// A CONNECT packet for protocol level 4 ("MQTT", 3.1.1).
std::string EncodeMqttConnect(const MqttConnectFields& fields);

// Appends the fixed header, the topic and (QoS 1) the packet id of a
// PUBLISH without retain; the payload follows it on the wire. Returns the
// size of the whole packet. Fails when the topic is longer than 65535 bytes
// or the packet longer than the protocol allows.
base::Result<size_t> AppendMqttPublishHead(std::string& out, std::string_view topic, size_t payload_size,
                                           uint8_t qos = 0, uint16_t packet_id = 0);
// The DUP flag of a PUBLISH's first byte: set on a message sent again.
inline constexpr uint8_t kMqttPublishDup = 0x08;

// SUBSCRIBE of one filter at `qos`; UNSUBSCRIBE of one filter.
base::Result<std::string> EncodeMqttSubscribe(uint16_t packet_id, std::string_view filter, uint8_t qos);
base::Result<std::string> EncodeMqttUnsubscribe(uint16_t packet_id, std::string_view filter);
// PUBACK of a QoS 1 message received.
std::string EncodeMqttPubAck(uint16_t packet_id);

// One packet from the broker: its first byte and its body (the variable
// header and payload).
struct MqttPacket {
  uint8_t header = 0;
  std::string body;
  MqttPacketType type() const { return static_cast<MqttPacketType>(header >> 4); }
};

// Cuts a byte stream into packets. A packet whose remaining length exceeds
// `max_packet_bytes` is an error as soon as its length field is read, so at
// most one read's worth of it is ever held.
class MqttPacketReader {
 public:
  explicit MqttPacketReader(size_t max_packet_bytes) : max_packet_bytes_(max_packet_bytes) {}

  // Adds bytes read from the connection.
  void Append(const char* data, size_t n) { buf_.append(data, n); }
  // The next whole packet; nullopt while more bytes are needed. Fails with
  // "malformed remaining length" or "packet of N bytes exceeds the limit of M".
  base::Result<std::optional<MqttPacket>> Next();
  // Bytes held that belong to no whole packet yet.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  size_t max_packet_bytes_;
  std::string buf_;
  size_t pos_ = 0;  // start of the first unread byte in buf_
};

// CONNACK: fails with "connection refused: <reason>" for a non-zero return
// code, or on a malformed packet.
base::Status CheckMqttConnAck(const MqttPacket& p);

// SUBACK / UNSUBACK / PUBACK: the packet id they acknowledge; SUBACK also
// its first return code (0x80: refused).
struct MqttAck {
  uint16_t packet_id = 0;
  uint8_t code = 0;
};
base::Result<MqttAck> DecodeMqttAck(const MqttPacket& p);

// An incoming PUBLISH.
struct MqttIncoming {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  uint16_t packet_id = 0;  // QoS 1 and 2 only
};
// The views point into `p`, which must outlive them.
base::Result<MqttIncoming> DecodeMqttPublish(const MqttPacket& p);

}  // namespace trel::sdk::conn::mq
