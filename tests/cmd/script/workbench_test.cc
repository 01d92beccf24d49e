// The workbench's parse subcommand: a raw request file through one table.
#include "cmd/script/workbench.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/script/command.h"
#include "cmd/script/parse.h"
#include "device-sim/device_sim.h"
#include "internal/service/schema.h"
#include "logger/capture.h"
#include "scriptlib/vm.h"

namespace trel::cmd::script {
namespace {

using Json = nlohmann::json;

// One table with the single tag temperature and the single device d1, known to scripts as dev1
// through customID. Tests rely on the two ids being different: requests from and commands to the
// device use dev1, points and callers of CommandOne use d1.
Json Table(const std::string& id, const std::string& path, std::string_view parse_script) {
  return Json{{"id", id},
              {"device",
               {{"settings",
                 {{"path", path},
                  {"parseHandler", parse_script},
                  {"commandHandler", internal::service::DefaultCommandScript()}}},
                {"tags", Json::array({{{"id", "temperature"}}})}}},
              {"devices", Json::array({{{"id", "d1"}, {"device", {{"settings", {{"customID", "dev1"}}}}}}})}};
}

class WorkbenchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }
  logger::LogCapture logs_;
};

// The key is "Tables" here and "tables" in the later tests, so both spellings have to be accepted.
TEST_F(WorkbenchTest, ParseRunsAHandWrittenRequestThroughTheTablesScript) {
  // Two tables on the same path: only the named one is served.
  Json doc{{"id", "inst"},
           {"Tables", Json::array({Table("first", "/device/data", "function handler() { return {message: 'first'}; }"),
                                   Table("t1", "/device/data", internal::service::DefaultParseScript())})}};
  // As typed in an editor: "\n" line ends, no Content-Length.
  std::string request =
      "POST /trelmovan-ingestor/device/data?deviceId=dev1 HTTP/1.1\n"
      "Host: bench\n"
      "Content-Type: application/json\n"
      "\n"
      R"({"time": 1700000000000, "payload": {"temperature": 21.5, "other": 1}})";
  std::ostringstream out;
  base::Status st = ParseOne(doc.dump(), "t1", request, out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::string text = out.str();
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("X-Trelmovan-Device: dev1\r\nX-Trelmovan-Device: ok\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n\r\nok\n\npoints: 1\n"), std::string::npos) << text;
  // "points: 1\n" is 10 characters long, so the rest starts right after it. Json::parse rejects
  // trailing text, which makes this also a check that one message and nothing more follows.
  std::string last = text.substr(text.find("points: 1\n") + 10);
  // What point writing would publish: its topic and payload.
  Json message = Json::parse(last);
  // The topic ends in the table id and the platform's device id d1, although the request named
  // dev1.
  EXPECT_EQ(message["topic"], "data/workbench/t1/d1");
  const Json& point = message["payload"];
  EXPECT_EQ(point["id"], "d1");
  EXPECT_EQ(point["source"], "device");
  EXPECT_EQ(point["time"], 1700000000000);
  // The payload also carried "other": 1, which is not a tag of the table and so is left out.
  EXPECT_EQ(point["fields"], Json::parse(R"({"temperature":21.5})"));
}

TEST_F(WorkbenchTest, ParseReportsAnUnknownTableAndAFailingScript) {
  Json doc{{"tables", Json::array({Table("t1", "/x", "function handler() { return {statusCode: 'x' + y}; }")})}};
  std::ostringstream out;
  // An unknown table fails the call itself. Nothing may be written to out by then, because the
  // same stream serves the next call and its text must begin with the 500 status line.
  base::Status st = ParseOne(doc.dump(), "nope", "GET /trelmovan-ingestor/x HTTP/1.1\r\nHost: a\r\n\r\n", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "实例配置中没有设备表 nope");

  st = ParseOne(doc.dump(), "t1", "GET /trelmovan-ingestor/x HTTP/1.1\r\nHost: a\r\n\r\n", out);
  // A script that throws is no failure of ParseOne: it still returns ok, and the error shows in
  // the printed 500 reply with points: 0.
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out.str().rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("ReferenceError: Can't find variable: y"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\npoints: 0\n"), std::string::npos) << out.str();
}

// What the table's script sees of a request file: its method, its own
// header fields and nothing the client would add, the body unframed.
TEST_F(WorkbenchTest, ParseSendsTheFilesRequestAsWritten) {
  // The handler sends back what it was given as a JSON array, so the reply body shows the request
  // through the script's eyes.
  Json doc{{"tables", Json::array({Table("t1", "/e",
                                         "function handler(c, r) { return {message: JSON.stringify("
                                         "[r.method, r.headers, r.body])}; }")})}};
  struct Case {
    std::string request;
    std::string seen;
  };
  // The first body is 4 bytes long and has no length in the file, yet the script sees
  // Content-Length 4; Host is not passed on. The chunks of 3 and 2 bytes arrive joined as abcde,
  // without Transfer-Encoding. The last request even lacks the blank line after its header.
  const Case cases[] = {
      {"PUT /trelmovan-ingestor/e HTTP/1.1\nHost: h\nX-A: 1\nX-Empty:\n\nbody",
       R"(["PUT",{"X-A":["1"],"X-Empty":[""],"Content-Length":["4"]},"body"])"},
      {"POST /trelmovan-ingestor/e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       R"(["POST",{},"abcde"])"},
      {"GET /trelmovan-ingestor/e HTTP/1.1\nHost: h\n", R"(["GET",{},""])"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    base::Status st = ParseOne(doc.dump(), "t1", c.request, out);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_NE(out.str().find("\r\n\r\n" + c.seen + "\n"), std::string::npos) << out.str();
  }
}

TEST_F(WorkbenchTest, CommandRunsTheTablesCommandScriptAgainstTheRealTarget) {
  tools::device_sim::DeviceSim device;
  ASSERT_TRUE(device.Start().ok());
  device.SetAnswer([](const auto&) {
    return tools::device_sim::Answer{.status = 202, .headers = {{"X-Queue", "3"}}, .body = "queued"};
  });
  // The default command script, aimed at the peer.
  std::string script(internal::service::DefaultCommandScript());
  const std::string target = "http://192.168.1.100:8080";
  // If the default script did not contain this target, find would give npos and replace would
  // throw std::out_of_range, so the test fails rather than send to the wrong host.
  script.replace(script.find(target), target.size(), device.url(""));
  Json table = Table("t1", "/x", internal::service::DefaultParseScript());
  table["device"]["settings"]["commandHandler"] = script;
  Json doc{{"tables", Json::array({table})}};

  std::ostringstream out;
  base::Status st = CommandOne(doc.dump(), "t1", "d1", "sn-7", R"({"name":"open","params":{"value":2}})", out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(device.Requests().size(), 1u);
  // The whole transcript is compared. Device d1 appears as dev1 in the path, the serial number
  // stands in both query and body, and params.value moves to the top level as "value". The 202
  // counts as success, with the reply body as result; its 6 bytes give Content-Length 6.
  EXPECT_EQ(out.str(),
            "request: POST " + device.url("/api/devices/dev1/commands?serialNo=sn-7") +
                " (timeout 15000 ms)\n"
                "Content-Type: application/json\n"
                "\n"
                R"({"name":"open","serialNo":"sn-7","switch":null,"value":2})"
                "\n\n"
                "response: 202\n"
                "Content-Length: 6\n"
                "X-Queue: 3\n"
                "\n"
                "queued\n\n"
                R"(callback: {"result":"queued","state":"success"})"
                "\n"
                "run log: status=success desc=queued\n");

  // An unknown device: no request, the failure the platform would see.
  std::ostringstream failed;
  // The command fails without sending a request, but the transcript is still written, with none in
  // place of both halves.
  st = CommandOne(doc.dump(), "t1", "d9", "sn-8", "{}", failed);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "未找到设备编号 'd9' 对应的自定义设备标识");
  EXPECT_EQ(failed.str(),
            "request: none\n\nresponse: none\n\ncallback: not called\n"
            "run log: status=Failure desc=未找到设备编号 'd9' 对应的自定义设备标识\n");
}

// Takes the arguments by value because Main wants writable char pointers; they point into args,
// which lives until Main returns. The first argument is the program name.
int RunMain(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return Main(static_cast<int>(argv.size()), argv.data());
}

TEST_F(WorkbenchTest, UnknownFlagsAreRefusedWithTheUsage) {
  for (const char* sub : {"serve", "parse"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunMain({"trelmovan-script", sub, "--bogus", "1"}), 2) << sub;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unknown flag --bogus"), std::string::npos) << err;
    EXPECT_NE(err.find("usage:"), std::string::npos) << err;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunMain({"trelmovan-script", "parse", "--quiet"}), 2);  // a flag of serve only
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown flag --quiet"), std::string::npos);
}

// Broker flags of serve are checked before anything starts: a wrong address
// or two brokers at once end with the usage and status 2.
TEST_F(WorkbenchTest, ServeRefusesBadBrokerFlags) {
  auto dir = std::filesystem::temp_directory_path() / ("workbench-brokers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string instance = (dir / "inst.json").string();
  // A valid instance, written and closed before use, so the broker flags are the one thing wrong
  // with the command line.
  std::ofstream(instance) << Json{{"id", "inst"}, {"tables", Json::array()}}.dump();
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  // The bad addresses lack a port, give port 0, leave the host empty, or hold a broken list entry:
  // "a:9092," ends in an empty one. The pairs of brokers are well formed, so it is their
  // combination that is refused.
  const Case cases[] = {
      {{"--mqtt", "localhost"}, "--mqtt takes HOST:PORT"},
      {{"--mqtt", "localhost:0"}, "--mqtt takes HOST:PORT"},
      {{"--kafka", "a:9092,b"}, "--kafka takes HOST:PORT,..."},
      {{"--kafka", "a:9092,"}, "--kafka takes HOST:PORT,..."},
      {{"--rabbit", ":5672"}, "--rabbit takes HOST:PORT"},
      {{"--mqtt", "h:1883", "--kafka", "h:9092"}, "--mqtt, --kafka and --rabbit exclude each other"},
      {{"--kafka", "h:9092", "--rabbit", "h:5672"}, "--mqtt, --kafka and --rabbit exclude each other"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"trelmovan-script", "serve", "--instance", instance, "--port", "0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunMain(args), 2) << c.flags[0];
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("usage:"), std::string::npos) << err;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WorkbenchTest, ConfigDirectorySetsTheServersLimits) {
  auto dir = std::filesystem::temp_directory_path() / ("workbench-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.yaml") << "server:\n  scriptTimeout: 300ms\n  maxBodyBytes: 8\n";
  Json doc{{"id", "inst"},
           {"tables", Json::array({Table("t1", "/d", "function handler(c, r) { if (r.query.loop) for (;;) {} "
                                                     "return {message: 'ok'}; }")})}};
  std::ofstream(dir / "inst.json") << doc.dump();
  struct Case {
    std::string request;
    std::string reply;  // the start of what is printed
  };
  // The body limit is inclusive: 9 bytes give 413 and 8 bytes 200. The query loop=1 sends the
  // script into its endless loop, so the first case returns only because the time limit stops it.
  const Case cases[] = {
      {"GET /trelmovan-ingestor/d?loop=1 HTTP/1.1\nHost: x\n\n", "HTTP/1.1 500 Internal Server Error"},
      {"POST /trelmovan-ingestor/d HTTP/1.1\nHost: x\n\n123456789", "HTTP/1.1 413 Request Entity Too Large"},
      {"POST /trelmovan-ingestor/d HTTP/1.1\nHost: x\n\n12345678", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "req.http", std::ios::trunc) << c.request;
    ::testing::internal::CaptureStdout();
    int status = RunMain({"trelmovan-script", "parse", "--instance", (dir / "inst.json").string(), "--table", "t1",
                          "--request", (dir / "req.http").string(), "--config", dir.string()});
    std::string out = ::testing::internal::GetCapturedStdout();
    // parse exits 0 for the 500 and 413 replies too: its status tells whether the request was run,
    // not how it was answered.
    EXPECT_EQ(status, 0) << c.request;
    EXPECT_EQ(out.rfind(c.reply, 0), 0u) << out;
    // Just the timeout case: the message has to name the setting and the 300ms from the
    // configuration file, not a built-in value.
    if (c.reply.find("500") != std::string::npos) {
      EXPECT_NE(out.find("server.scriptTimeout 限定的 300ms"), std::string::npos) << out;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trel::cmd::script
