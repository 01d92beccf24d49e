/*
 * Exercises the record format without any files. One test encodes messages, then parses the
 * header, compares its CRC with one computed over the body, and decodes that body back to the same
 * topic and payload. The other hands malformed bodies and headers straight to the decoders, which
 * must refuse them.
 */
#include "spool/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spool/crc32c.h"

namespace trel::spool {
namespace {

TEST(RecordTest, RecordsDecodeToWhatWasEncoded) {
  const Message cases[] = {
      {{"data", "project", "table", "device"}, R"({"temp":21.5})"},
      {{}, "no topic"},
      {{"", "x", ""}, ""},
      {{"bin"}, std::string("\xffSP\x01\0\0\0\0 magic inside", 21)},
  };
  for (const Message& m : cases) {
    SCOPED_TRACE(m.payload);
    // Text already in the buffer shows that AppendRecord adds to the end; its 4 bytes are skipped
    // below.
    std::string out = "kept";
    AppendRecord(out, m.topic, m.payload);
    ASSERT_EQ(out.size(), 4 + RecordBytes(m.topic, m.payload));
    const std::string_view rec = std::string_view(out).substr(4);
    auto h = ParseRecordHeader(rec);
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->body_bytes, rec.size() - kRecordHeaderBytes);
    const std::string_view body = rec.substr(kRecordHeaderBytes);
    EXPECT_EQ(h->crc, Crc32c(body));
    Message back;
    ASSERT_TRUE(DecodeRecordBody(body, back));
    EXPECT_EQ(back.topic, m.topic);
    EXPECT_EQ(back.payload, m.payload);
  }
}

// Bodies that pass a CRC but whose lengths lie are refused, never read past.
TEST(RecordTest, BodiesWhoseLengthsDoNotAddUpAreRefused) {
  // Explicit sizes keep the embedded NULs. In the third case the count and the length 5 use 8 of
  // 11 bytes, leaving 3.
  const std::string cases[] = {
      std::string("\x01\x00\x00", 3),                          // no room for the count
      std::string("\xff\xff\xff\xff", 4),                      // more segments than bytes
      std::string("\x01\x00\x00\x00\x05\x00\x00\x00" "abc", 11),  // segment longer than the body
      std::string("\x02\x00\x00\x00\x01\x00\x00\x00" "a", 9),  // second segment missing
  };
  for (const std::string& body : cases) {
    Message m;
    EXPECT_FALSE(DecodeRecordBody(body, m)) << testing::PrintToString(body);
  }
  EXPECT_FALSE(ParseRecordHeader(std::string("\xffSP\x02", 4) + std::string(8, '\0')).has_value());
  EXPECT_FALSE(ParseRecordHeader(std::string(kRecordMagic) + "short").has_value());
}

}  // namespace
}  // namespace trel::spool
