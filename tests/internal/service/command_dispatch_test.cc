// Platform commands through the driver: the command script, the real
// outbound request to a scripted peer, the callback, and what the platform
// gets back (error, run log, device log message).
#include "internal/service/command_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device-sim/device_sim.h"
#include "internal/service/http_server.h"
#include "logger/capture.h"
#include "scriptlib/vm.h"
#include "support/fake_app.h"
#include "support/ports.h"

namespace trel::internal::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::device_sim::Answer;
using tools::device_sim::DeviceSim;
using Json = nlohmann::json;

constexpr auto kWait = 10s;
// Every table's script time limit: far above what the scripts here need,
// short enough for the endless ones.
constexpr auto kScriptTimeout = 1s;
constexpr std::string_view kTimedOut = "脚本执行超时, 已超过 server.scriptTimeout 限定的 1s, 脚本被终止";

// Sends the command to the peer's /cmd/<customId>?sn=<serialNo>.
constexpr std::string_view kSend =
    "function handler(context, serialNo, table, deviceId, command) {\n"
    "  return {url: PEER + '/cmd/' + deviceId + '?sn=' + serialNo, method: 'POST', body: command,\n"
    "          options: {timeout: 2000}};\n"
    "}\n";

class CommandDispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }

  void SetUp() override { ASSERT_TRUE(peer_.Start().ok()); }
  void TearDown() override {
    peer_.Stop();
    if (driver_) (void)driver_->Stop(base::Context::Background(), app_);
  }

  // One table per entry (id -> command script), each with devices d1 and
  // d2 (custom ids c1, c2); PEER names the scripted peer in every script.
  void StartTables(const std::vector<std::pair<std::string, std::string>>& tables) {
    Json list = Json::array();
    for (const auto& [id, script] : tables) {
      list.push_back({{"id", id},
                      {"project", "p1"},
                      {"device",
                       {{"settings",
                         {{"path", "/" + id},
                          {"parseHandler", "function handler() { return {}; }"},
                          {"commandHandler", "var PEER = '" + peer_.url("") + "';\n" + script}}}}},
                      {"devices", Json::array({{{"id", "d1"}, {"device", {{"settings", {{"customID", "c1"}}}}}},
                                               {{"id", "d2"}, {"device", {{"settings", {{"customID", "c2"}}}}}}})}});
    }
    ServerSettings server;
    server.script_timeout = kScriptTimeout;
    driver_ = std::make_unique<HttpServerDriver>(nullptr, 0,
                                                 HttpServerDriver::Options{.start_wait = 50ms, .server = server});
    ASSERT_TRUE(driver_->Start(base::Context::Background(), app_, Json{{"id", "i1"}, {"tables", list}}.dump()).ok());
    ASSERT_EQ(driver_->srv()->handlers().size(), tables.size()) << logs_.Text();
  }

  base::Result<base::Value> Run(const std::string& table, const std::string& device, const std::string& serial_no,
                                const std::string& command = R"({"name":"on","params":{"level":3}})") {
    return driver_->Run(base::Context::Background(), app_,
                        sdk::driver::Command{.table = table, .id = device, .serial_no = serial_no,
                                             .command = {command}});
  }

  logger::LogCapture logs_;
  testsupport::FakeApp app_;
  DeviceSim peer_;
  std::unique_ptr<HttpServerDriver> driver_;
};

TEST_F(CommandDispatchTest, WhatThePlatformSeesForEachOutcome) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  auto with_callback = [](std::string_view body) {
    return std::string(kSend) + "function callback(context, serialNo, table, deviceId, command, response) {\n" +
           std::string(body) + "\n}\n";
  };
  const std::string ok_response = "response = {statusCode:200 headers:map[Content-Length:[2]] body:ok}";
  struct Case {
    std::string table;   // also the case's name
    std::string script;  // empty: the case needs no table of its own
    std::string device = "d1";
    std::string command = R"({"name":"on"})";
    std::string error;  // prefix of the error; empty: none
    std::string status;  // run log status; empty: no run log
    std::string desc;    // run log description when there is no error
    std::string line;    // "LEVEL message-prefix" of the step's own log line
  };
  const std::string params = "params = map[name:on ops:<nil> params:<nil> showName:]";
  auto ids = [&](std::string_view table, std::string_view id) {
    return base::Sprintf("serialNo = sn-%s, table = %s, customId = %s, %s", table, table, id, params);
  };
  const std::vector<Case> cases = {
      {.table = "not_json", .script = std::string(kSend), .command = "{name",
       .error = "解析指令参数失败, json: ",
       .line = "INFO 执行指令: 设备表=not_json,设备=d1,serialNo=sn-not_json. 解析指令参数失败, json: "},
      {.table = "op_number",
       .script = std::string(kSend),
       .command = R"({"name":"on","ops":[{"param":"p","value":1}]})",
       .error = "解析指令参数失败, json: cannot unmarshal number",
       .line = "INFO 执行指令: 设备表=op_number,设备=d1,serialNo=sn-op_number. 解析指令参数失败, json: "},
      {.table = "unknown_table",
       .error = "未找到设备表的相关信息, 可能该设备表内没有添加设备或创建设备表后未重启驱动",
       .status = "Failure"},
      {.table = "unknown_device",
       .script = std::string(kSend),
       .device = "dx",
       .error = "未找到设备编号 'dx' 对应的自定义设备标识",
       .status = "Failure",
       .line = "WARN 未找到设备编号 'dx' 对应的自定义设备标识"},
      {.table = "handler_throws",
       .script = "function handler() { throw new Error('boom'); }",
       .error = "执行指令处理脚本失败, Error: boom",
       .status = "Failure",
       .line = "ERROR 执行指令处理脚本失败, " + ids("handler_throws", "c1") + ", Error: boom"},
      {.table = "handler_string",
       .script = "function handler() { return 'abc'; }",
       .error = "执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = abc",
       .status = "Failure",
       .line = "WARN 指令处理脚本执行结果, " + ids("handler_string", "c1") + ", result = abc"},
      {.table = "bad_description",
       .script = "function handler() { return {method: 'GET'}; }",
       .error = "构建指令下发请求失败, 未提供 url 字段",
       .status = "Failure",
       .line = "WARN 根据指令执行结果构建指令发送请求失败, " + ids("bad_description", "c1") +
               ", result = map[method:GET], 未提供 url 字段"},
      {.table = "refused",
       .script = "function handler() { return {url: '" + closed + "/x', method: 'POST'}; }",
       .error = "请求失败, Post \"" + closed + "/x\": ",
       .status = "Failure",
       .line = "WARN 指令请求发送失败, " + ids("refused", "c1") + ", result = map[method:POST url:" + closed +
               "/x], request = {Url:" + closed + "/x Method:POST "},
      {.table = "peer_silent",
       .script = "function handler() { return {url: PEER + '/hang', method: 'GET', options: {timeout: 200}}; }",
       .error = "请求失败, Get \"" + peer_.url("/hang") + "\": ",
       .status = "Failure",
       .line = "WARN 指令请求发送失败, " + ids("peer_silent", "c1") + ", result = map["},
      {.table = "callback_throws",
       .script = with_callback("throw new Error('cb');"),
       .error = "执行指令脚本中的 callback 函数失败, " + ok_response + ", Error: cb",
       .status = "Failure",
       // The callback's line names the platform's device id.
       .line = "WARN 执行指令的 callback 函数失败, " + ids("callback_throws", "d1") + ", request = {Url:"},
      {.table = "callback_string",
       .script = with_callback("return 'done';"),
       .error = "执行指令脚本中的 callback 函数失败, " + ok_response +
                ", unable to unmarshal into dst: json: cannot unmarshal string into Go value of type CommandResult",
       .status = "Failure",
       .line = "WARN 指令的 callback 函数执行结果不是有效的对象, serialNo = sn-callback_string, " + ok_response +
               ", result = done, unable to unmarshal"},
      {.table = "callback_number_result",
       .script = with_callback("return {state: 'success', result: 42};"),
       .error = "执行指令脚本中的 callback 函数失败, " + ok_response +
                ", unable to unmarshal into dst: json: cannot unmarshal number into Go struct field "
                "CommandResult.result of type string",
       .status = "Failure",
       .line = "WARN 指令的 callback 函数执行结果不是有效的对象, serialNo = sn-callback_number_result, " +
               ok_response + ", result = map[result:42 state:success], unable to unmarshal"},
      {.table = "callback_undefined",
       .script = with_callback("return undefined;"),
       .error = "执行指令脚本中的 callback 函数失败, " + ok_response + ", src cannot be nil",
       .status = "Failure",
       .line = "WARN 指令的 callback 函数执行结果不是有效的对象, serialNo = sn-callback_undefined, " + ok_response +
               ", result = <nil>, src cannot be nil"},
      {.table = "handler_endless",
       .script = "function handler() { while (true) {} }",
       .error = "执行指令处理脚本失败, " + std::string(kTimedOut),
       .status = "Failure",
       .line = "ERROR 执行指令处理脚本失败, " + ids("handler_endless", "c1") + ", " + std::string(kTimedOut)},
      {.table = "description_getter_endless",
       .script = "function handler() { return {get url() { for (;;) {} }, method: 'GET'}; }",
       .error = "执行指令处理脚本失败, " + std::string(kTimedOut),
       .status = "Failure",
       .line = "ERROR 执行指令处理脚本失败, " + ids("description_getter_endless", "c1") + ", " + std::string(kTimedOut)},
      {.table = "callback_endless",
       .script = with_callback("while (true) {}"),
       .error = "执行指令脚本中的 callback 函数失败, " + ok_response + ", " + std::string(kTimedOut),
       .status = "Failure",
       .line = "WARN 执行指令的 callback 函数失败, " + ids("callback_endless", "d1") + ", request = {Url:"},
      {.table = "callback_result_getter_endless",
       .script = with_callback("return {state: 'success', get result() { for (;;) {} }};"),
       .error = "执行指令脚本中的 callback 函数失败, " + ok_response + ", " + std::string(kTimedOut),
       .status = "Failure",
       .line = "WARN 执行指令的 callback 函数失败, " + ids("callback_result_getter_endless", "d1") + ", request = {Url:"},
      {.table = "state_capitalised",
       .script = with_callback("return {state: 'Success', result: 'ok'};"),
       .error = "指令脚本中的 callback 函数返回的 state 不正确, 必须为 failure、success 或 pending, state = Success",
       .status = "Failure",
       .line = "WARN 指令执行失败, 指令响应状态为 **Success**, 不是个有效的状态, 必须为 'failure'、'success' 或 "
               "'pending'. serialNo = sn-state_capitalised, " + ok_response +
               ", result = {State:Success Result:ok}"},
      {.table = "no_callback_404",
       .script = "function handler() { return {url: PEER + '/nf', method: 'GET'}; }",
       .status = "success",
       .desc = "nf",
       .line = "DEBUG 指令脚本中未包含 callback"},
      {.table = "no_callback_500",
       .script = "function handler() { return {url: PEER + '/err', method: 'GET'}; }",
       .status = "success",
       .desc = "err"},
      {.table = "callback_pending",
       .script = with_callback("return {state: 'pending', result: 'queued'};"),
       .status = "pending",
       .desc = "queued"},
      {.table = "callback_failure",
       .script = with_callback("return {state: 'failure', result: 'HTTP ' + response.statusCode};"),
       .status = "failure",
       .desc = "HTTP 200"},
      {.table = "callback_any_key_case",
       .script = with_callback("return {STATE: 'success', Result: response.body};"),
       .status = "success",
       .desc = "ok"},
  };
  peer_.SetAnswer([](const tools::device_sim::Request& r) {
    if (r.target == "/hang") return Answer{.hang = true};
    if (r.target == "/nf") return Answer{.status = 404, .body = "nf"};
    if (r.target == "/err") return Answer{.status = 500, .body = "err"};
    return Answer{};
  });
  std::vector<std::pair<std::string, std::string>> tables;
  for (const Case& c : cases) {
    if (!c.script.empty()) tables.emplace_back(c.table, c.script);
  }
  ASSERT_NO_FATAL_FAILURE(StartTables(tables));

  for (const Case& c : cases) {
    const size_t run_logs = app_.run_logs().size();
    const size_t device_logs = app_.device_logs().size();
    const size_t lines = logs_.Lines().size();
    auto r = Run(c.table, c.device, "sn-" + c.table, c.command);
    // This command's log lines as "LEVEL message".
    std::vector<std::string> logged;
    auto all_lines = logs_.Lines();
    for (size_t i = lines; i < all_lines.size(); ++i) {
      Json record = Json::parse(all_lines[i]);
      logged.push_back(record["level"].get<std::string>() + " " + record["msg"].get<std::string>());
    }
    if (!c.line.empty()) {
      EXPECT_THAT(logged, Contains(StartsWith(c.line))) << c.table;
    }
    if (!c.status.empty() && !r.ok()) {
      EXPECT_THAT(logged, Contains(base::Sprintf("ERROR 执行指令: 设备表=%s,设备=%s,serialNo=sn-%s. 指令执行失败, %s",
                                                 c.table, c.device, c.table, r.error().message())))
          << c.table;
    }
    auto all_run_logs = app_.run_logs();
    auto new_run_logs = std::vector(all_run_logs.begin() + static_cast<long>(run_logs), all_run_logs.end());
    auto all_device_logs = app_.device_logs();
    auto new_device_logs = std::vector(all_device_logs.begin() + static_cast<long>(device_logs), all_device_logs.end());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.table << ": " << r.error().message();
      EXPECT_TRUE(r->is_null()) << c.table;
    } else {
      ASSERT_FALSE(r.ok()) << c.table;
      EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.table;
    }
    if (c.status.empty()) {
      EXPECT_TRUE(new_run_logs.empty()) << c.table;
      EXPECT_TRUE(new_device_logs.empty()) << c.table;
      continue;
    }
    ASSERT_EQ(new_run_logs.size(), 1u) << c.table;
    const sdk::driver::Log& log = new_run_logs[0];
    EXPECT_EQ(log.serial_no, "sn-" + c.table);
    EXPECT_EQ(log.status, c.status) << c.table;
    EXPECT_GT(log.unix_time, 1600000000000);
    ASSERT_EQ(new_device_logs.size(), 1u) << c.table;
    const auto& dl = new_device_logs[0];
    EXPECT_EQ(dl.table, c.table);
    EXPECT_EQ(dl.id, c.device);
    if (!c.error.empty()) {
      EXPECT_EQ(log.desc, r.error().message()) << c.table;
      EXPECT_EQ(dl.level, "error") << c.table;
      EXPECT_EQ(dl.message, base::Value("指令执行失败, " + r.error().message())) << c.table;
    } else {
      EXPECT_EQ(log.desc, c.desc) << c.table;
      EXPECT_EQ(dl.level, "info") << c.table;
      EXPECT_EQ(dl.message, base::Value(base::Sprintf("指令已发送, 执行结果 {State:%s Result:%s}", c.status, c.desc)))
          << c.table;
    }
  }
}

TEST_F(CommandDispatchTest, ScriptsGetTheCommandMapAndTheirIdsAndShareGlobalsAndContext) {
  ASSERT_NO_FATAL_FAILURE(StartTables({{"t1", R"js(
var seen = null;
function handler(context, serialNo, table, deviceId, command) {
  seen = [serialNo, table, deviceId];
  context.put('from-handler', 'h');
  return {url: PEER + '/c', method: 'POST', headers: {'Content-Type': 'application/json'},
          body: {args: [serialNo, table, deviceId], command: command, self: this === undefined}};
}
function callback(context, serialNo, table, deviceId, command, response) {
  return {state: 'success', result: JSON.stringify({handler: seen, args: [serialNo, table, deviceId],
          command: command, response: response, ctx: context.get('from-handler'), self: this === undefined})};
}
)js"}}));
  peer_.SetAnswer([](const auto&) { return Answer{.headers = {{"Content-Type", "text/plain"}}, .body = "on"}; });
  auto r = Run("t1", "d2", "sn1", R"({"name":"on","extra":1,"params":{"level":3}})");
  ASSERT_TRUE(r.ok()) << r.error().message() << logs_.Text();

  auto sent = peer_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The handler gets the custom id and the command as its four keys only.
  EXPECT_EQ(sent[0].body,
            R"({"args":["sn1","t1","c2"],"command":{"name":"on","ops":null,"params":{"level":3},"showName":""},)"
            R"("self":true})");
  EXPECT_EQ(sent[0].Header("Content-Type"), std::vector<std::string>{"application/json"});

  ASSERT_EQ(app_.run_logs().size(), 1u);
  Json seen = Json::parse(app_.run_logs()[0].desc);
  EXPECT_EQ(seen["handler"], Json({"sn1", "t1", "c2"}));
  // The callback gets the platform's device id.
  EXPECT_EQ(seen["args"], Json({"sn1", "t1", "d2"}));
  EXPECT_EQ(seen["command"], Json::parse(R"({"name":"on","ops":null,"params":{"level":3},"showName":""})"));
  EXPECT_EQ(seen["response"],
            Json::parse(R"({"statusCode":200,"headers":{"Content-Length":["2"],"Content-Type":["text/plain"]},)"
                        R"("body":"on"})"));
  EXPECT_EQ(seen["ctx"], "h");
  EXPECT_EQ(seen["self"], true);
}

TEST_F(CommandDispatchTest, ASuccessfulCommandLogsEachStep) {
  ASSERT_NO_FATAL_FAILURE(StartTables(
      {{"t1", std::string(kSend) + "function callback(c, s, t, d, cmd, resp) { return {state: 'success', result: "
                                   "resp.body}; }"}}));
  ASSERT_TRUE(Run("t1", "d1", "sn1").ok());
  const std::string request =
      "{Url:" + peer_.url("/cmd/c1?sn=sn1") +
      " Method:POST Headers:map[] Options:{Timeout:2000} IsForm:false Body:{\"name\":\"on\",\"ops\":null,"
      "\"params\":{\"level\":3},\"showName\":\"\"}}";
  const std::string response = "{statusCode:200 headers:map[Content-Length:[2]] body:ok}";
  const std::string params = "map[name:on ops:<nil> params:map[level:3] showName:]";
  std::vector<std::string> want = {
      "执行指令: 设备表=t1,设备=d1,serialNo=sn1. {Name:on ShowName: Ops:[] Params:map[level:3]}",
      "指令处理脚本执行结果, serialNo = sn1, table = t1, customId = c1, params = " + params + ", result = map[body:" +
          params + " method:POST options:map[timeout:2000] url:" + peer_.url("/cmd/c1?sn=sn1") + "]",
      "指令请求结果, serialNo = sn1, request = " + request + ", response = " + response,
      "执行指令脚本中的 callback",
      "指令的 callback 函数执行结果, serialNo = sn1, response = " + response + ", map[result:ok state:success]",
      "指令的 callback 函数执行结果, serialNo = sn1, response = " + response + ", {State:success Result:ok}",
      "指令执行: 设备表=t1,设备=d1,serialNo=sn1. 指令已发送, 执行结果 {State:success Result:ok}",
  };
  std::vector<std::string> got;
  for (const std::string& m : logs_.Messages()) {
    for (const std::string& w : want) {
      if (m == w) got.push_back(m);
    }
  }
  EXPECT_EQ(got, want) << logs_.Text();
}

TEST_F(CommandDispatchTest, CredentialsGoToTheDeviceButNeverToTheLogAndLongBodiesAreCut) {
  const std::string closed = "http://admin:s3cret@127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  ASSERT_NO_FATAL_FAILURE(StartTables({{"t1", R"js(
var BIG = new Array(10001).join('x');
function handler(context, serialNo, table, deviceId, command) {
  var url = serialNo === 'down' ? DOWN : PEER.replace('http://', 'http://admin:s3cret@') + '/c?access_token=t0k-q&n=1';
  return {url: url, method: 'POST', body: BIG,
          headers: {Authorization: 'Bearer tok-123', 'proxy-authorization': ['Basic pr0xy'], Cookie: ['sid=c00kie'],
                    'X-Api-Key': 'k3y-9'}};
}
function callback(context, serialNo, table, deviceId, command, response) {
  if (serialNo === 'throw') throw new Error('cb');
  return {state: 'success', result: 'ok'};
}
var DOWN = ')js" + closed + R"js(/c';
)js"}}));
  peer_.SetAnswer([](const auto&) {
    return Answer{.headers = {{"Set-Cookie", "sid=fr0m-device"}}, .body = std::string(10000, 'y')};
  });
  ASSERT_TRUE(Run("t1", "d1", "up").ok());
  ASSERT_FALSE(Run("t1", "d1", "down").ok());
  ASSERT_FALSE(Run("t1", "d1", "throw").ok());

  auto sent = peer_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), std::vector<std::string>{"Bearer tok-123"});
  EXPECT_EQ(sent[0].Header("Cookie"), std::vector<std::string>{"sid=c00kie"});
  EXPECT_EQ(sent[0].Header("X-Api-Key"), std::vector<std::string>{"k3y-9"});
  EXPECT_THAT(sent[0].target, HasSubstr("access_token=t0k-q&n=1"));
  EXPECT_EQ(sent[0].body.size(), 10002u);  // the JSON string, whole
  struct Case {
    std::string line;   // the start of the message
    std::string shows;  // what the line shows instead of a secret or the whole body
  };
  const Case cases[] = {
      {"指令处理脚本执行结果, serialNo = up", "Authorization:***"},
      {"指令处理脚本执行结果, serialNo = up", "proxy-authorization:[***]"},
      {"指令处理脚本执行结果, serialNo = up", "Cookie:[***]"},
      {"指令处理脚本执行结果, serialNo = up", "url:http://admin:***@127.0.0.1:"},
      {"指令处理脚本执行结果, serialNo = up", "X-Api-Key:***"},
      {"指令处理脚本执行结果, serialNo = up", "/c?access_token=***&n=1"},
      {"指令请求结果, serialNo = up", "/c?access_token=***&n=1"},
      {"指令处理脚本执行结果, serialNo = up", "...(共 10000 字节)"},
      {"指令请求结果, serialNo = up", "Url:http://admin:***@127.0.0.1:"},
      {"指令请求结果, serialNo = up",
       "Headers:map[Authorization:[***] Cookie:[***] X-Api-Key:[***] proxy-authorization:[***]]"},
      {"指令请求结果, serialNo = up", "...(共 10002 字节)"},
      {"指令请求结果, serialNo = up", "headers:map[Content-Length:[10000] Set-Cookie:[***]]"},
      {"指令请求结果, serialNo = up", "...(共 10000 字节)}"},
      {"指令请求发送失败, serialNo = down", "Post \"http://admin:***@127.0.0.1:"},
      {"执行指令的 callback 函数失败, serialNo = throw", "Set-Cookie:[***]"},
      {"执行指令的 callback 函数失败, serialNo = throw", "...(共 10002 字节)"},
      // The error's text as a whole is cut as well.
      {"执行指令: 设备表=t1,设备=d1,serialNo=throw. 指令执行失败", "yyyy...(共 "},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& m : logs_.Messages()) {
      if (m.rfind(c.line, 0) == 0) line = m;
    }
    ASSERT_FALSE(line.empty()) << "no line " << c.line << "\n" << logs_.Text().substr(0, 4000);
    EXPECT_THAT(line, HasSubstr(c.shows)) << c.line;
  }
  // Every line of the commands (the scripts themselves are in the start line).
  for (const std::string& line : logs_.Lines()) {
    if (line.find("启动驱动: 驱动配置") != std::string::npos) continue;
    for (const char* secret : {"tok-123", "pr0xy", "c00kie", "fr0m-device", "s3cret", "k3y-9", "t0k-q"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line.substr(0, 2000);
    }
    EXPECT_EQ(line.find(std::string(4097, 'x')), std::string::npos) << line.substr(0, 300);
    EXPECT_EQ(line.find(std::string(4097, 'y')), std::string::npos) << line.substr(0, 300);
  }
}

TEST_F(CommandDispatchTest, ARuntimeStoppedByTheTimeLimitIsNotUsedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartTables({{"t1", R"js(
var calls = 0;
function handler(context, serialNo) {
  calls++;
  if (serialNo === 'spin') while (true) {}
  return {url: PEER + '/c', method: 'GET'};
}
function callback(context, serialNo) {
  if (serialNo === 'spin-callback') while (true) {}
  return {state: 'success', result: 'calls=' + calls};
}
)js"}}));
  const ModelHandler& h = *driver_->srv()->handlers().at("t1");
  struct Step {
    std::string serial_no;
    std::string result;  // empty: the command fails with the time limit
    uint32_t runtimes;   // made so far
  };
  const Step steps[] = {
      {"a", "calls=1", 1},
      {"b", "calls=2", 1},
      // A runtime whose script was stopped is dropped; its script's state
      // starts afresh in the next one.
      {"spin", "", 1},
      {"c", "calls=1", 2},
      {"spin-callback", "", 2},
      {"d", "calls=1", 3},
  };
  for (const Step& step : steps) {
    auto r = Run("t1", "d1", step.serial_no);
    const auto run_logs = app_.run_logs();
    ASSERT_FALSE(run_logs.empty());
    const sdk::driver::Log& log = run_logs.back();
    EXPECT_EQ(log.serial_no, step.serial_no);
    if (step.result.empty()) {
      ASSERT_FALSE(r.ok()) << step.serial_no;
      EXPECT_THAT(r.error().message(), HasSubstr(kTimedOut)) << step.serial_no;
      EXPECT_EQ(log.status, "Failure") << step.serial_no;
    } else {
      ASSERT_TRUE(r.ok()) << step.serial_no << ": " << r.error().message();
      EXPECT_EQ(log.status, "success") << step.serial_no;
      EXPECT_EQ(log.desc, step.result) << step.serial_no;
    }
    EXPECT_EQ(h.commandVMsCreated(), step.runtimes) << step.serial_no;
  }
}

TEST_F(CommandDispatchTest, AFailedRunLogIsLoggedAndChangesNothingElse) {
  ASSERT_NO_FATAL_FAILURE(StartTables({{"t1", std::string(kSend)}}));
  app_.FailRunLogs();
  auto r = Run("t1", "d1", "sn1");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(app_.run_logs().size(), 1u);
  EXPECT_TRUE(logs_.Contains("指令执行: 设备表=t1,设备=d1,serialNo=sn1. 上报指令下发结果失败,  driver manager unreachable"));
}

TEST_F(CommandDispatchTest, AnExceptionIsReturnedWithTheCommandAndNoRunLog) {
  ASSERT_NO_FATAL_FAILURE(StartTables({{"t1", std::string(kSend)}}));
  app_.ThrowOnDeviceLogs();
  auto r = Run("t1", "d1", "sn1", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              StartsWith("执行指令 panic, cmd = {Table:t1 Id:d1 SerialNo:sn1 Command:[123 125]}, log sink exploded"));
  EXPECT_TRUE(app_.run_logs().empty());
  EXPECT_TRUE(logs_.Contains("指令执行 panic, {Table:t1 Id:d1 SerialNo:sn1 Command:[123 125]}, log sink exploded"));
}

TEST_F(CommandDispatchTest, CommandsBeforeAnyTableAndBatchesAndTagWritesAreRefused) {
  driver_ = std::make_unique<HttpServerDriver>(nullptr, 0, HttpServerDriver::Options{.start_wait = 50ms});
  auto r = Run("t1", "d1", "sn1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "当前未注册任何接口, 请确保添加设备后重启驱动");
  ASSERT_EQ(app_.run_logs().size(), 1u);
  EXPECT_EQ(app_.run_logs()[0].status, "Failure");

  const base::Context ctx = base::Context::Background();
  auto batch = driver_->BatchRun(ctx, app_, sdk::driver::BatchCommand{.table = "t1", .ids = {"d1", "d2"},
                                                                        .serial_no = "s", .command = {"{}"}});
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().message(), "不支持批量执行指令");
  EXPECT_TRUE(logs_.Contains("批量执行指令, cmd = {Table:t1 Ids:[d1 d2] SerialNo:s Command:[123 125]}"));
  auto write = driver_->WriteTag(ctx, app_, sdk::driver::Command{.table = "t1", .id = "d1"});
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), "不支持数据点写入");
}

// The script of the ordering tests: every call appends to one context
// entry, so the order of handler and callback calls can be read back.
constexpr std::string_view kTraced = R"js(
function note(context, what) { context.put('order', (context.get('order') || '') + what + ' '); }
function handler(context, serialNo, table, deviceId, command) {
  note(context, 'h' + serialNo);
  return {url: PEER + '/' + table + '/' + serialNo, method: 'GET', options: {timeout: 10000}};
}
function callback(context, serialNo, table, deviceId, command, response) {
  note(context, 'c' + serialNo);
  return {state: 'success', result: context.get('order')};
}
)js";

TEST_F(CommandDispatchTest, CommandsOfOneTableRunOneAfterAnother) {
  ASSERT_NO_FATAL_FAILURE(StartTables({{"t1", std::string(kTraced)}}));
  // The first command's request is held at the device until released.
  peer_.SetAnswer([](const tools::device_sim::Request& r) { return Answer{.hang = r.target == "/t1/A"}; });
  auto first = std::async(std::launch::async, [&] { return Run("t1", "d1", "A"); });
  ASSERT_EQ(peer_.WaitRequests(1, kWait).size(), 1u);
  auto second = std::async(std::launch::async, [&] { return Run("t1", "d2", "B"); });
  // The second command has arrived (its first log line is written just
  // before it asks for the table's command lock) ...
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!logs_.Contains("serialNo=B. {Name:on") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(logs_.Contains("serialNo=B. {Name:on"));
  // ... but its handler does not run while the first command waits.
  EXPECT_EQ(peer_.WaitRequests(2, 300ms).size(), 1u);
  peer_.Release();
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  ASSERT_EQ(app_.run_logs().size(), 2u);
  // The run logs may be reported in either order once the lock is free; the
  // trace shows B's handler ran only after A's callback.
  std::vector<std::string> descs{app_.run_logs()[0].desc, app_.run_logs()[1].desc};
  std::sort(descs.begin(), descs.end());
  EXPECT_EQ(descs, (std::vector<std::string>{"hA cA ", "hA cA hB cB "}));
}

TEST_F(CommandDispatchTest, CommandsOfDifferentTablesRunInParallel) {
  ASSERT_NO_FATAL_FAILURE(StartTables({{"t1", std::string(kTraced)}, {"t2", std::string(kTraced)}}));
  peer_.SetAnswer([](const tools::device_sim::Request& r) { return Answer{.hang = r.target == "/t1/A"}; });
  auto first = std::async(std::launch::async, [&] { return Run("t1", "d1", "A"); });
  ASSERT_EQ(peer_.WaitRequests(1, kWait).size(), 1u);
  // t2's command completes while t1's still waits for its device.
  auto other = Run("t2", "d1", "B");
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(app_.run_logs().back().desc, "hB cB ");
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  peer_.Release();
  ASSERT_TRUE(first.get().ok());
}

}  // namespace
}  // namespace trel::internal::service
