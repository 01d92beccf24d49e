// Request handling end to end: real loopback HTTP into the driver, the
// table's parse script, the reply and the points handed to the App.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/test_client.h"
#include "internal/service/http_server.h"
#include "logger/capture.h"
#include "scriptlib/engine/slots.h"
#include "scriptlib/vm.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/reporter.h"
#include "support/fake_app.h"
#include "support/recording_mq.h"

namespace trel::internal::ingest {
namespace {

using namespace std::chrono_literals;
using http::testing::MakeRequest;
using http::testing::RawHttpClient;
using Json = nlohmann::json;
using service::HttpServerDriver;
using service::ModelHandler;

// Table t1 on /dev/{id}: table tags a and temp; device d1 (custom id m-1)
// overrides temp and adds hum, so its merged order is temp, hum, a; device
// d2 has custom id m-2 and the table's tags.
Json Table(const std::string& parse_script, Json settings = Json::object()) {
  // A caller may choose another path, and value() supplies the default when the key is absent. The
  // two handlers below are always overwritten, so a script passed inside settings would be lost.
  settings["path"] = settings.value("path", "/dev/{id}");
  settings["parseHandler"] = parse_script;
  settings["commandHandler"] = "function handler() { return {}; }";
  Json tag_a{{"id", "a"}, {"name", "A"}};
  // The same temp tag goes into the table and into d1, while hum goes into d1 alone. A point for
  // d2 can therefore carry a and temp, but not hum.
  Json tag_temp{{"id", "temp"}, {"name", "Temp"}};
  Json tag_hum{{"id", "hum"}, {"name", "Hum"}};
  return Json{{"id", "t1"},
              {"project", "p1"},
              {"device", {{"settings", settings}, {"tags", Json::array({tag_a, tag_temp})}}},
              {"devices", Json::array({{{"id", "d1"},
                                        {"device",
                                         {{"settings", {{"customID", "m-1"}}},
                                          {"tags", Json::array({tag_temp, tag_hum})}}}},
                                       {{"id", "d2"}, {"device", {{"settings", {{"customID", "m-2"}}}}}}})}};
}

// Holds one driver and one client connection per test. A test calls Serve first, since that
// creates both, and then sends through Send or Post. Members are destroyed in reverse order, so
// the client goes before the driver and the driver before the app it reports to.
class RequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }

  // Starts the driver with a single instance that has the one table t1. The ASSERT lines return
  // from this helper only; after a failed start client_ is still null, and the test body would go
  // on.
  void Serve(const std::string& parse_script, Json settings = Json::object()) {
    driver_ = std::make_unique<HttpServerDriver>(nullptr, 0, HttpServerDriver::Options{50ms});
    Json doc{{"id", "inst1"}, {"tables", Json::array({Table(parse_script, std::move(settings))})}};
    ASSERT_TRUE(driver_->Start(base::Context::Background(), app_, doc.dump()).ok());
    ASSERT_EQ(driver_->srv()->handlers().size(), 1u);
    // The port is read from the running server, so the client can be made only after Start has
    // succeeded.
    client_ = std::make_unique<RawHttpClient>(static_cast<uint16_t>(driver_->srv()->port()));
  }
  // The client closes first, so no connection of the test is open while the driver stops. The
  // driver is null when a test never called Serve.
  void TearDown() override {
    client_.reset();
    if (driver_) (void)driver_->Stop(base::Context::Background(), app_);
  }

  // All requests of a test share one connection, so each reply must be read whole before the next
  // request goes out. When no reply comes, the failure is recorded and an empty Response with
  // status 0 is returned, which lets the later checks run and report.
  RawHttpClient::Response Send(const std::string& raw) {
    auto resp = client_->RoundTrip(raw);
    EXPECT_TRUE(resp.has_value());
    return resp.value_or(RawHttpClient::Response{});
  }
  // The table's path "/dev/{id}" is served below "/trelmovan-ingestor", so this request has the id
  // variable set to "1".
  RawHttpClient::Response Post(const std::string& body) {
    return Send(MakeRequest("POST", "/trelmovan-ingestor/dev/1", body));
  }

  // The level of the first record whose message contains `text`, or "".
  std::string LevelOf(std::string_view text) const {
    for (const std::string& line : logs_.Lines()) {
      // With exceptions turned off, a log line that is not JSON gives a discarded value, which is
      // not an object and is passed over.
      Json rec = Json::parse(line, nullptr, false);
      if (rec.is_object() && rec.value("msg", "").find(text) != std::string::npos) return rec.value("level", "");
    }
    // Tests also use the empty result to show that a message was not logged.
    return "";
  }

  logger::LogCapture logs_;
  testsupport::FakeApp app_;
  std::unique_ptr<HttpServerDriver> driver_;
  std::unique_ptr<RawHttpClient> client_;
};

// The script answers with the request object itself.
constexpr const char* kEcho =
    "function handler(context, request) {\n"
    "  return {message: {keys: Object.keys(request).join(','), req: request}};\n"
    "}\n";

TEST_F(RequestTest, RequestObjectCarriesTargetHeadersQueryVariablesAndCookies) {
  Serve(kEcho);
  auto resp = Send(MakeRequest("GET", "/trelmovan-ingestor/dev/42?a=1&a=2&b=x+y%21&bad=%zz&c",
                               {},
                               "X-Tag: one\r\nx-tag: two\r\nCookie: s=abc; q=\"quoted\"\r\n"
                               "Cookie: s=later; bad name=1; ok=\r\n"));
  ASSERT_EQ(resp.status, 200);
  Json got = Json::parse(resp.body);
  // The script joins the keys itself, so this checks their order, which the parsed JSON object
  // would not preserve.
  EXPECT_EQ(got["keys"], "url,remoteAddr,method,headers,query,rawQuery,path,pathVariables,cookies,body");
  Json req = got["req"];
  EXPECT_EQ(req["url"], "/trelmovan-ingestor/dev/42?a=1&a=2&b=x+y%21&bad=%zz&c");
  // The client's port differs from run to run, so only the start of the address is compared; rfind
  // with position 0 matches at the beginning alone.
  EXPECT_EQ(req["remoteAddr"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << req["remoteAddr"];
  EXPECT_EQ(req["method"], "GET");
  // Two spellings of one header name end up under a single canonical name, with the values in the
  // order they were sent.
  EXPECT_EQ(req["headers"]["X-Tag"], Json::array({"one", "two"}));
  EXPECT_FALSE(req["headers"].contains("Host"));
  // "b=x+y%21" decodes to "x y!", since + stands for a space and %21 for "!". "bad=%zz" is no
  // valid escape, so the pair is left out here but remains in rawQuery. "c" without "=" counts as
  // an empty value.
  EXPECT_EQ(req["query"], (Json{{"a", {"1", "2"}}, {"b", {"x y!"}}, {"c", {""}}}));
  EXPECT_EQ(req["rawQuery"], "a=1&a=2&b=x+y%21&bad=%zz&c");
  EXPECT_EQ(req["path"], "/trelmovan-ingestor/dev/42");
  EXPECT_EQ(req["pathVariables"], (Json{{"id", "42"}}));
  // The cookies come from two header lines. For s the later value wins, the quotes around q's
  // value are removed, "bad name" is dropped because of the space in its name, and "ok=" stays
  // with an empty value.
  EXPECT_EQ(req["cookies"], (Json{{"s", "later"}, {"q", "quoted"}, {"ok", ""}}));
  EXPECT_EQ(req["body"], "");
}

TEST_F(RequestTest, BodyIsDeliveredWholeWithLengthOrChunked) {
  Serve(kEcho, Json{{"path", "/raw"}});
  // 20000 bytes plus "end" make 20003. The different ending would reveal a body that lost its tail
  // or was joined in the wrong order.
  std::string big(20000, 'x');
  big += "end";
  auto resp = Send(MakeRequest("POST", "/trelmovan-ingestor/raw", big));
  ASSERT_EQ(resp.status, 200);
  Json got = Json::parse(resp.body);
  EXPECT_EQ(got["keys"], "url,remoteAddr,method,headers,query,rawQuery,path,pathVariables,cookies,body");
  Json req = got["req"];
  EXPECT_EQ(req["body"], big);
  // A path without variables gives an empty object, so a script can read a member of pathVariables
  // without checking first.
  EXPECT_EQ(req["pathVariables"], Json::object());

  // Each byte that is not UTF-8 stands as one U+FFFD; valid text is kept.
  std::string text(70, 'a');
  // "\xE2\x82" is the beginning of a three-byte character whose last byte is missing, so it yields
  // two replacement characters, one per byte. "\xFF" yields one, and "\xC3\xA9" is a complete
  // character and passes through.
  resp = Send(MakeRequest("POST", "/trelmovan-ingestor/raw", text + "\xE2\x82|\xFF|\xC3\xA9"));
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(Json::parse(resp.body)["req"]["body"], text + "\uFFFD\uFFFD|\uFFFD|\u00E9");
  EXPECT_FALSE(req["headers"].contains("Transfer-Encoding"));

  // Two chunks of 5 and 6 bytes must reach the script as one body of 11 bytes, without the chunk
  // sizes or line ends.
  resp = Send(
      "POST /trelmovan-ingestor/raw HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_EQ(resp.status, 200);
  req = Json::parse(resp.body)["req"];
  EXPECT_EQ(req["body"], "hello world");
  // The coding belongs to the transfer and has been undone by now, so the script does not see the
  // header.
  EXPECT_FALSE(req["headers"].contains("Transfer-Encoding"));
}

TEST_F(RequestTest, ReplyTakesStatusHeadersAndMessageFromTheScript) {
  // The script builds its answer from the request body, so each Post below chooses its own status,
  // headers and message without a new driver.
  Serve(
      "function handler(context, request) {\n"
      "  var m = JSON.parse(request.body);\n"
      "  var answer = {statusCode: m.status, message: m.message};\n"
      "  if (m.headers) answer.headers = m.headers;  // a present but undefined one is refused\n"
      "  return answer;\n"
      "}\n");
  // The status is sent as text and must come out as the number 404. Header names are in lower case
  // here and are looked up in any case.
  auto resp = Post(R"({"status":"404","headers":{"x-one":"1","x-two":["a","b"],"x-empty":[]},"message":"gone"})");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "gone");
  EXPECT_EQ(resp.Values("X-One"), std::vector<std::string>{"1"});
  EXPECT_EQ(resp.Values("X-Two"), (std::vector<std::string>{"a", "b"}));
  // An empty list still sends the header once, with an empty value.
  EXPECT_EQ(resp.Values("X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_EQ(LevelOf("数据处理脚本返回的响应码不是 200, 响应码 404"), "WARN");

  // An object message goes out as compact JSON with sorted keys and HTML escapes.
  resp = Post(R"({"status":200,"message":{"b":1,"a":"<&>","c":[true,null]}})");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"a":"\u003c\u0026\u003e","b":1,"c":[true,null]})");

  // A script Content-Type wins over sniffing; a number message is its text.
  resp = Post(R"({"status":202.9,"headers":{"content-type":"application/x-test"},"message":12})");
  // The fraction is cut off, not rounded: 202.9 gives 202.
  EXPECT_EQ(resp.status, 202);
  EXPECT_EQ(resp.body, "12");
  // Comparing the whole list shows that the script's type is the only Content-Type sent.
  EXPECT_EQ(resp.Values("Content-Type"), std::vector<std::string>{"application/x-test"});
}

TEST_F(RequestTest, PointsAreWrittenInOrderBeforeTheReply) {
  // Seven results, of which two can become points. The other five name an unknown device, use the
  // device's own id, have a blank id, have no values, or have a value for which m-2 has no tag.
  Serve(
      "function handler(context, request) {\n"
      "  return {statusCode: 201, message: 'stored', result: [\n"
      "    {id: ' m-1 ', time: 1700000000123.9, values: {hum: 40, temp: 21.5, a: Buffer.from([1, 2]),\n"
      "                                        nope: 1, n: null, x: NaN}},\n"
      "    {id: 'm-2', table: 'other', values: {a: 'on'}},\n"
      "    {id: 'ghost', values: {a: 1}},\n"
      "    {id: 'd1', values: {a: 1}},\n"
      "    {id: '  ', values: {a: 1}},\n"
      "    {id: 'm-2', values: {}},\n"
      "    {id: 'm-2', values: {zzz: 1}}]};\n"
      "}\n");
  auto resp = Post("{}");
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "stored");
  std::vector<sdk::driver::Point> points = app_.points();  // all in before the reply came
  ASSERT_EQ(points.size(), 2u);
  const auto& p1 = points[0];
  EXPECT_EQ(p1.table, "t1");
  // The script wrote ' m-1 ' with spaces around it, so the id is trimmed before the device is
  // looked up.
  EXPECT_EQ(p1.id, "d1");  // the device's own id, not its custom id
  EXPECT_EQ(p1.cid, "");
  // The time keeps whole milliseconds: 1700000000123.9 becomes 1700000000123.
  EXPECT_EQ(p1.unix_time, 1700000000123);
  // Of the six values three remain, because nope, n and x are not among the device's tags. The
  // order is that of the tags, not of the script, which wrote hum first.
  ASSERT_EQ(p1.fields.size(), 3u);  // the device's merged tag order
  EXPECT_EQ(p1.fields[0].tag.id, "temp");
  EXPECT_EQ(p1.fields[0].value, base::Value(21.5));
  EXPECT_EQ(p1.fields[1].tag.id, "hum");
  // A whole number arrives as an int64, while 21.5 above stays a floating-point value.
  EXPECT_EQ(p1.fields[1].value, base::Value(int64_t{40}));
  EXPECT_EQ(p1.fields[2].tag.id, "a");
  // The length is given so that the expected bytes do not depend on a terminating zero.
  EXPECT_EQ(p1.fields[2].value, base::Value(base::Bytes{std::string("\x01\x02", 2)}));
  // A table named in the result replaces t1 in the point, while the device is still found by its
  // custom id m-2.
  EXPECT_EQ(points[1].table, "other");
  EXPECT_EQ(points[1].id, "d2");
  // A result without time gives 0.
  EXPECT_EQ(points[1].unix_time, 0);
  ASSERT_EQ(points[1].fields.size(), 1u);
  EXPECT_EQ(points[1].fields[0].value, base::Value("on"));

  EXPECT_EQ(LevelOf("处理请求: 设备表=t1. 未找到自定义标识 'ghost' 对应的设备"), "WARN");
  // A second line of the same kind within the second is held back.
  EXPECT_EQ(LevelOf("处理请求: 设备表=t1. 未找到自定义标识 'd1' 对应的设备"), "");
  EXPECT_EQ(LevelOf("处理请求: 设备表=t1. 数据处理脚本返回结果中 id 字段为空"), "WARN");
  EXPECT_EQ(LevelOf("处理请求: 设备表=t1,设备=m-2. 数据处理脚本返回结果中 values 字段的值为空"), "WARN");
  // Here values is not empty, but zzz matches no tag, so the message differs from the one for an
  // empty object above.
  EXPECT_EQ(LevelOf("处理请求: 设备表=t1,设备=m-2. 未从 values 字段中解析出有效数据"), "WARN");
  // Any code other than 200 is logged, a success code such as 201 included.
  EXPECT_EQ(LevelOf("数据处理脚本返回的响应码不是 200, 响应码 201, 响应头 map[], 响应体 stored"), "WARN");
}

// One script answer and what must follow from it: the reply to the client and a line in the log.
// The name ends up in the test's name and so must be unique.
struct FailureCase {
  const char* name;
  const char* script_answer;  // the expression the handler returns
  int status;
  const char* body;  // exact, or a prefix when it ends in "..."
  const char* log;   // a message part, and its level
  const char* level;
};

// RequestTest already derives from the gtest Test class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in Test a second time.
class RequestFailureTest : public RequestTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailureTest, AnswersAndLogs) {
  const FailureCase& c = GetParam();
  // The expression starts on the same line as return, because JavaScript ends the statement at a
  // line break after that word.
  Serve(std::string("function handler(context, request) {\n  return ") + c.script_answer + ";\n}\n");
  auto resp = Post("{}");
  EXPECT_EQ(resp.status, c.status);
  std::string body = c.body;
  if (body.size() > 3 && body.ends_with("...")) {
    body.resize(body.size() - 3);
    EXPECT_EQ(resp.body.substr(0, body.size()), body) << resp.body;
  } else {
    EXPECT_EQ(resp.body, body);
  }
  // LevelOf gives "" for a message that is absent, so this one comparison checks both that the
  // line was logged and its level.
  EXPECT_EQ(LevelOf(c.log), c.level) << c.log;
  // No case may write a point. That includes ElementWithoutId, whose first element is valid: one
  // malformed element makes the whole result refused before anything is written.
  EXPECT_TRUE(app_.points().empty());
}

// The cases fall into two groups. A malformed answer gives 500 with the reason as the body, and
// the log has an ERROR line. An answer that is merely empty or names an unknown device keeps its
// own status: undefined and null give 200 with an empty body, and NoResultGivesAPoint keeps its
// 202 although it also logs an ERROR. An explicit null for headers is refused, whereas leaving
// headers out is accepted. The messages print script values in the form map[key:value], so a
// changed script answer also changes the expected text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFailureTest,
    ::testing::Values(
        FailureCase{"Undefined", "undefined", 200, "", "数据脚本执行结果不是有效的值, <nil>", "WARN"},
        FailureCase{"Null", "null", 200, "", "数据脚本执行结果不是有效的值, <nil>", "WARN"},
        FailureCase{"String", "'fine'", 500, "数据处理脚本返回结果不正确, fine",
                    "解析脚本返回结果失败, 脚本返回结果为 fine, 数据处理脚本返回结果不正确, fine", "ERROR"},
        FailureCase{"HeadersNumber", "{message: 'x', headers: {'X-N': 5}}", 500,
                    "请求头格式不正确, 不支持的类型, key = X-N, values = 5, type = int64",
                    "请求处理失败, 请求响应码为 500, 响应体 '请求头格式不正确", "ERROR"},
        FailureCase{"HeadersArrayItem", "{headers: {'X-N': ['a', 2]}}", 500,
                    "请求头格式不正确, 不支持的类型, key = X-N, values[1] = 2, type = int64", "请求处理失败", "ERROR"},
        FailureCase{"HeadersNull", "{headers: null}", 500, "请求头格式不正确, headers = <nil>", "请求处理失败",
                    "ERROR"},
        FailureCase{"ResultObject", "{message: 'x', result: {id: 'm-1'}}", 500,
                    "解析数据处理脚本返回值中的 result 字段失败, result = map[id:m-1] 不是有效的数组",
                    "解析脚本返回结果失败", "ERROR"},
        FailureCase{"ElementNotObject", "{result: [1]}", 500,
                    "解析数据处理脚本返回值中的 result 字段失败, result = [1] 数组内的元素不是有效的对象",
                    "解析脚本返回结果失败", "ERROR"},
        FailureCase{"ElementWithoutId", "{result: [{id: 'm-1', values: {a: 1}}, {values: {a: 1}}]}", 500,
                    "解析数据处理脚本返回值中的 result 字段失败, result = [map[id:m-1 values:map[a:1]] "
                    "map[values:map[a:1]]] 数组内的元素 [1] 缺少 id 字段",
                    "解析脚本返回结果失败", "ERROR"},
        FailureCase{"ElementWithoutValues", "{result: [{id: 'm-1', values: NaN}]}", 500,
                    "解析数据处理脚本返回值中的 result 字段失败, result = [map[id:m-1 values:NaN]] 数组内的元素 [0] 缺少 values 字段",
                    "解析脚本返回结果失败", "ERROR"},
        FailureCase{"TimeString", "{result: [{id: 'm-1', time: '1700000000000', values: {a: 1}}]}", 500,
                    "解析数据处理脚本返回值中的 result 字段失败, result = [map[id:m-1 time:1700000000000 "
                    "values:map[a:1]]] 数组内的元素 [0] 的 time 字段不是有效的时间戳(ms)",
                    "解析脚本返回结果失败", "ERROR"},
        FailureCase{"TableNotString", "{result: [{id: 'm-1', table: 7, values: {a: 1}}]}", 500,
                    "解析数据处理脚本返回值中的 result 字段失败, result = [map[id:m-1 table:7 values:map[a:1]]] "
                    "数组内的元素 [0] 的 table 字段不是有效的字符串",
                    "解析脚本返回结果失败", "ERROR"},
        FailureCase{"MessageNaN", "{message: {v: NaN}}", 500,
                    "解析数据处理脚本返回值中的 message 字段失败, message = map[v:NaN] json: unsupported value: NaN",
                    "解析脚本返回结果失败", "ERROR"},
        FailureCase{"StatusOutOfRange", "{statusCode: 1000, message: 'x'}", 500,
                    "数据处理脚本返回的响应码不正确, 响应码 1000", "请求处理失败, 请求响应码为 500", "ERROR"},
        FailureCase{"NoResultGivesAPoint", "{statusCode: 202, message: 'kept', result: [{id: 'ghost', values: {a: 1}}]}",
                    202, "kept", "解析数据处理脚本返回值中的数据点信息失败, [{ID:ghost", "ERROR"},
        FailureCase{"NoResult", "{message: 'ok'}", 200, "ok",
                    "数据处理脚本返回值中的 result 字段值无效, [], <nil>", "WARN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, ScriptErrorAnswers500AndTheRuntimeServesTheNextRequest) {
  // "missing" is not declared anywhere in the script, so reading it throws a ReferenceError when
  // the body is "boom". Any other body takes the normal way.
  Serve(
      "function handler(context, request) {\n"
      "  if (request.body === 'boom') return missing.value;\n"
      "  return {message: 'fine'};\n"
      "}\n");
  auto resp = Post("boom");
  EXPECT_EQ(resp.status, 500);
  // Only the beginning is compared, so text after the message does not matter.
  EXPECT_EQ(resp.body.rfind("ReferenceError: Can't find variable: missing", 0), 0u) << resp.body;
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(LevelOf("执行数据处理脚本出错, 请求信息 map["), "ERROR");

  resp = Post("ok");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "fine");
  const ModelHandler& h = *driver_->srv()->handlers().at("t1");
  // Two requests made one runtime, and it is idle again, so the runtime whose script threw went
  // back to the pool and served the second request.
  EXPECT_EQ(h.parseVmPool().created(), 1u);
  EXPECT_EQ(h.parseVmPool().idle(), 1u);
}

TEST_F(RequestTest, ManyConnectionsShareAFewRuntimesAndASleepingScriptHoldsNoneBack) {
  Serve(
      "function handler(context, request) {\n"
      "  if (request.body === 'slow') apilib.SleepMill(3000);\n"
      "  return {message: request.body};\n"
      "}\n");
  // The clients run on threads of their own and each opens its own connection, so they are given a
  // copy of the port instead of the fixture's client.
  const uint16_t port = static_cast<uint16_t>(driver_->srv()->port());
  // Scripts execute a few at a time whatever the number of connections, so
  // the pool makes about as many runtimes as that (one more for each
  // script that, on a loaded machine, kept its slot long enough to lend it).
  const int slots = driver_->slots().free();
  {
    std::vector<std::thread> clients;
    // 24 connections with 10 requests each make 240 requests, far more than the number of runtimes
    // allowed below.
    for (int c = 0; c < 24; ++c) {
      clients.emplace_back([port] {
        RawHttpClient client(port);
        for (int i = 0; i < 10; ++i) {
          auto resp = client.RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/dev/1", "quick"));
          EXPECT_TRUE(resp && resp->status == 200);
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  const ModelHandler& h = *driver_->srv()->handlers().at("t1");
  // Twice the slots leaves room for one runtime per slot and for as many again made while a slot
  // was lent out.
  EXPECT_LE(h.parseVmPool().created(), static_cast<uint32_t>(2 * slots));

  // More sleeping scripts than slots: a quick request is still answered
  // while they sleep.
  std::vector<std::future<int>> sleepers;
  for (int i = 0; i < slots + 2; ++i) {
    // launch::async starts each sleeper on a thread at once. Without it the call could be deferred
    // until get(), and wait_for below would report deferred instead of timeout.
    sleepers.push_back(std::async(std::launch::async, [port] {
      RawHttpClient client(port);
      auto resp = client.RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/dev/1", "slow"));
      // A request without a reply counts as status 0, which fails the comparison with 200 at the
      // end.
      return resp ? resp->status : 0;
    }));
  }
  // Each sleeper holds a runtime of its own; a sleeper that kept its slot
  // would keep the last ones from ever getting theirs.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The wait is bounded, so sleepers that never get their runtimes make the ASSERT below fail
  // instead of hanging the test.
  while (h.parseVmPool().created() < static_cast<uint32_t>(slots + 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(h.parseVmPool().created(), static_cast<uint32_t>(slots + 2));
  // Goes out on the fixture's own connection, so it competes with the sleepers for slots and
  // runtimes but not for a connection.
  auto quick = Post("quick");
  EXPECT_EQ(quick.status, 200);
  int still_sleeping = 0;
  // A wait of zero only asks for the state: timeout means that this sleeper has no reply yet.
  for (auto& f : sleepers) still_sleeping += f.wait_for(0s) == std::future_status::timeout ? 1 : 0;
  // The states are taken after the quick reply arrived. If all slots + 2 sleepers are still
  // waiting, the quick request was answered during their sleep of 3000 ms and not after it.
  EXPECT_EQ(still_sleeping, slots + 2);
  for (auto& f : sleepers) EXPECT_EQ(f.get(), 200);
  // Every slot lent out during a sleep must have been given back, or later scripts would have
  // fewer to run in.
  EXPECT_EQ(driver_->slots().free(), slots);
}

TEST_F(RequestTest, MethodFilterAnswers405AndLogs) {
  // The names are given in mixed case, yet "Post" has to admit a POST request. The log line below
  // shows them in upper case.
  Serve(kEcho, Json{{"method", {"get", "Post"}}});
  auto resp = Send(MakeRequest("PUT", "/trelmovan-ingestor/dev/1", "x"));
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(LevelOf("不支持的请求方式 PUT, 当前设置为仅支持 map[GET:{} POST:{}] 请求方式"), "WARN");
  // The method is checked before a runtime is fetched, so a refused request costs no script work.
  EXPECT_EQ(driver_->srv()->handlers().at("t1")->parseVmPool().created(), 0u);  // no runtime taken
  // Sent on the same connection, so a 405 leaves the connection usable and the refused body does
  // not disturb the next request.
  EXPECT_EQ(Send(MakeRequest("POST", "/trelmovan-ingestor/dev/1", "x")).status, 200);
}

TEST_F(RequestTest, OneFailedWriteDoesNotStopTheOthers) {
  // The failure is set for the device's own id, since points carry d1 and not m-1.
  app_.FailFor("d1");
  Serve(
      "function handler(context, request) {\n"
      "  return {message: 'ok', result: [{id: 'm-1', values: {a: 1}}, {id: 'm-2', values: {a: 2}}]};\n"
      "}\n");
  auto resp = Post("{}");
  // Serve sets no status for failed writes, so the script's reply stands even though one point was
  // lost.
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
  auto points = app_.points();
  // The app lists the failed point as well, so 2 means that both writes were attempted.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].id, "d2");
  EXPECT_EQ(LevelOf("上报实时数据失败, {Table:t1 ID:d1"), "WARN");
}

TEST_F(RequestTest, RuntimeThatCannotBeMadeAnswers500) {
  // The script is valid and the driver starts with it, as Serve checks. The absent handler
  // function is noticed only when the first request needs a runtime.
  Serve("function other(context, request) { return {message: 'never'}; }\n");
  auto resp = Post("{}");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "未找到 handler 函数");
  EXPECT_EQ(LevelOf("创建数据处理脚本执行器失败, 未找到 handler 函数"), "ERROR");
  // A runtime that could not be completed must not be put into the pool, where a later request
  // would pick it up.
  EXPECT_EQ(driver_->srv()->handlers().at("t1")->parseVmPool().idle(), 0u);
}



// An application whose points go through the platform's point writer onto
// a queue that can be made to refuse them, as the driver's own do.
class QueueApp final : public testsupport::NullApp {
 public:
  base::Status WritePoints(const base::Context& ctx, const sdk::driver::Point& p) override {
    return reporter.WritePoints(ctx, p);
  }
  // Without a wait, when the queue answers later; else as WritePoints.
  void WritePointsAsync(const base::Context& ctx, const sdk::driver::Point& p,
                        std::function<void(base::Status)> done) override {
    // In this mode done runs on the caller's thread before the function returns, so a caller must
    // not hold anything that done needs as well.
    if (!answers_later) {
      done(WritePoints(ctx, p));
      return;
    }
    reporter.WritePointsAsync(ctx, p, std::move(done));
  }
  bool answers_later = false;
  // Must stay above reporter, which is given this queue when it is constructed; members are
  // initialised in the order they are declared.
  testsupport::RecordingMQ mq;
  sdk::driver::DataReporter reporter{mq, {.project = "p1"}};
};

// With a failure status set, a request whose points the broker did not take
// is answered that status, with Retry-After and the first failure, instead
// of the script's reply; without one, or when every point went out, the
// script's reply stands. The same whether the queue answers at once or
// later from a thread of its own (the reply then waits for it).
TEST(PublishFailureTest, TheDeviceLearnsThatItsPointsWereNotTaken) {
  // This test does not use the RequestTest fixture, so it has to set up the script library itself.
  ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok());
  struct Case {
    std::string name;
    uint64_t status;
    std::chrono::nanoseconds retry_after;
    bool queue_fails;
    int want_status;
    std::string want_retry_after;
  };
  const Case cases[] = {
      {"off, queue failing", 0, 1s, true, 201, ""},
      {"on, queue taking all", 503, 1s, false, 201, ""},
      {"on, queue failing", 503, 1s, true, 503, "1"},
      {"seconds rounded up", 429, 1500ms, true, 429, "2"},
      {"no Retry-After", 503, 0s, true, 503, ""},
  };
  // Every case runs in both modes, with the same expectations, which makes ten runs.
  for (bool later : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (later ? ", answered later" : ""));
      logger::LogCapture logs;
      // Declared before the driver and so destroyed after it, because the driver hands its points
      // to this app.
      QueueApp app;
      if (later) {
        app.answers_later = true;
        // The answer comes after 100ms, long enough that a reply sent without waiting for it would
        // carry the script's 201 in the failing cases.
        app.mq.AnswerLater(100ms);
      }
      if (c.queue_fails) app.mq.FailWith(base::Error("MQTT client not connected"));
      service::ServerSettings settings;
      // A status of 0 turns the feature off, which the first case shows: the queue fails and the
      // client still gets 201.
      settings.publish_failure_status = c.status;
      // Given in nanoseconds but sent in whole seconds, rounded up, so that 1500ms becomes "2".
      // Zero leaves the header out.
      settings.retry_after = c.retry_after;
      HttpServerDriver driver(nullptr, 0, HttpServerDriver::Options{.start_wait = 50ms, .server = settings});
      Json doc{{"id", "inst1"},
               {"tables", Json::array({Table("function handler(context, request) {\n"
                                             "  return {statusCode: 201, message: 'stored',\n"
                                             "          result: [{id: 'm-1', values: {a: 1}}, {id: 'm-2', values: {a: 2}}]};\n"
                                             "}\n")})}};
      ASSERT_TRUE(driver.Start(base::Context::Background(), app, doc.dump()).ok());
      RawHttpClient client(static_cast<uint16_t>(driver.srv()->port()));
      auto resp = client.RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/dev/1", "{}"));
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, c.want_status);
      // Header gives "" for an absent header, so the cases that expect none compare with an empty
      // string.
      EXPECT_EQ(resp->Header("Retry-After"), c.want_retry_after);
      EXPECT_EQ(app.mq.Messages().size(), 2u);  // both points were tried
      if (c.want_status == 201) {
        EXPECT_EQ(resp->body, "stored");
      } else {
        // A body that is not JSON becomes a discarded value here, so the comparison fails and
        // prints the body instead of throwing.
        Json body = Json::parse(resp->body, nullptr, false);
        // "failed" counts both points, while "cause" holds a single message, that of the first
        // failure.
        EXPECT_EQ(body, (Json{{"error", "数据发布失败"}, {"cause", "MQTT client not connected"}, {"failed", 2}}))
            << resp->body;
        EXPECT_EQ(resp->Header("Content-Type"), "application/json; charset=utf-8");
      }
      (void)driver.Stop(base::Context::Background(), app);
    }
  }
}

}  // namespace
}  // namespace trel::internal::ingest
