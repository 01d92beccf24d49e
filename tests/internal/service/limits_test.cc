// The server's limits end to end: real loopback HTTP into a driver whose
// settings are small, so each limit is reached at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/test_client.h"
#include "internal/service/http_server.h"
#include "logger/capture.h"
#include "metrics/ingestor.h"
#include "net/cpus.h"
#include "scriptlib/engine/slots.h"
#include "scriptlib/vm.h"
#include "support/fake_app.h"

namespace trel::internal::service {
namespace {

using namespace std::chrono_literals;
using http::testing::MakeRequest;
using http::testing::RawHttpClient;
using Json = nlohmann::json;

// Loops for ever on ?loop, fills the heap on ?fill (fast, in large arrays,
// so that a loaded machine does not reach the time limit first), else
// answers with the body's length.
constexpr const char* kScript =
    "function handler(context, request) {\n"
    "  if (request.query.loop) while (true) {}\n"
    "  if (request.query.fill) { const kept = []; for (let i = 0;; ++i) kept.push(new Array(1 << 16).fill(i)); }\n"
    "  if (request.query.fail) throw new Error('script failed');\n"
    "  return {message: 'len=' + request.body.length};\n"
    "}\n";

Json Table(const std::string& id, const std::string& path, const std::string& script = kScript) {
  return Json{{"id", id},
              {"device",
               {{"settings",
                 {{"path", path},
                  {"parseHandler", script},
                  {"commandHandler", "function handler() { return {}; }"}}}}},
              {"devices", Json::array()}};
}

class LimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }

  void Serve(ServerSettings settings, const std::string& script = kScript) {
    driver_ = std::make_unique<HttpServerDriver>(nullptr, 0,
                                                 HttpServerDriver::Options{.start_wait = 50ms, .server = settings});
    Json doc{{"id", "inst1"}, {"tables", Json::array({Table("t1", "/a", script), Table("t2", "/b", script)})}};
    ASSERT_TRUE(driver_->Start(base::Context::Background(), app_, doc.dump()).ok());
    ASSERT_EQ(driver_->srv()->handlers().size(), 2u);
  }
  void TearDown() override {
    if (driver_) (void)driver_->Stop(base::Context::Background(), app_);
  }
  uint16_t port() const { return static_cast<uint16_t>(driver_->srv()->port()); }

  static ServerSettings Small() {
    ServerSettings s;
    s.script_timeout = 300ms;
    s.script_memory = 32u << 20;
    s.max_body_bytes = 1024;
    s.max_header_fields = 10;
    return s;
  }

  logger::LogCapture logs_;
  testsupport::FakeApp app_;
  std::unique_ptr<HttpServerDriver> driver_;
};

std::string Chunked(const std::string& target, size_t total, size_t piece) {
  std::string out = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  for (size_t sent = 0; sent < total; sent += piece) {
    size_t n = std::min(piece, total - sent);
    std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
    out += size_line;
    out += std::string(n, 'c');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string Headers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-N" + std::to_string(i) + ": v\r\n";
  return out;
}

// The memory limit, with a time limit no loaded machine reaches first.
TEST_F(LimitsTest, HeapPastTheMemoryLimitAnswers500) {
  ServerSettings settings = Small();
  settings.script_timeout = 60s;
  Serve(settings);
  RawHttpClient client(port());
  auto resp = client.RoundTrip(MakeRequest("GET", "/trelmovan-ingestor/a?fill=1"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "脚本内存超限, 已超过 server.scriptMemory 限定的 33554432 字节, 脚本被终止");
}

TEST_F(LimitsTest, EachLimitAnswersWithItsStatus) {
  Serve(Small());
  struct Case {
    std::string name;
    std::string request;  // as sent; a declared length may be more than is sent
    int status;
    std::string body;  // the start of the reply's body
  };
  const Case cases[] = {
      {"endless loop", MakeRequest("GET", "/trelmovan-ingestor/a?loop=1"), 500,
       "脚本执行超时, 已超过 server.scriptTimeout 限定的 300ms, 脚本被终止"},
      {"body at the limit", MakeRequest("POST", "/trelmovan-ingestor/a", std::string(1024, 'b')), 200, "len=1024"},
      // Only the head is sent: the answer may not wait for the body.
      {"oversize declared length",
       "POST /trelmovan-ingestor/a HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"declared length in the billions",
       "POST /trelmovan-ingestor/a HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"chunked body at the limit", Chunked("/trelmovan-ingestor/a", 1024, 100), 200, "len=1024"},
      {"oversize chunked body", Chunked("/trelmovan-ingestor/a", 1025, 100), 413, "413 Request Entity Too Large"},
      {"one huge chunk (its size line only)", Chunked("/trelmovan-ingestor/a", 4096, 4096).substr(0, 82), 413,
       "413 Request Entity Too Large"},
      {"headers at the limit", MakeRequest("GET", "/trelmovan-ingestor/a", {}, Headers(9)), 200, "len=0"},
      {"too many headers", MakeRequest("GET", "/trelmovan-ingestor/a", {}, Headers(10)), 431,
       "431 Request Header Fields Too Large"},
      {"too many trailers",
       "POST /trelmovan-ingestor/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "1\r\na\r\n0\r\n" + Headers(20) + "\r\n",
       431, "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    RawHttpClient client(port());
    auto resp = client.RoundTrip(c.request);
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->body.substr(0, c.body.size()), c.body) << c.name;
  }
}

TEST_F(LimitsTest, LogLinesThatCarryRequestsShowNoCredentialsAndCutBodies) {
  Serve(ServerSettings{},
        "function handler(context, request) {\n"
        "  var mode = request.query.mode[0];\n"
        "  if (mode === 'throw') throw new Error('boom');\n"
        "  if (mode === 'bad') return {headers: {'set-cookie': 'sid=reply-secret'}, result: 'no list'};\n"
        "  if (mode === 'badheader') return {headers: {'X-Api-Key': {nested: 'reply-secret'}}};\n"
        "  return {statusCode: mode === 'status' ? 201 : 200, message: request.body,\n"
        "          headers: {'Set-Cookie': ['sid=reply-secret'], 'X-Plain': 'shown',\n"
        "                    'X-Echo-Token': request.query.access_token[0] + request.headers['X-Api-Key'][0]}};\n"
        "}\n");
  const std::string body(10000, 'x');
  const std::string secrets[] = {"device-token-1", "proxy-secret", "cookie-secret", "reply-secret", "qu3ry-secret",
                                 "hdr-secret"};
  struct Case {
    std::string mode;
    std::string line;  // the start of the message, after the table and peer
    std::string shows;  // what the line shows instead
  };
  const Case cases[] = {
      {"throw", "执行数据处理脚本出错, 请求信息", "Authorization:[***]"},
      {"throw", "执行数据处理脚本出错, 请求信息", "Cookie:[***]"},
      {"throw", "执行数据处理脚本出错, 请求信息", "cookies:map[sid:***]"},
      {"throw", "执行数据处理脚本出错, 请求信息", "...(共 10000 个字符)"},
      {"throw", "执行数据处理脚本出错, 请求信息", "X-Api-Key:[***]"},
      {"throw", "执行数据处理脚本出错, 请求信息", "rawQuery:access_token=***&mode=throw"},
      {"throw", "执行数据处理脚本出错, 请求信息", "query:map[access_token:[***] mode:[throw]]"},
      {"throw", "执行数据处理脚本出错, 请求信息", "url:/trelmovan-ingestor/a?access_token=***&mode=throw"},
      {"badheader", "解析脚本返回结果失败", "key = X-Api-Key, values = ***"},
      {"ok", "数据脚本执行结果, 请求信息", "Proxy-Authorization:[***]"},
      {"ok", "数据脚本执行结果, 请求信息", "Set-Cookie:[***]"},
      {"ok", "数据处理脚本返回结果", "Set-Cookie:[***]"},
      {"ok", "数据处理脚本返回结果", "...(共 10000 字节)"},
      {"ok", "请求响应信息", "X-Plain:[shown]"},
      {"ok", "请求响应信息", "...(共 10000 字节)"},
      {"bad", "解析脚本返回结果失败, 脚本返回结果为", "set-cookie:***"},
      {"status", "数据处理脚本返回的响应码不是 200", "Set-Cookie:[***]"},
      {"status", "数据处理脚本返回的响应码不是 200", "...(共 10000 字节)"},
  };
  // One request for each mode: the table logs one line a second of each
  // kind, so the lines of a mode are all read from its one request.
  struct Captured {
    std::vector<std::string> messages;
    std::string text;
  };
  std::map<std::string, Captured> logs;
  for (const Case& c : cases) {
    if (logs.count(c.mode) != 0) continue;
    logger::LogCapture capture;
    RawHttpClient client(port());
    // Lines of one kind go out once a second for each table: the mode that
    // repeats a kind asks the other one.
    const std::string table = c.mode == "badheader" ? "b" : "a";
    auto resp = client.RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/" + table + "?access_token=qu3ry-secret&mode=" + c.mode,
                                             body,
                                             "Authorization: Bearer device-token-1\r\n"
                                             "Proxy-Authorization: Basic proxy-secret\r\n"
                                             "Cookie: sid=cookie-secret\r\n"
                                             "X-Api-Key: hdr-secret\r\n"));
    ASSERT_TRUE(resp) << c.mode;
    // The script gets the values themselves.
    if (c.mode == "ok") {
      EXPECT_EQ(resp->Header("X-Echo-Token"), "qu3ry-secrethdr-secret");
    }
    logs[c.mode] = Captured{capture.Messages(), capture.Text()};
  }
  for (const Case& c : cases) {
    const Captured& captured = logs.at(c.mode);
    std::string line;
    for (const std::string& m : captured.messages) {
      if (m.find(c.line) != std::string::npos) line = m;
    }
    ASSERT_FALSE(line.empty()) << c.mode << ": no line " << c.line;
    EXPECT_NE(line.find(c.shows), std::string::npos) << c.line << " lacks " << c.shows << ": " << line.substr(0, 600);
    EXPECT_EQ(line.find(std::string(4097, 'x')), std::string::npos) << c.line;
    for (const std::string& secret : secrets) EXPECT_EQ(captured.text.find(secret), std::string::npos) << c.mode;
  }
}

TEST_F(LimitsTest, ScriptSlotsComeFromTheSettingOrTheProcessors) {
  ServerSettings settings = Small();
  Serve(settings);
  EXPECT_EQ(driver_->slots().free(), ScriptSlots(0, net::UsableCpus()));
  TearDown();
  settings.script_slots = 3;
  Serve(settings);
  EXPECT_EQ(driver_->slots().free(), 3);
}

TEST_F(LimitsTest, EndlessScriptsAreStoppedWhileOtherRequestsAreServed) {
  ServerSettings settings = Small();
  // Well past the time after which a script lends its execution slot, so
  // the ordinary requests below are answered while the endless ones run.
  settings.script_timeout = 4s;
  Serve(settings);
  // More endless scripts than execution slots, on both tables.
  const int endless = driver_->slots().free() + 1;
  metrics::Counter& slot_waits = metrics::Ingestor().script_slot_waits.Get();
  const uint64_t waits_before = slot_waits.value();
  std::vector<std::future<RawHttpClient::Response>> loops;
  for (int i = 0; i < endless; ++i) {
    loops.push_back(std::async(std::launch::async, [this, i] {
      RawHttpClient client(port(), 60);
      auto resp = client.RoundTrip(MakeRequest("GET", i % 2 == 0 ? "/trelmovan-ingestor/a?loop=1"
                                                                 : "/trelmovan-ingestor/b?loop=1"));
      return resp.value_or(RawHttpClient::Response{});
    }));
  }
  // Wait until every endless script runs (each holds a runtime of its own).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto made = [&] {
    return driver_->srv()->handlers().at("t1")->parseVmPool().created() +
           driver_->srv()->handlers().at("t2")->parseVmPool().created();
  };
  while (made() < static_cast<uint32_t>(endless) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(made(), static_cast<uint32_t>(endless));

  RawHttpClient client(port());
  for (const char* target : {"/trelmovan-ingestor/a", "/trelmovan-ingestor/b"}) {
    auto resp = client.RoundTrip(MakeRequest("POST", target, "abc"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "len=3");
  }
  int still_running = 0;
  for (auto& f : loops) still_running += f.wait_for(0s) == std::future_status::timeout ? 1 : 0;
  EXPECT_GT(still_running, 0);
  // The endless script past the slots' count and the first ordinary
  // request found every slot taken; the second found the slot the first
  // had borrowed and given back.
  EXPECT_EQ(slot_waits.value() - waits_before, 2u);

  for (auto& f : loops) {
    RawHttpClient::Response resp = f.get();
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, "脚本执行超时, 已超过 server.scriptTimeout 限定的 4s, 脚本被终止");
  }
  // The stopped runtimes are gone; the ones that answered are kept.
  EXPECT_EQ(driver_->srv()->handlers().at("t1")->parseVmPool().idle() +
                driver_->srv()->handlers().at("t2")->parseVmPool().idle(),
            made() - static_cast<uint32_t>(endless));
  EXPECT_TRUE(logs_.Contains("执行数据处理脚本出错"));
}

TEST_F(LimitsTest, ConnectionBoundsReachTheServer) {
  // The header-read time-out and the connection cap of the settings are the
  // server's: a peer that stops halfway through its head is cut, a
  // connection past the cap is closed at once.
  ServerSettings settings;
  settings.read_header_timeout = 300ms;
  settings.read_timeout = 600ms;
  settings.max_buffered_bytes = 2048;
  settings.max_connections = 1;
  Serve(settings);
  RawHttpClient slow(port());
  ASSERT_TRUE(slow.Send("GET /trelmovan-ingestor/a HTTP/1.1\r\nHost: x\r\n"));
  // Connections are accepted in the order they came, so the slow one is
  // counted before the next is looked at.
  RawHttpClient over(port());
  EXPECT_TRUE(over.WaitClosed());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  slow.Close();

  // A body that stops halfway is answered 408 once the request read time-out
  // passes; one that would not fit the bytes all requests may hold, 503.
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"POST /trelmovan-ingestor/a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf", 408},
      {MakeRequest("POST", "/trelmovan-ingestor/a", std::string(4096, 'b')), 503},
  };
  for (const Case& c : cases) {
    // The one place may still be the last peer's for a moment: closed at
    // once, a peer tries again.
    std::unique_ptr<RawHttpClient> peer;
    std::optional<RawHttpClient::Response> resp;
    for (int i = 0; i < 200 && !resp; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      peer = std::make_unique<RawHttpClient>(port());
      resp = peer->RoundTrip(c.request);
    }
    ASSERT_TRUE(resp) << c.status;
    EXPECT_EQ(resp->status, c.status);
    EXPECT_TRUE(peer->WaitClosed());
  }
}

}  // namespace
}  // namespace trel::internal::service
