/*
 * Checks how driver configuration written as JSON becomes DriverInstance, Model and Command
 * records, and how a Command is written back. One document with mixed key spellings is decoded and
 * followed down through its tables and devices, then documents with a wrongly typed value are
 * decoded for their error texts. The last test takes Command through decoding, marshalling and %+v
 * printing to show where a missing list stays distinct from an empty one.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "json/json.h"

namespace trel::internal::model {
namespace {

TEST(DriverInstanceTest, DecodesKeysIgnoringCaseAndSkipsUnknownOnes) {
  const char* doc = R"({
    "ID": "inst1", "name": "http in", "DriverType": "http", "debug": true, "groupId": "g1",
    "TABLES": [{
      "Id": "t1", "PROJECT": "p1",
      "device": {
        "tags": [{"id": "temperature", "name": "温度", "fixed": 1}],
        "commands": [{"name": "on", "showName": "开", "ops": [{"param": "p", "value": "1"}], "params": {"n": 2}}],
        "settings": {"path": "/device/data", "ISPREFIX": true, "stripPrefix": false, "Method": ["GET", "post"],
                     "parseHandler": "function handler(){}", "commandhandler": "function handler(){}"}
      },
      "devices": [{"id": "d1", "project": "px", "modelId": "mx",
                   "device": {"settings": {"customid": "meter-1"}, "tags": null}}]
    }]
  })";
  auto inst = json::Unmarshal<DriverInstance>(doc);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  EXPECT_EQ(inst->id, "inst1");
  EXPECT_EQ(inst->driver_type, "http");
  // The "TABLES" key fills models, and an entry's "device" object fills its config, so the
  // expectations below follow the field names and not the JSON ones.
  ASSERT_EQ(inst->models.size(), 1u);
  const Model& t = inst->models[0];
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.project_id, "p1");
  ASSERT_EQ(t.config.tags.size(), 1u);
  EXPECT_EQ(t.config.tags[0].id, "temperature");
  EXPECT_EQ(t.config.tags[0].fixed, 1);
  const Settings& s = t.config.settings;
  EXPECT_EQ(s.path, "/device/data");
  EXPECT_TRUE(s.is_prefix);
  // Only the keys ignore case; list values keep theirs, so "post" stays lower case.
  EXPECT_EQ(s.method, (std::vector<std::string>{"GET", "post"}));
  EXPECT_EQ(s.parse_script, "function handler(){}");
  EXPECT_EQ(s.command_script, "function handler(){}");
  ASSERT_EQ(t.config.commands.size(), 1u);
  EXPECT_EQ(t.config.commands[0].ops, (std::vector<Op>{{"p", "1"}}));
  ASSERT_EQ(t.devices.size(), 1u);
  EXPECT_EQ(t.devices[0].config.settings.custom_id, "meter-1");
  EXPECT_EQ(t.devices[0].model_id, "mx");
  // A null list decodes to an empty one and is no error.
  EXPECT_TRUE(t.devices[0].config.tags.empty());
}

TEST(DriverInstanceTest, WrongJsonTypeFailsTheWholeDecode) {
  // An expected text names the struct that directly holds the field, then the key path from the
  // root without list positions: a bad isPrefix in the first table reads
  // Settings.tables.device.settings.isPrefix. Texts that end in "of type " leave the type name
  // unchecked.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tables": {}})", "json: cannot unmarshal object into Go struct field DriverInstance.tables of type "},
      {R"({"tables": [{"device": {"settings": {"isPrefix": "true"}}}]})",
       "json: cannot unmarshal string into Go struct field Settings.tables.device.settings.isPrefix of type bool"},
      {R"({"tables": [{"device": {"settings": {"method": "GET"}}}]})",
       "json: cannot unmarshal string into Go struct field Settings.tables.device.settings.method of type "},
      {R"({"tables": [{"devices": [{"id": 7}]}]})",
       "json: cannot unmarshal number into Go struct field Device.tables.devices.id of type string"},
  };
  for (const auto& [doc, prefix] : cases) {
    auto inst = json::Unmarshal<DriverInstance>(doc);
    ASSERT_FALSE(inst.ok()) << doc;
    // A backward search from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(inst.error().message().rfind(prefix, 0), 0u) << inst.error().message();
  }
}

TEST(CommandTest, TellsMissingListsFromEmptyOnes) {
  auto absent = json::Unmarshal<Command>(R"({"name": "on"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->ops.has_value());
  EXPECT_FALSE(absent->params.has_value());
  // Absent lists marshal as null and present empty ones as [], while %+v below prints the absent
  // ones as [] and map[].
  EXPECT_EQ(json::Marshal(*absent).value(), R"({"name":"on","showName":"","ops":null,"params":null})");
  // Printed like the platform's other services print such a record.
  EXPECT_EQ(base::Sprintf("%+v", *absent), "{Name:on ShowName: Ops:[] Params:map[]}");

  auto empty = json::Unmarshal<Command>(R"({"name": "on", "ops": [], "params": {}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::Marshal(*empty).value(), R"({"name":"on","showName":"","ops":[],"params":{}})");

  auto full = json::Unmarshal<Command>(R"({"name": "on", "ops": [{"param": "a", "value": "1"}], "params": {"k": 1}})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(base::Sprintf("%+v", *full), "{Name:on ShowName: Ops:[{Param:a Value:1}] Params:map[k:1]}");
}

}  // namespace
}  // namespace trel::internal::model
