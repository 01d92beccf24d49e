// The documents of the driver service's byte fields, the stream metadata and
// the device-to-table index.
#include "sdk/driver/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/driver/device_index.h"

namespace trel::sdk::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(EnvelopeTest, AlwaysCarriesCodeErrorAndResultInThatOrder) {
  struct Case {
    const char* name;
    GrpcResult result;
    std::string want;
  };
  const Case cases[] = {
      {"start succeeded", OkResult(nullptr), R"({"code":200,"error":"","result":null})"},
      {"schema text", OkResult(base::Value("<a & b>")), R"({"code":200,"error":"","result":"\u003ca \u0026 b\u003e"})"},
      {"run failed", FailResult("设备不存在"), R"({"code":400,"error":"设备不存在","result":null})"},
      {"map result sorted", OkResult(base::Value::Map{{"b", 1}, {"a", true}}),
       R"({"code":200,"error":"","result":{"a":true,"b":1}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeEnvelope(c.result), c.want) << c.name;
}

TEST(EnvelopeTest, ResultWithoutJsonFormTravelsAsEmptyMessage) {
  EXPECT_EQ(EncodeEnvelope(OkResult(std::numeric_limits<double>::quiet_NaN())), "");
}

TEST(StartConfigTest, ReadsTheSubsetIgnoringCaseAndUnknownMembers) {
  auto cfg = DecodeStartConfig(
      R"({"ID":"inst1","Debug":true,"groupid":"g2","extra":{"x":1},
          "tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2","name":"x"}]},{"id":"t2"}]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->id, "inst1");
  EXPECT_EQ(cfg->debug, std::optional<bool>(true));
  EXPECT_EQ(cfg->group_id, "g2");
  ASSERT_EQ(cfg->tables.size(), 2u);
  EXPECT_EQ(cfg->tables[0].devices.size(), 2u);
  EXPECT_EQ(cfg->tables[0].devices[1].id, "d2");
  EXPECT_TRUE(cfg->tables[1].devices.empty());

  auto no_debug = DecodeStartConfig(R"({"tables":[]})");
  ASSERT_TRUE(no_debug.ok());
  EXPECT_FALSE(no_debug->debug.has_value());
}

TEST(StartConfigTest, TablesAsTextFailsWithTheDecoderMessage) {
  auto cfg = DecodeStartConfig(R"({"tables":"t1"})");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "json: cannot unmarshal string into Go struct field StartConfig.tables of type []StartTable");
  EXPECT_FALSE(DecodeStartConfig("not json").ok());
}

TEST(ProxyHeadersTest, DecodesNamesToListsAndRejectsASingleString) {
  auto ok = DecodeProxyHeaders(R"({"Content-Type":["application/json"],"X-A":["1","2"]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_THAT(ok->at("X-A"), ElementsAre("1", "2"));
  EXPECT_THAT(ok->at("Content-Type"), ElementsAre("application/json"));

  auto bad = DecodeProxyHeaders(R"({"Content-Type":"application/json"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("json: cannot unmarshal string into Go value of type []string"));
}

TEST(MetadataTest, ValuesAreLowerCaseHexOfUtf8Bytes) {
  EXPECT_EQ(HexEncode("ab"), "6162");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode("驱动"), "e9a9b1e58aa8");
  auto md = StreamMetadata("s1", "", "d1", "采集");
  ASSERT_EQ(md.size(), 4u);
  EXPECT_EQ(md[0], (std::pair<std::string, std::string>{"serviceid", "7331"}));
  EXPECT_EQ(md[1], (std::pair<std::string, std::string>{"projectid", ""}));
  EXPECT_EQ(md[2], (std::pair<std::string, std::string>{"driverid", "6431"}));
  EXPECT_EQ(md[3], (std::pair<std::string, std::string>{"drivername", "e98787e99b86"}));
}

TEST(DeviceIndexTest, DeviceInTwoTablesIsAmbiguousAndTheLastTableWins) {
  DeviceIndex index;
  auto cfg = DecodeStartConfig(
      R"({"tables":[{"id":"T1","devices":[{"id":"D"},{"id":"E"}]},{"id":"T2","devices":[{"id":"D"}]}]})");
  ASSERT_TRUE(cfg.ok());
  index.Rebuild(*cfg);

  EXPECT_EQ(index.TableOf("D").kind, DeviceTables::Kind::kMany);
  EXPECT_EQ(index.LastTable("D"), std::optional<std::string>("T2"));
  EXPECT_EQ(index.Tables("D"), (std::set<std::string>{"T1", "T2"}));

  DeviceTables e = index.TableOf("E");
  EXPECT_EQ(e.kind, DeviceTables::Kind::kOne);
  EXPECT_EQ(e.table, "T1");
  EXPECT_EQ(index.TableOf("unknown").kind, DeviceTables::Kind::kNotFound);

  // A later start request replaces the whole index.
  auto next = DecodeStartConfig(R"({"tables":[{"id":"T3","devices":[{"id":"D"}]}]})");
  ASSERT_TRUE(next.ok());
  index.Rebuild(*next);
  EXPECT_EQ(index.TableOf("D").table, "T3");
  EXPECT_EQ(index.TableOf("E").kind, DeviceTables::Kind::kNotFound);
}

}  // namespace
}  // namespace trel::sdk::driver
