/*
 * Checks the bytes AppendPublication writes for one AMQP message: a method frame, a header frame
 * and as many body frames as the size limit calls for. The output is cut up again by Frames, a
 * small reader of the test's own built on Read, so the writer is not checked against itself. A
 * second test covers input that must be refused with the output left untouched.
 */
#include "sdk/conn/mq/amqp_frames.h"

#include <amqp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trel::sdk::conn::mq::amqp {
namespace {

struct Frame {
  uint8_t type;
  uint16_t channel;
  std::string payload;
};

// Reads a big-endian number, so 00 3c gives 60. The cast to uint8_t keeps a byte of 0x80 or more
// from being sign-extended.
uint64_t Read(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Cuts `bytes` into frames, checking each one's size and end octet.
std::vector<Frame> Frames(const std::string& bytes) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at < bytes.size()) {
    // 8 bytes is the smallest frame: type 1, channel 2, size 4 and end octet 1. EXPECT does not
    // leave the function, so the break is what prevents reading past the end.
    EXPECT_GE(bytes.size() - at, 8u);
    if (bytes.size() - at < 8) break;
    const auto size = static_cast<size_t>(Read(bytes, at + 3, 4));
    EXPECT_LE(at + 8 + size, bytes.size());
    if (at + 8 + size > bytes.size()) break;
    out.push_back({static_cast<uint8_t>(bytes[at]), static_cast<uint16_t>(Read(bytes, at + 1, 2)),
                   bytes.substr(at + 7, size)});
    EXPECT_EQ(static_cast<uint8_t>(bytes[at + 7 + size]), AMQP_FRAME_END);
    at += 8 + size;
  }
  return out;
}

// The frames of a publication, as the broker reads them (the real broker's
// tests check that it takes them); the body is cut to the frame size.
TEST(AmqpFramesTest, APublicationIsItsMethodHeaderAndBodyFrames) {
  struct Case {
    size_t body_size;
    size_t frame_max;
    // Each body frame carries at most frame_max - 8 bytes, so 10000 at 4096 splits into 4088, 4088
    // and 1824. A frame_max of 0 sets no limit.
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {0, 4096, {}},
      {10, 4096, {10}},
      {4088, 4096, {4088}},  // exactly one full frame
      {4089, 4096, {4088, 1}},
      {10000, 4096, {4088, 4088, 1824}},
      {10000, 0, {10000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body_size) + " in frames of " + std::to_string(c.frame_max));
    std::string body(c.body_size, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    std::string out = "kept";
    ASSERT_TRUE(AppendPublication(out, {.channel = 3, .exchange = "ex", .routing_key = "data.p.t.d", .body = body},
                                  c.frame_max)
                    .ok());
    ASSERT_EQ(out.substr(0, 4), "kept");
    std::vector<Frame> frames = Frames(out.substr(4));
    ASSERT_EQ(frames.size(), 2 + c.chunks.size());
    for (const Frame& f : frames) EXPECT_EQ(f.channel, 3);

    EXPECT_EQ(frames[0].type, AMQP_FRAME_METHOD);
    // Class 60, method 40, two reserved bytes, both names behind their length octets, then the
    // flags. The literal is split so that the hex escapes don't swallow the e and d that follow.
    EXPECT_EQ(frames[0].payload, std::string("\x00\x3c\x00\x28\x00\x00\x02" "ex\x0a" "data.p.t.d\x00", 21));

    EXPECT_EQ(frames[1].type, AMQP_FRAME_HEADER);
    const std::string& h = frames[1].payload;
    EXPECT_EQ(Read(h, 0, 2), AMQP_BASIC_CLASS);
    EXPECT_EQ(Read(h, 4, 8), c.body_size);
    EXPECT_EQ(Read(h, 12, 2), AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
    EXPECT_EQ(h.substr(14), std::string("\x0atext/plain\x01", 12));

    std::string joined;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(frames[2 + i].type, AMQP_FRAME_BODY);
      EXPECT_EQ(frames[2 + i].payload.size(), c.chunks[i]);
      joined += frames[2 + i].payload;
    }
    EXPECT_EQ(joined, body);
  }
}

TEST(AmqpFramesTest, WhatCannotBeFramedIsRefusedAndNothingAppended) {
  const std::string long_name(256, 'n');
  std::string out;
  EXPECT_FALSE(AppendPublication(out, {.exchange = long_name, .body = "b"}, 4096).ok());
  EXPECT_FALSE(AppendPublication(out, {.routing_key = long_name, .body = "b"}, 4096).ok());
  // A limit of 8 leaves no room for body bytes. Names are limited by their one-octet length, so
  // 255 characters pass below and 256 do not.
  EXPECT_FALSE(AppendPublication(out, {.body = "b"}, 8).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(AppendPublication(out, {.exchange = std::string(255, 'e'), .body = "b"}, 4096).ok());
}

}  // namespace
}  // namespace trel::sdk::conn::mq::amqp
