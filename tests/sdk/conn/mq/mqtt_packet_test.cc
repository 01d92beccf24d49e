#include "sdk/conn/mq/mqtt_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trel::sdk::conn::mq {
namespace {

using std::string_literals::operator""s;

TEST(EncodeMqttConnect, WritesLevelFourWithFlagsForWhatIsGiven) {
  struct Case {
    const char* name;
    MqttConnectFields fields;
    std::string want;
  };
  const Case cases[] = {
      {"anonymous, broker-assigned id",
       {.keep_alive_seconds = 60, .clean_session = true},
       "\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00"s},
      {"user and password",
       {.username = "u", .password = "pw", .keep_alive_seconds = 60},
       "\x10\x13\x00\x04MQTT\x04\xc2\x00\x3c\x00\x00\x00\x01u\x00\x02pw"s},
      {"user only", {.username = "admin", .keep_alive_seconds = 1}, "\x10\x13\x00\x04MQTT\x04\x82\x00\x01\x00\x00\x00\x05" "admin"s},
      // A password may only come with a user name: an empty one is sent.
      {"password only", {.password = "pw", .keep_alive_seconds = 0}, "\x10\x12\x00\x04MQTT\x04\xc2\x00\x00\x00\x00\x00\x00\x00\x02pw"s},
      {"client id, no clean session", {.client_id = "c1", .keep_alive_seconds = 300, .clean_session = false},
       "\x10\x0e\x00\x04MQTT\x04\x00\x01\x2c\x00\x02" "c1"s},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeMqttConnect(c.fields), c.want) << c.name;
}

TEST(AppendMqttPublishHead, EncodesRemainingLengthAtEveryWidth) {
  struct Case {
    size_t payload;
    std::string length_bytes;
  };
  // Topic "t" adds three bytes (length and name) to the remaining length.
  const Case cases[] = {
      {0, "\x03"s},
      {124, "\x7f"s},
      {125, "\x80\x01"s},
      {16380, "\xff\x7f"s},
      {16381, "\x80\x80\x01"s},
      {2097148, "\xff\xff\x7f"s},
      {2097149, "\x80\x80\x80\x01"s},
      {kMqttMaxRemainingLength - 3, "\xff\xff\xff\x7f"s},
  };
  for (const auto& c : cases) {
    std::string head = "keep";
    auto total = AppendMqttPublishHead(head, "t", c.payload);
    ASSERT_TRUE(total.ok()) << c.payload;
    EXPECT_EQ(head, "keep\x30"s + c.length_bytes + "\x00\x01t"s) << c.payload;
    EXPECT_EQ(*total, head.size() - 4 + c.payload) << c.payload;
  }
}

// A QoS 1 head carries the flag and the packet id, counted in the length,
// and reads back as what was sent (DUP set or not).
TEST(AppendMqttPublishHead, QoS1CarriesThePacketIdAndReadsBack) {
  std::string head;
  auto total = AppendMqttPublishHead(head, "t", 4, 1, 0xbeef);
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(head, "\x32\x09\x00\x01t\xbe\xef"s);
  EXPECT_EQ(*total, head.size() + 4);
  for (uint8_t dup : {uint8_t{0}, kMqttPublishDup}) {
    MqttPacketReader reader(1024);
    std::string frame = head + "body";
    frame[0] = static_cast<char>(frame[0] | dup);
    reader.Append(frame.data(), frame.size());
    auto p = reader.Next();
    ASSERT_TRUE(p.ok() && *p);
    auto in = DecodeMqttPublish(**p);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->qos, 1);
    EXPECT_EQ(in->packet_id, 0xbeef);
    EXPECT_EQ(in->topic, "t");
    EXPECT_EQ(in->payload, "body");
  }
  // The largest payload shrinks by the two bytes of the id.
  EXPECT_FALSE(AppendMqttPublishHead(head, "t", kMqttMaxRemainingLength - 4, 1, 1).ok());
  EXPECT_TRUE(AppendMqttPublishHead(head, "t", kMqttMaxRemainingLength - 5, 1, 1).ok());
}

TEST(AppendMqttPublishHead, RefusesWhatTheProtocolCannotCarry) {
  std::string head;
  auto too_long = AppendMqttPublishHead(head, "t", kMqttMaxRemainingLength - 2);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "message of 268435453 bytes is longer than the protocol allows");
  auto long_topic = AppendMqttPublishHead(head, std::string(65536, 'a'), 1);
  ASSERT_FALSE(long_topic.ok());
  EXPECT_EQ(long_topic.error().message(), "topic of 65536 bytes is longer than 65535");
  EXPECT_TRUE(head.empty());
}

TEST(EncodeMqttRequests, SubscribeUnsubscribeAndPubAck) {
  EXPECT_EQ(*EncodeMqttSubscribe(0x0102, "a/+/#", 0), "\x82\x0a\x01\x02\x00\x05" "a/+/#\x00"s);
  EXPECT_EQ(*EncodeMqttUnsubscribe(7, "a/#"), "\xa2\x07\x00\x07\x00\x03" "a/#"s);
  EXPECT_EQ(EncodeMqttPubAck(0xbeef), "\x40\x02\xbe\xef"s);
}

TEST(MqttPacketReader, CutsPacketsWhereverTheBytesAreSplit) {
  const std::string stream = "\xd0\x00"s                                 // PINGRESP
                             "\x90\x03\x00\x01\x00"s                     // SUBACK id 1, QoS 0
                             "\x30\x08\x00\x03" "a/b" "xyz"s             // PUBLISH a/b "xyz"
                             + "\x30\x82\x01\x00\x01t"s + std::string(127, 'p');  // two-byte length
  for (size_t step : {1u, 2u, 3u, 7u, 1000u}) {
    MqttPacketReader reader(1 << 20);
    std::vector<MqttPacket> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      reader.Append(stream.data() + at, std::min(step, stream.size() - at));
      while (true) {
        auto next = reader.Next();
        ASSERT_TRUE(next.ok()) << next.error().message();
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), 4u) << "step " << step;
    EXPECT_EQ(got[0].type(), MqttPacketType::kPingResp);
    EXPECT_EQ(got[1].type(), MqttPacketType::kSubAck);
    auto pub = DecodeMqttPublish(got[2]);
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(pub->topic, "a/b");
    EXPECT_EQ(pub->payload, "xyz");
    EXPECT_EQ(got[3].body.size(), 130u);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(MqttPacketReader, RefusesBadOrOversizedLengthsBeforeTheBody) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"\x30\xff\xff\xff\xff\x01"s, "malformed remaining length"},
      {"\x30\x81\x01"s, "packet of 129 bytes exceeds the limit of 128"},
      {"\x30\x80\x80\x80\x01"s, "packet of 2097152 bytes exceeds the limit of 128"},
  };
  for (const auto& c : cases) {
    MqttPacketReader reader(128);
    reader.Append(c.bytes.data(), c.bytes.size());
    auto next = reader.Next();
    ASSERT_FALSE(next.ok()) << c.error;
    EXPECT_EQ(next.error().message(), c.error);
  }
  // At the limit exactly it is a packet.
  MqttPacketReader reader(128);
  std::string at_limit = "\x30\x80\x01"s + std::string(128, 'x');
  reader.Append(at_limit.data(), at_limit.size());
  auto next = reader.Next();
  ASSERT_TRUE(next.ok() && *next);
}

TEST(CheckMqttConnAck, NamesEveryRefusal) {
  struct Case {
    std::string body;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"\x00\x00"s, nullptr},
      {"\x01\x00"s, nullptr},  // session present
      {"\x00\x01"s, "connection refused: unacceptable protocol version"},
      {"\x00\x02"s, "connection refused: identifier rejected"},
      {"\x00\x03"s, "connection refused: server unavailable"},
      {"\x00\x04"s, "connection refused: bad user name or password"},
      {"\x00\x05"s, "connection refused: not authorized"},
      {"\x00\x09"s, "connection refused: return code 9"},
      {"\x00"s, "malformed CONNACK"},
  };
  for (const auto& c : cases) {
    auto st = CheckMqttConnAck(MqttPacket{0x20, c.body});
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_FALSE(CheckMqttConnAck(MqttPacket{0x90, "\x00\x00"s}).ok());  // not a CONNACK
}

TEST(DecodeMqttPacket, AcknowledgementsAndPublications) {
  auto suback = DecodeMqttAck(MqttPacket{0x90, "\x12\x34\x80"s});
  ASSERT_TRUE(suback.ok());
  EXPECT_EQ(suback->packet_id, 0x1234);
  EXPECT_EQ(suback->code, 0x80);
  auto unsuback = DecodeMqttAck(MqttPacket{0xb0, "\x00\x09"s});
  ASSERT_TRUE(unsuback.ok());
  EXPECT_EQ(unsuback->packet_id, 9);
  EXPECT_EQ(DecodeMqttAck(MqttPacket{0x90, "\x00\x09"s}).error().message(), "malformed SUBACK");
  auto puback = DecodeMqttAck(MqttPacket{0x40, "\xbe\xef"s});
  ASSERT_TRUE(puback.ok());
  EXPECT_EQ(puback->packet_id, 0xbeef);
  EXPECT_EQ(DecodeMqttAck(MqttPacket{0x40, "\x01"s}).error().message(), "malformed PUBACK");

  // The decoded views point into the packet: it must stay.
  const MqttPacket qos1_packet{0x32, "\x00\x01t\x00\x2a" "body"s};
  auto qos1 = DecodeMqttPublish(qos1_packet);
  ASSERT_TRUE(qos1.ok());
  EXPECT_EQ(qos1->qos, 1);
  EXPECT_EQ(qos1->packet_id, 42);
  EXPECT_EQ(qos1->payload, "body");
  const MqttPacket empty_packet{0x30, "\x00\x01t"s};
  auto empty = DecodeMqttPublish(empty_packet);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->payload, "");
  for (const auto& bad : {MqttPacket{0x30, "\x00\x05t"s}, MqttPacket{0x32, "\x00\x01t\x00"s},
                          MqttPacket{0x36, "\x00\x01t\x00\x01"s}, MqttPacket{0x30, "\x00"s}}) {
    auto p = DecodeMqttPublish(bad);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "malformed PUBLISH");
  }
}

}  // namespace
}  // namespace trel::sdk::conn::mq
