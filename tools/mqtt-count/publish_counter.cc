/*
 * Counts packets by walking the MQTT framing field by field, and builds the client packets for
 * connecting, subscribing and publishing. Feed keeps its place in members, so a call may stop at
 * any byte and the next resumes there; EndPacket closes a packet and goes back to waiting for a
 * header. The builders share Packet, which writes the same length encoding that Feed reads.
 */
#include "mqtt-count/publish_counter.h"

#include <algorithm>

namespace trel::tools::mqtt_count {

void PublishCounter::EndPacket() {
  ++packets_;
  if (first_type_ == 0) first_type_ = type_;
  if (type_ == 3) ++publications_;
  state_ = State::kHeader;
}

bool PublishCounter::Feed(const std::uint8_t* data, std::size_t size) {
  if (broken_) return false;
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  while (p < end) {
    switch (state_) {
      case State::kHeader:
        type_ = *p++ >> 4;
        length_ = 0;
        length_bytes_ = 0;
        state_ = State::kLength;
        break;
      case State::kLength: {
        const std::uint8_t b = *p++;
        // Seven bits per byte, lowest group first: 0xC1 0x02 gives 65 + (2 << 7) = 321.
        length_ |= static_cast<std::uint32_t>(b & 0x7f) << (7 * length_bytes_);
        if (++length_bytes_ > 4) {
          broken_ = true;
          return false;
        }
        if ((b & 0x80) != 0) break;
        left_ = length_;
        // A packet without a body ends here; entering kBody would delay its count until more bytes
        // arrive.
        if (left_ == 0) {
          EndPacket();
        } else {
          state_ = State::kBody;
        }
        break;
      }
      case State::kBody: {
        const auto take = std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(end - p));
        p += take;
        left_ -= take;
        if (left_ == 0) EndPacket();
        break;
      }
    }
  }
  return true;
}

namespace {

void AppendString(std::string& out, const std::string& s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out += s;
}

std::string Packet(std::uint8_t first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  std::size_t n = body.size();
  // Runs at least once, so an empty body still gets its length byte 0.
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
  return out + body;
}

}  // namespace

std::string ConnectPacket(const std::string& client_id) {
  std::string body;
  AppendString(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);     // keep-alive 0: off
  body.push_back(0);
  AppendString(body, client_id);
  return Packet(0x10, body);
}

std::string SubscribePacket(const std::string& filter) {
  std::string body{'\0', '\1'};  // packet id 1
  AppendString(body, filter);
  body.push_back(0);  // QoS 0
  // MQTT fixes the low four bits of a SUBSCRIBE header at 0010, hence 0x82 and not 0x80.
  return Packet(0x82, body);
}

std::string PublishPacket(const std::string& topic, const std::string& payload) {
  std::string body;
  AppendString(body, topic);
  return Packet(0x30, body + payload);
}

}  // namespace trel::tools::mqtt_count
