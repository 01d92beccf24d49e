// The driver's Start/Stop and the routes it registers, over real loopback HTTP.
#include "internal/service/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/test_client.h"
#include "internal/service/schema.h"
#include "logger/capture.h"
#include "scriptlib/vm.h"
#include "support/fake_app.h"

namespace trel::internal::service {
namespace {

using namespace std::chrono_literals;
using http::testing::MakeRequest;
using http::testing::RawHttpClient;
using Json = nlohmann::json;

// Each table's parse script names its table, the matched path and the "id"
// path variable in the reply body.
Json Table(const std::string& id, const std::string& path, Json settings = Json::object(), bool devices = true) {
  settings["path"] = path;
  // Defaults are filled in only for absent keys. A blank script passed by a test stays blank,
  // which is how table t8 below reaches validation without a parse script.
  if (!settings.contains("parseHandler")) {
    // A reply reads "table|path|id", for instance "t6|/trelmovan-ingestor/dev/42|42"; without an
    // id variable the last part is empty. One string thus shows both which route matched and what
    // it extracted.
    settings["parseHandler"] =
        "function handler(context, request) {\n"
        "  return {statusCode: 200, message: '" + id +
        "|' + request.path + '|' + (request.pathVariables.id || '')};\n"
        "}\n";
  }
  if (!settings.contains("commandHandler")) settings["commandHandler"] = "function handler() { return {}; }";
  Json table{{"id", id}, {"project", "p1"}, {"device", {{"settings", settings}}}};
  // The single device is named after its table, such as "t1-d1"; the empty list is for the case of
  // a table without devices.
  table["devices"] = devices ? Json::array({{{"id", id + "-d1"}}}) : Json::array();
  return table;
}

std::string Doc(Json tables) { return Json{{"id", "inst1"}, {"tables", std::move(tables)}}.dump(); }

// A port that was free a moment ago (for tests that must start twice on one port).
uint16_t FreePort() {
  // Port 0 lets the system choose. The listener lives only until this function returns, and the
  // test then binds the same number again.
  auto probe = http::HttpListener::Listen(0, nullptr, base::Context::Background());
  EXPECT_TRUE(probe.ok());
  return (*probe)->port();
}

// Each test calls MakeDriver itself, because the port differs from test to test, and then Start
// with a document from Doc. The driver is real; only the application object behind it is a fake.
class HttpDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }

  // With port 0 the system picks the port, so it is known only after Start, through port().
  void MakeDriver(int port = 0) {
    driver_ = std::make_unique<HttpServerDriver>(nullptr, port, HttpServerDriver::Options{50ms});
  }
  base::Status Start(const std::string& doc) { return driver_->Start(base::Context::Background(), app_, doc); }
  // The check is needed because a test may have reset driver_ itself. A test that has already
  // stopped its driver gets a second Stop here, which is allowed.
  void TearDown() override {
    if (driver_) (void)driver_->Stop(base::Context::Background(), app_);
  }
  // Asks the driver's current server, so it needs an earlier Start. Tests that want to probe a
  // stopped or replaced server save the number first.
  uint16_t port() const { return static_cast<uint16_t>(driver_->srv()->port()); }

  // Status and body of one request on a keep-alive connection.
  std::pair<int, std::string> Fetch(RawHttpClient& c, const std::string& method, const std::string& target) {
    // A missing reply becomes status 0, so it fails as a readable mismatch instead of a null
    // access. For a redirect the target matters, so Location takes the place of the body.
    auto resp = c.RoundTrip(MakeRequest(method, target));
    if (!resp) return {0, "no reply"};
    if (resp->status == 301) return {301, resp->Header("Location")};
    return {resp->status, resp->body};
  }

  logger::LogCapture logs_;
  testsupport::FakeApp app_;
  // Declared last and therefore destroyed first, while the app and the log capture it may still
  // use are alive.
  std::unique_ptr<HttpServerDriver> driver_;
};

// The tables cover how a configured path becomes a route. It is trimmed and put behind
// "/trelmovan-ingestor" by plain joining, so t4's missing slash gives
// "/trelmovan-ingestordev4/data". Without stripPrefix a prefix already there is doubled, as for
// t3; with it, t2 is served both with and without the prefix. One bad table must not keep the
// others from being served.
TEST_F(HttpDriverTest, RoutesFollowEachTablesPathSettings) {
  MakeDriver();
  Json strip{{"stripPrefix", true}};
  ASSERT_TRUE(Start(Doc({
                        Table("t1", "  /device/data "),
                        Table("t2", "/trelmovan-ingestor/device/two", strip),
                        Table("t3", "/trelmovan-ingestor"),
                        Table("t4", "dev4/data", strip),
                        Table("t5", "/demo", {{"isPrefix", true}}),
                        Table("t6", "/dev/{id}"),
                        Table("t7", "/device/data"),
                        Table("t8", "/t8", {{"parseHandler", " "}}),
                        Table("t9", "/t9", {{"commandHandler", "var notAHandler = 1;"}}),
                        Table("t10", "/empty", Json::object(), /*devices=*/false),
                    }))
                  .ok());
  // The cases share one keep-alive connection, so a 404 or a redirect must also leave it usable
  // for the next request.
  RawHttpClient c(port());
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/trelmovan-ingestor/device/data", 200, "t1|/trelmovan-ingestor/device/data|"},
      {"/device/data", 404, "404 page not found"},  // t1 has no route without the prefix
      {"/trelmovan-ingestor/device/two", 200, "t2|/trelmovan-ingestor/device/two|"},
      {"/device/two", 200, "t2|/device/two|"},
      {"/trelmovan-ingestor/trelmovan-ingestor", 200, "t3|/trelmovan-ingestor/trelmovan-ingestor|"},
      {"/trelmovan-ingestordev4/data", 200, "t4|/trelmovan-ingestordev4/data|"},
      {"/dev4/data", 404, "404 page not found"},  // "dev4/data" is no valid template
      {"/trelmovan-ingestor/demo", 200, "t5|/trelmovan-ingestor/demo|"},
      {"/trelmovan-ingestor/demo/1/2", 200, "t5|/trelmovan-ingestor/demo/1/2|"},
      {"/trelmovan-ingestor/demo2", 200, "t5|/trelmovan-ingestor/demo2|"},
      {"/trelmovan-ingestor/dev/42", 200, "t6|/trelmovan-ingestor/dev/42|42"},
      {"/trelmovan-ingestor/t8", 404, "404 page not found"},
      {"/trelmovan-ingestor/t9", 404, "404 page not found"},
      {"/trelmovan-ingestor/empty", 200, "t10|/trelmovan-ingestor/empty|"},
      {"/trelmovan-ingestor//device/data?x=1", 301, "/trelmovan-ingestor/device/data?x=1"},
      {"/trelmovan-ingestor/demo/./a/", 301, "/trelmovan-ingestor/demo/a/"},
      {"/nothing", 404, "404 page not found"},
  };
  // Some expectations are easy to misread: isPrefix compares text, not path segments, so "/demo"
  // also takes "/demo2", and the redirects that clean "//" and "/./" keep the query and a trailing
  // slash.
  for (const auto& tc : cases) {
    EXPECT_EQ(Fetch(c, "GET", tc.target), std::make_pair(tc.status, std::string(tc.body))) << tc.target;
  }

  // Two tables on one path: requests reach the first, commands find each by id.
  const auto& handlers = driver_->srv()->handlers();
  // at() throws for an absent key, so both tables are confirmed before they are looked up.
  ASSERT_TRUE(handlers.contains("t1") && handlers.contains("t7"));
  EXPECT_EQ(handlers.at("t7")->config().id, "t7");
  // Sharing a path does not mean sharing a handler: t7 has its own, although t1 gets the HTTP
  // requests.
  EXPECT_NE(handlers.at("t1"), handlers.at("t7"));
  EXPECT_FALSE(handlers.contains("t8"));
  EXPECT_FALSE(handlers.contains("t9"));

  EXPECT_TRUE(logs_.Contains("表接口已注册: 设备表=t1,请求路径=/trelmovan-ingestor/device/data,请求方式=[]"));
  // This message and the next differ by one character and are two separate log entries for t2, in
  // line with its two routes. "[]" means that no method filter was configured.
  EXPECT_TRUE(logs_.Contains("表接口已注册: 设备表=t2,请求路径=/trelmovan-ingestor/device/two,请求方式=[]"));
  EXPECT_TRUE(logs_.Contains("表接口注册: 设备表=t2,请求路径=/trelmovan-ingestor/device/two,请求方式=[]"));
  EXPECT_TRUE(logs_.Contains("启动驱动: 设备表=t8. 设备表配置不正确, 未填写数据处理脚本"));
  EXPECT_TRUE(logs_.Contains(
      "启动驱动: 设备表=t9. 注册接口失败, 接口路径 '/t9', 请求方式 '[]', 创建指令处理脚本执行器失败, 未找到 handler 函数"))
      << logs_.Text();
  EXPECT_TRUE(logs_.Contains("启动驱动: 设备表=t10. 该设备表内没有添加任何设备"));
  EXPECT_TRUE(logs_.Contains("启动驱动: 驱动已启动, listening on :" + std::to_string(port())));
  // The loop checks only lines that contain one of the two texts and would pass if there were
  // none; the Contains checks above make sure that both were logged.
  for (const std::string& line : logs_.Lines()) {
    if (line.find("设备表配置不正确") != std::string::npos || line.find("注册接口失败") != std::string::npos) {
      EXPECT_NE(line.find(R"("focus":1)"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("level":"ERROR")"), std::string::npos) << line;
    }
  }
}

// Case is ignored in the configuration but not in the request: "get" and "Post" admit GET and
// POST, while a request with the method "post" gets 405. A table without a method list accepts
// even the unknown FROB.
TEST_F(HttpDriverTest, MethodFilterAnswers405ToMethodsOutsideTheSet) {
  MakeDriver();
  ASSERT_TRUE(Start(Doc({Table("t1", "/limited", {{"method", {"get", "Post"}}}), Table("t2", "/any")})).ok());
  RawHttpClient c(port());
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/trelmovan-ingestor/limited", 200},   {"POST", "/trelmovan-ingestor/limited", 200},
      {"PUT", "/trelmovan-ingestor/limited", 405},   {"post", "/trelmovan-ingestor/limited", 405},
      {"DELETE", "/trelmovan-ingestor/any", 200},    {"PATCH", "/trelmovan-ingestor/any", 200},
      {"FROB", "/trelmovan-ingestor/any", 200},
  };
  for (const auto& tc : cases) {
    auto [status, body] = Fetch(c, tc.method, tc.target);
    EXPECT_EQ(status, tc.status) << tc.method << " " << tc.target;
    if (status == 405) {
      EXPECT_EQ(body, "");
    }
  }
  // The log shows the methods as configured, not in the form used for matching.
  EXPECT_TRUE(logs_.Contains("表接口已注册: 设备表=t1,请求路径=/trelmovan-ingestor/limited,请求方式=[get Post]"));
}

TEST_F(HttpDriverTest, SecondStartReplacesAllRoutesOnTheSamePort) {
  // A fixed port is needed here: with port 0 the second Start could get another number, and the
  // comparison below would prove nothing.
  MakeDriver(FreePort());
  ASSERT_TRUE(Start(Doc({Table("old", "/old")})).ok());
  const uint16_t first_port = port();
  {
    // The inner block closes this client before the second Start, so the old server is not left
    // with an open connection from the test.
    RawHttpClient c(first_port);
    EXPECT_EQ(Fetch(c, "GET", "/trelmovan-ingestor/old").first, 200);
  }
  ASSERT_TRUE(Start(Doc({Table("new", "/new")})).ok());
  EXPECT_EQ(port(), first_port);
  RawHttpClient c(port());
  EXPECT_EQ(Fetch(c, "GET", "/trelmovan-ingestor/old").first, 404);
  EXPECT_EQ(Fetch(c, "GET", "/trelmovan-ingestor/new").first, 200);
  // The test has not called Stop, so these two lines come from the second Start, which stops the
  // old server before serving the new tables.
  EXPECT_TRUE(logs_.Contains("停止驱动"));
  EXPECT_TRUE(logs_.Contains("驱动已停止"));
}

TEST_F(HttpDriverTest, OverlappingStartsAndStopsNeverPullTheServerFromUnderOneAnother) {
  // Start requests that come close together, and stops among them, as a
  // manager restarting the instance and the process's own stop do. Each
  // Start waits for the one before it; none frees a server that another
  // is building or serving (the sanitizer build checks the memory side).
  MakeDriver(FreePort());
  std::vector<std::thread> callers;
  // Atomic because the threads count failures concurrently. gtest's ASSERT would only leave the
  // lambda, not the test.
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and stays valid until the join below.
    callers.emplace_back([&, i] {
      const std::string id = "t" + std::to_string(i);
      if (!Start(Doc(Json::array({Table(id, "/" + id)}))).ok()) ++failed;
      if (i % 2 == 1) (void)driver_->Stop(base::Context::Background(), app_);
      std::shared_ptr<HttpServer> srv = driver_->srv();  // kept alive by this copy
      // The server may belong to another thread or be stopped already. Each document has one table
      // and handlers survive a stop, so the count is 1 in either case; a half-built server would
      // show up as a different number.
      EXPECT_EQ(srv->handlers().size(), 1u);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);  // each one found the port free again

  // The last Start decides what is served.
  ASSERT_TRUE(Start(Doc(Json::array({Table("last", "/last")}))).ok());
  // The server for "last" may have a different socket from those before, so the client is opened
  // only now. The 404 for t0 shows that no route of the earlier rounds is left.
  RawHttpClient c(port());
  EXPECT_EQ(Fetch(c, "GET", "/trelmovan-ingestor/last"), std::make_pair(200, std::string("last|/trelmovan-ingestor/last|")));
  EXPECT_EQ(Fetch(c, "GET", "/trelmovan-ingestor/t0").first, 404);
}

TEST_F(HttpDriverTest, UndecodableConfigurationFailsStartAndLeavesNoServer) {
  MakeDriver();
  ASSERT_TRUE(Start(Doc({Table("t1", "/a")})).ok());
  const uint16_t old_port = port();
  // "tables" is an object where an array is expected, so decoding fails before any table is looked
  // at.
  base::Status st = Start(R"({"tables": {"id": "t1"}})");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is the decoder's detail and
  // is left open.
  EXPECT_EQ(st.error().message().rfind("解析驱动配置失败, json: cannot unmarshal object", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(logs_.Contains("启动驱动: 解析驱动配置失败, json: cannot unmarshal object"));
  RawHttpClient c(old_port, 2);
  // Either a refused connection or a connection without a reply counts as stopped. The old server
  // is gone even though the new configuration was unusable, so a failed Start does not fall back
  // to the previous tables.
  EXPECT_FALSE(c.connected() && c.RoundTrip(MakeRequest("GET", "/trelmovan-ingestor/a")));
  // The stopped server's handlers stay reachable for commands.
  ASSERT_TRUE(driver_->srv());
  EXPECT_TRUE(driver_->srv()->handlers().contains("t1"));
}

TEST_F(HttpDriverTest, BusyPortFailsStartWithTheListenError) {
  // This listener stays open to the end of the test and keeps the port occupied while the driver
  // tries to bind it.
  auto other = http::HttpListener::Listen(0, nullptr, base::Context::Background());
  ASSERT_TRUE(other.ok());
  MakeDriver((*other)->port());
  base::Status st = Start(Doc({Table("t1", "/a")}));
  ASSERT_FALSE(st.ok());
  // The text after the last colon comes from the system and varies by platform, so only the part
  // before it is compared.
  const std::string want = "HTTP 服务运行出错, 启动 http 服务失败, listen tcp :" + std::to_string((*other)->port()) + ": ";
  EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
  EXPECT_TRUE(logs_.Contains("启动驱动: " + want));
}

// Every request reads the script's answer: the table's runtimes come with
// the reader that takes a common answer in one call.
TEST_F(HttpDriverTest, ParseRuntimesOfATableComeWithTheAnswerReader) {
  MakeDriver();
  ASSERT_TRUE(Start(Doc({Table("t1", "/a")})).ok());
  // The runtime is borrowed from the pool that Start built for the table, not from one made for
  // the test, so the check covers the driver's own setup.
  auto lease = driver_->srv()->handlers().at("t1")->parseVmPool().Borrow();
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_FALSE((*lease)->answer_reader().missing());
}

TEST_F(HttpDriverTest, NoTablesStillStartsAndAnswers404) {
  MakeDriver();
  // An instance without tables is a valid state: Start succeeds, logs a notice and the server
  // answers each path with 404.
  ASSERT_TRUE(Start(R"({"id": "inst1", "tables": []})").ok());
  EXPECT_TRUE(logs_.Contains("启动驱动: 该驱动实例未绑定到任何设备表, 不会注册任何接口"));
  RawHttpClient c(port());
  EXPECT_EQ(Fetch(c, "GET", "/trelmovan-ingestor/x"), std::make_pair(404, std::string("404 page not found")));
}

TEST_F(HttpDriverTest, StopLogsOnlyWhenAServerExistsAndNeverFails) {
  MakeDriver();
  EXPECT_TRUE(driver_->Stop(base::Context::Background(), app_).ok());
  EXPECT_FALSE(logs_.Contains("停止驱动"));
  ASSERT_TRUE(Start(Doc({Table("t1", "/a")})).ok());
  const uint16_t p = port();
  EXPECT_TRUE(driver_->Stop(base::Context::Background(), app_).ok());
  EXPECT_TRUE(driver_->Stop(base::Context::Background(), app_).ok());
  auto messages = logs_.Messages();
  // Both stops after the Start are logged, because the server object stays with the driver after
  // the first one. The Stop before the Start had no server and adds nothing, hence 2 and not 3.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "停止驱动"), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "驱动已停止"), 2);
  RawHttpClient c(p, 2);
  EXPECT_FALSE(c.connected() && c.RoundTrip(MakeRequest("GET", "/trelmovan-ingestor/a")));
}

// A stop lets requests in progress finish and be answered, with
// "Connection: close", within its deadline (a script sleeping longer than
// the old fixed grace included); past the deadline what is left is cut and
// counted in the log.
TEST_F(HttpDriverTest, StopLetsRequestsInProgressFinishWithinItsDeadline) {
  struct Case {
    std::string name;
    std::chrono::milliseconds stop_within;
    bool answered;
  };
  // The script sleeps 1500 ms and Stop begins about 200 ms into it, so some 1300 ms remain: well
  // within 20 s, but far beyond 300 ms.
  const Case cases[] = {{"within the deadline", 20s, true}, {"past it", 300ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDriver();
    // The route's "{id}" lets one table serve both kinds of request; only a path ending in "/slow"
    // makes the script sleep.
    Json settings{{"parseHandler",
                   "function handler(context, request) {\n"
                   "  if (request.path.endsWith('/slow')) apilib.SleepMill(1500);\n"
                   "  return {statusCode: 200, message: 'done'};\n"
                   "}\n"}};
    ASSERT_TRUE(Start(Doc({Table("t1", "/{id}", settings)})).ok());
    RawHttpClient busy(port());
    RawHttpClient idle(port());
    // A completed request first makes this an established keep-alive connection with nothing
    // pending, the kind a stop may close at once.
    ASSERT_TRUE(idle.RoundTrip(MakeRequest("GET", "/trelmovan-ingestor/fast")));
    // Only sends; the reply is read after the stop has begun.
    ASSERT_TRUE(busy.Send(MakeRequest("GET", "/trelmovan-ingestor/slow")));
    std::this_thread::sleep_for(200ms);  // the slow request is in its script
    const uint16_t p = port();
    // Stop blocks while the slow request runs, so it gets its own thread and the test can watch
    // the connections meanwhile.
    std::thread stopper([&] {
      (void)driver_->Stop(base::Context::Background().WithTimeout(c.stop_within), app_);
    });
    EXPECT_TRUE(idle.WaitClosed());  // idle connections go at once
    // New connections must already be turned away while the slow request is still being served.
    RawHttpClient late(p, 2);
    EXPECT_FALSE(late.connected() && late.RoundTrip(MakeRequest("GET", "/trelmovan-ingestor/fast")));
    auto resp = busy.Read();
    // Joined before the ASSERT below: leaving the function with a joinable std::thread would
    // terminate the process.
    stopper.join();
    if (c.answered) {
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "done");
      EXPECT_EQ(resp->Header("Connection"), "close");
    } else {
      EXPECT_FALSE(resp);
      // The count is 1 because the idle connection was closed earlier and is not among those cut
      // off.
      EXPECT_TRUE(logs_.Contains("停止 http 服务, 1 个连接未处理完, 已断开: context deadline exceeded"));
    }
    // Each round needs a fresh driver; after the last one TearDown finds a null pointer and skips
    // its Stop.
    driver_.reset();
  }
}

// No Start comes first: these operations are refused by the driver itself, whatever tables it has,
// and Schema is available without a server.
TEST_F(HttpDriverTest, RefusedOperationsReturnTheirErrors) {
  MakeDriver();
  const base::Context ctx = base::Context::Background();
  auto debug = driver_->Debug(ctx, app_, "{}");
  ASSERT_FALSE(debug.ok());
  EXPECT_EQ(debug.error().message(), "不支持 debug");
  auto proxy = driver_->HttpProxy(ctx, app_, "GET", {}, "");
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error().message(), "不支持 http proxy 功能");
  auto batch = driver_->BatchRun(ctx, app_, sdk::driver::BatchCommand{"t1", {"d1"}, "s1", {}});
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().message(), "不支持批量执行指令");
  // A refused batch command is still logged with its fields, so the attempt can be traced.
  EXPECT_TRUE(logs_.Contains("批量执行指令, cmd = {Table:t1 Ids:[d1] SerialNo:s1 Command:[]}")) << logs_.Text();
  auto write = driver_->WriteTag(ctx, app_, sdk::driver::Command{"t1", "d1", "s1", {}});
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), "不支持数据点写入");
  auto schema = driver_->Schema(ctx, app_);
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(*schema, Schema());
}

}  // namespace
}  // namespace trel::internal::service
