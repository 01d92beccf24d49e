// PublishCounter: counts the PUBLISH packets in an MQTT 3.1.1 byte stream
// from the broker, fed in pieces of any size (a packet, even its length
// field, may be split between reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trel::tools::mqtt_count {

class PublishCounter {
 public:
  // Takes the next bytes of the stream. Returns false once the stream is
  // malformed (a remaining length of more than four bytes); the counts stay
  // as they were at the fault.
  bool Feed(const std::uint8_t* data, std::size_t size);

  std::uint64_t publications() const { return publications_; }
  // Packets of every type, PUBLISH included.
  std::uint64_t packets() const { return packets_; }
  // The type of the first packet seen (CONNACK is expected); 0 before any.
  int first_type() const { return first_type_; }

 private:
  enum class State { kHeader, kLength, kBody };
  State state_ = State::kHeader;
  int type_ = 0;
  int first_type_ = 0;
  std::uint32_t length_ = 0;
  int length_bytes_ = 0;
  std::uint64_t left_ = 0;  // body bytes still to skip
  std::uint64_t publications_ = 0;
  std::uint64_t packets_ = 0;
  bool broken_ = false;

  void EndPacket();
};

// The CONNECT packet of a clean session without keep-alive, the SUBSCRIBE
// packet (packet id 1) for one topic filter at QoS 0, and a QoS 0 PUBLISH.
std::string ConnectPacket(const std::string& client_id);
std::string SubscribePacket(const std::string& filter);
std::string PublishPacket(const std::string& topic, const std::string& payload);

}  // namespace trel::tools::mqtt_count
