// What Start does with a table before routing it: validation, the merge of
// table data into devices, the device registry; and the schema text with
// its default scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/ingest/device_mgr.h"
#include "internal/runtime/script_vm.h"
#include "internal/runtime/vm_pool.h"
#include "internal/service/model_config.h"
#include "internal/service/schema.h"
#include "internal/tablestore/model_context.h"
#include "logger/capture.h"
#include "scriptlib/vm.h"
#include "support/fake_app.h"

namespace trel::internal::service {
namespace {

using ingest::DeviceMgr;
using ingest::NewDeviceMgr;
using runtime::CommandScriptVM;
using runtime::CompileScript;
using runtime::kCommandScriptKind;
using runtime::kCommandScriptName;
using runtime::kParseScriptKind;
using runtime::NewVmPool;
using tablestore::NewModelContext;

sdk::convert::Tag MakeTag(std::string id, std::string name = "") {
  sdk::convert::Tag t;
  t.id = std::move(id);
  t.name = std::move(name);
  return t;
}

// Each tag becomes "id" or "id:name", so one vector comparison checks order, duplicates and origin
// at once: a tag t2 named "table" reads "t2:table", a nameless t3 just "t3".
std::vector<std::string> TagIds(const std::vector<sdk::convert::Tag>& tags) {
  std::vector<std::string> ids;
  for (const auto& t : tags) ids.push_back(t.id + (t.name.empty() ? "" : ":" + t.name));
  return ids;
}

// The project and model ids are set to values no test table uses. A merged device that shows the
// table's ids has therefore had them overwritten by mergeConfig, not merely left alone.
model::Device MakeDevice(std::string id, std::string custom_id = "", std::vector<sdk::convert::Tag> tags = {}) {
  model::Device d;
  d.id = std::move(id);
  d.project_id = "other-project";
  d.model_id = "other-table";
  d.config.settings.custom_id = std::move(custom_id);
  d.config.tags = std::move(tags);
  return d;
}

// The order of the checks is path, parse script, command script, and the first blank one gives the
// message. The first row leaves out all three and still gets just the path error; the third lacks
// both scripts and gets the parse script's. A script of "x" passes, so whether a script defines a
// handler is not decided at this step.
TEST(CheckModelConfigTest, FirstMissingSettingDecides) {
  struct Case {
    const char* path;
    const char* parse;
    const char* command;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {" \t", "", "", "未填写请求路径"},
      {"\xE3\x80\x80", "x", "x", "未填写请求路径"},  // an ideographic space is blank too
      {"/a", " \n", "", "未填写数据处理脚本"},
      {"/a", "function handler(){}", "  ", "未填写指令处理脚本"},
      {"/a", "function handler(){}", "function handler(){}", nullptr},
      {"device/data", "x", "x", nullptr},  // the router, not validation, deals with it
  };
  for (const Case& c : cases) {
    model::Config cfg;
    cfg.settings.path = c.path;
    cfg.settings.parse_script = c.parse;
    cfg.settings.command_script = c.command;
    base::Status st = checkModelConfig("t1", cfg);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.path;
    } else {
      // ASSERT rather than EXPECT, since the next line reads error(), which needs a failed status.
      ASSERT_FALSE(st.ok()) << c.path;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// The table's tags are appended one by one to a device's own, and a table tag is skipped when its
// id is already in the list. A device without tags takes another path and gets the table's list
// whole.
TEST(MergeConfigTest, DeviceTagsComeFirstAndTableTagsFillIn) {
  model::Model table;
  table.id = "t1";
  table.project_id = "p1";
  // The second t3 tells the two paths apart: it is dropped where tags are merged one by one and
  // kept where the list is taken over whole.
  table.config.tags = {MakeTag("t2", "table"), MakeTag("t3"), MakeTag("t3", "again")};
  table.config.commands = {model::Command{"tableCmd"}};
  table.devices = {
      MakeDevice("d1", "c1", {MakeTag("t1"), MakeTag("t2", "device")}),
      MakeDevice("d2"),                                         // no tags: the table's list as it is
      MakeDevice("d3", "", {MakeTag("t1"), MakeTag("t1", "dup")}),  // own duplicates stay
  };
  // Device and table each have a command under a different name, so a merge of the two lists would
  // show up as a second entry.
  table.devices[0].config.commands = {model::Command{"deviceCmd"}};

  model::Model merged = mergeConfig(table);
  EXPECT_EQ(merged.id, "t1");
  // The merge goes one way, from table to devices; the table's own config comes out equal to what
  // went in.
  EXPECT_EQ(merged.config, table.config);
  ASSERT_EQ(merged.devices.size(), 3u);
  // Traced for d1: t1 and t2:device are its own, t2:table is skipped because t2 is taken, t3 is
  // added, and t3:again is skipped because t3 is now taken.
  EXPECT_EQ(TagIds(merged.devices[0].config.tags), (std::vector<std::string>{"t1", "t2:device", "t3"}));
  EXPECT_EQ(TagIds(merged.devices[1].config.tags), (std::vector<std::string>{"t2:table", "t3", "t3:again"}));
  // Just the table's tags are checked for taken ids, so d3 keeps both of its t1 entries and then
  // gains t2:table and the first t3.
  EXPECT_EQ(TagIds(merged.devices[2].config.tags), (std::vector<std::string>{"t1", "t1:dup", "t2:table", "t3"}));
  for (const auto& d : merged.devices) {
    EXPECT_EQ(d.project_id, "p1");
    EXPECT_EQ(d.model_id, "t1");
  }
  // Only the device's own commands; table commands are not added.
  ASSERT_EQ(merged.devices[0].config.commands.size(), 1u);
  EXPECT_EQ(merged.devices[0].config.commands[0].name, "deviceCmd");
  EXPECT_TRUE(merged.devices[1].config.commands.empty());
}

// Blankness is judged with whitespace ignored, but a value that is not blank is kept as written: "
// \t" becomes "d2", while " x " keeps its spaces. Code that looks devices up by custom id has to
// use the same untrimmed text.
TEST(MergeConfigTest, BlankCustomIdFallsBackToTheDeviceId) {
  model::Model table;
  table.id = "t1";
  table.devices = {MakeDevice("d1"), MakeDevice("d2", " \t"), MakeDevice("d3", " x "), MakeDevice("d4", "m4")};
  model::Model merged = mergeConfig(table);
  std::vector<std::string> custom;
  for (const auto& d : merged.devices) custom.push_back(d.config.settings.custom_id);
  EXPECT_EQ(custom, (std::vector<std::string>{"d1", "d2", " x ", "m4"}));
}

TEST(MergeConfigTest, TableWithoutDevicesIsReturnedUnchanged) {
  model::Model table;
  table.id = "t1";
  table.config.settings.path = "/a";
  table.config.tags = {MakeTag("t1")};
  EXPECT_EQ(mergeConfig(table), table);
}

// After the merge the custom ids are a:x, x:x, c:b, d:b and e:e. Device x collides through the
// fallback to its own id, d through an explicit value. List order decides, so a and c win, and
// five devices leave three entries.
TEST(DeviceMgrTest, FirstDeviceKeepsACustomIdAndCollisionsAreLoggedOnce) {
  model::Model table;
  table.id = "t1";
  table.devices = {MakeDevice("a", "x"), MakeDevice("x"), MakeDevice("c", "b"), MakeDevice("d", "b"),
                   MakeDevice("e", "  ")};
  auto merged = std::make_shared<const model::Model>(mergeConfig(table));

  // The capture has to exist before the manager is built, or a collision logged during
  // construction would be missed.
  logger::LogCapture logs;
  // This shared_ptr points at the device list but shares ownership of the whole merged model, so
  // the list stays valid as long as the pointer is held, without a copy of the vector.
  DeviceMgr mgr = NewDeviceMgr(std::shared_ptr<const std::vector<model::Device>>(merged, &merged->devices),
                               logger::NewProjectContext(logger::NewGroupContext(base::Context(), "g1"), "p1"));

  // A null here must end the test, because the next line dereferences the result.
  ASSERT_NE(mgr.GetDevice("x"), nullptr);
  EXPECT_EQ(mgr.GetDevice("x")->id, "a");
  EXPECT_EQ(mgr.GetDevice("b")->id, "c");
  EXPECT_EQ(mgr.GetDevice("e")->id, "e");
  EXPECT_EQ(mgr.GetCustomId("a"), "x");
  EXPECT_EQ(mgr.GetCustomId("e"), "e");
  // The losers are in neither direction.
  EXPECT_FALSE(mgr.GetCustomId("x").has_value());
  EXPECT_FALSE(mgr.GetCustomId("d").has_value());
  // A device's own id finds it only where it is also its custom id.
  EXPECT_EQ(mgr.GetDevice("a"), nullptr);
  EXPECT_EQ(mgr.size(), 3u);

  // Both collisions go into one message, as a map from custom id to the ids of the devices that
  // lost. The keys are in sorted order, b before x, although the collision on x comes first in the
  // list.
  ASSERT_EQ(logs.Messages(), (std::vector<std::string>{"存在多个资产标识对应自定义标识, map[b:[d] x:[x]]"}));
  // The line must carry the project and group that were put into the context above, so an operator
  // can tell whose table has the collision.
  const std::string line = logs.Lines()[0];
  EXPECT_NE(line.find(R"("level":"ERROR")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("module":"启动驱动")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("projectId":"p1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("group":"g1")"), std::string::npos) << line;
}

// The fallback gives a the custom id "a" and b has "m", so nothing collides and the log must stay
// empty.
TEST(DeviceMgrTest, NoCollisionNoLog) {
  model::Model table;
  table.devices = {MakeDevice("a"), MakeDevice("b", "m")};
  auto merged = std::make_shared<const model::Model>(mergeConfig(table));
  logger::LogCapture logs;
  DeviceMgr mgr = NewDeviceMgr(std::shared_ptr<const std::vector<model::Device>>(merged, &merged->devices));
  EXPECT_EQ(mgr.size(), 2u);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(SchemaTest, IsTabIndentedHtmlSafeJsonInParentheses) {
  const std::string& text = Schema();
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.front(), '(');
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
  // The doubled backslashes make this a search for the literal six-character escape, twice in a
  // row, not for the character it stands for.
  EXPECT_NE(text.find("\\u0026\\u0026"), std::string::npos);  // the parse script's "&&"
  EXPECT_NE(text.find("\n\t\"title\": \"Trelmovan-Ingest\",\n\t\"key\": \"trelmovan-ingestor\""), std::string::npos);
  // Comparing addresses, not contents, shows that a second call returns the same string object.
  EXPECT_EQ(&Schema(), &text);  // built once

  // The parentheses are not JSON and are cut off before parsing. ordered_json keeps the keys in
  // document order; plain nlohmann::json would sort them, and the key list below could not check
  // the order.
  auto doc = nlohmann::ordered_json::parse(text.substr(1, text.size() - 2));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "key", "driver", "model", "device"}));
  const auto& settings = doc["model"]["properties"]["settings"];
  EXPECT_EQ(settings["title"], "模型配置");
  EXPECT_EQ(settings["required"], nlohmann::ordered_json::array({"path", "parseHandler", "commandHandler"}));
  EXPECT_EQ(settings["properties"]["path"]["description"], "路径必须以 '/' 开头, 例如: /device/realtime");
  EXPECT_EQ(settings["properties"]["method"]["enum1"], nlohmann::ordered_json::array({"GET", "POST", "PUT"}));
  // Parsing turns the escapes back into plain characters, so the scripts compare equal to their
  // unescaped source.
  EXPECT_EQ(settings["properties"]["parseHandler"]["defaultScript"], DefaultParseScript());
  EXPECT_EQ(settings["properties"]["commandHandler"]["defaultScript"], DefaultCommandScript());
  EXPECT_EQ(settings["properties"]["network"]["properties"]["timeout"]["type"], "number");
  EXPECT_EQ(doc["model"]["properties"]["tags"]["items"]["required"], nlohmann::ordered_json::array({"id", "name"}));
  // The two command lists differ on purpose of the format: under "model" the "required" key is
  // absent, under "device" it is present and empty. Building both from one shared piece would
  // break one of these checks.
  EXPECT_FALSE(doc["model"]["properties"]["commands"]["items"].contains("required"));
  EXPECT_EQ(doc["device"]["properties"]["commands"]["items"]["required"], nlohmann::ordered_json::array());
  EXPECT_EQ(doc["device"]["properties"]["settings"]["properties"]["customID"]["title"], "设备标识");
  EXPECT_EQ(doc["driver"], nlohmann::ordered_json({{"properties", nlohmann::ordered_json::object()}}));
}

class DefaultScriptsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the script library is initialised before a script
  // is compiled here.
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }
  testsupport::FakeApp app_;
};

TEST_F(DefaultScriptsTest, ParseScriptTurnsTheExampleBodyIntoOneResult) {
  auto pool = NewVmPool({.kind = kParseScriptKind, .table = "t1"}, DefaultParseScript());
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  auto vm = (*pool)->Borrow();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  auto store = NewModelContext(app_, base::Context());
  base::Value request = base::Value::Map{
      {"url", "/trelmovan-ingestor/device/data?deviceId=dev1"},
      {"method", "POST"},
      {"query", base::Value::Map{{"deviceId", base::Value::List{"dev1"}}}},
      {"rawQuery", "deviceId=dev1"},
      {"body", R"({"time": 1700000000000, "payload": {"temperature": 21.5}})"},
  };
  // The store's script object is created in the runtime of the VM that is about to be called, as
  // the handler's first argument; the request is the second.
  auto answer = (*vm)->Call({store->ToObject((*vm)->runtime()), request});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  base::Value host = answer->ToHost();
  // m and the references taken from it below point into host, so host has to outlive them.
  const base::Value::Map& m = *host.map();
  EXPECT_EQ(m.at("statusCode"), base::Value(200));
  EXPECT_EQ(m.at("message"), base::Value("ok"));
  const base::Value::Map& headers = *m.at("headers").map();
  // A header value may be a single string or a list of strings, and the default script uses both
  // forms.
  EXPECT_TRUE(headers.at("Content-Type").string());
  EXPECT_TRUE(headers.at("X-Trelmovan-Device").list());
  const base::Value::List& result = *m.at("result").list();
  ASSERT_EQ(result.size(), 1u);
  const base::Value::Map& r = *result[0].map();
  EXPECT_EQ(r.at("id"), base::Value("dev1"));
  // The expected value is spelled as int64_t because 1700000000000 does not fit in 32 bits; the
  // time must come through without being scaled or rounded.
  EXPECT_EQ(r.at("time"), base::Value(int64_t{1700000000000}));
  EXPECT_EQ(r.at("values"), base::Value(base::Value::Map{{"temperature", 21.5}}));
}

TEST_F(DefaultScriptsTest, CommandScriptDescribesAPostAndReportsTheOutcome) {
  auto program = CompileScript(DefaultCommandScript(), kCommandScriptName);
  ASSERT_TRUE(program.ok()) << program.error().message();
  auto vm = CommandScriptVM::New({.kind = kCommandScriptKind, .table = "t1"}, *program);
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  EXPECT_TRUE((*vm)->HasCallback());
  auto store = NewModelContext(app_, base::Context());
  base::Value command = base::Value::Map{{"name", "on"},
                                         {"showName", "开"},
                                         {"ops", nullptr},
                                         {"params", base::Value::Map{{"switch", true}, {"value", 3}}}};
  // The handler is given "meter-1" as the device, and the URL check below looks for exactly that
  // value as a path segment.
  auto req = (*vm)->Call({store->ToObject((*vm)->runtime()), "sn1", "t1", "meter-1", command});
  ASSERT_TRUE(req.ok()) << req.error().message();
  const base::Value host = req->ToHost();
  const base::Value::Map& m = *host.map();
  EXPECT_NE(m.at("url").string()->find("/devices/meter-1/"), std::string::npos);
  EXPECT_EQ(m.at("method"), base::Value("POST"));
  EXPECT_EQ(m.at("options"), base::Value(base::Value::Map{{"timeout", 15000}}));
  EXPECT_EQ(m.at("body").map()->at("switch"), base::Value(true));

  base::Value response = base::Value::Map{
      {"statusCode", 200}, {"headers", base::Value::Map{}}, {"body", "done"}};
  // The callback runs on the same VM as the handler but is given "d1" for the device. With status
  // 200 it reports success and passes the response body on as the result.
  auto outcome = (*vm)->Callback({store->ToObject((*vm)->runtime()), "sn1", "t1", "d1", command, response});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->ToHost(), base::Value(base::Value::Map{{"state", "success"}, {"result", "done"}}));
}

}  // namespace
}  // namespace trel::internal::service
