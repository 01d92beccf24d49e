// Outbound command requests: reading the script's description, the bytes
// that go out, and real exchanges with a scripted peer on loopback.
#include "internal/service/command_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "device-sim/device_sim.h"
#include "internal/runtime/script_vm.h"
#include "internal/service/command_transport.h"
#include "scriptlib/vm.h"
#include "support/ports.h"

namespace trel::internal::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::device_sim::Answer;
using tools::device_sim::DeviceSim;
using runtime::CompileScript;
using runtime::kCommandScriptKind;
using runtime::kCommandScriptName;
using runtime::ScriptVM;

class CommandRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }

  void SetUp() override {
    auto program = CompileScript("function handler() {}", kCommandScriptName);
    ASSERT_TRUE(program.ok());
    auto vm = ScriptVM::New({.kind = kCommandScriptKind, .table = "t1"}, *program);
    ASSERT_TRUE(vm.ok()) << vm.error().message();
    vm_ = std::move(*vm);
  }

  // The description written as a script expression.
  base::Result<CommandSender> Read(const std::string& expr) {
    auto v = vm_->runtime().Run("(" + expr + ")", "case");
    EXPECT_TRUE(v.ok()) << expr << ": " << v.error().message();
    if (!v.ok()) return v.error();
    return NewCommand(*v);
  }

  std::unique_ptr<ScriptVM> vm_;
};

TEST_F(CommandRequestTest, InvalidDescriptionsFailWithTheFirstProblem) {
  const struct {
    const char* expr;
    const char* error;
  } cases[] = {
      {"{}", "未提供 url 字段"},
      {"'http://x'", "未提供 url 字段"},
      {"{url: undefined, method: 'GET'}", "url 字段类型不正确, 必须为字符串"},
      {"{url: 7}", "url 字段类型不正确, 必须为字符串"},
      {"{url: 'http://x'}", "未提供 method 字段"},
      {"{url: 'http://x', method: null}", "method 字段类型不正确, 必须为字符串"},
      {"{url: 'http://x', method: 'delete'}", "不支持的请求请求方式 DELETE, 只支持 GET, POST, PUT, PATCH"},
      {"{url: 'http://x', method: 'GET', headers: null}", "请求头格式不正确, headers = <nil>"},
      {"{url: 'http://x', method: 'GET', headers: {a: 1}}",
       "请求头格式不正确, 不支持的类型, key = a, values = 1, type = int64"},
      {"{url: 'http://x', method: 'GET', form: 'yes'}",
       "form 字段类型不正确, 必须为布尔值. 用于表示是否发送 form 请求"},
      {"{url: 'http://x', method: 'POST', form: true, body: {a: 1}}",
       "无效的 body 字段值, 请求类型为 form 时, body[a] 的值 1 必须为 string 或 Array<string> 类型"},
      {"{url: 'http://x', method: 'POST', form: true, body: {a: ['x', 2]}}",
       "无效的 body 字段值, 请求类型为 form 时, body[a] 的值 [x 2] 必须为 string 或 Array<string> 类型"},
      {"{url: 'http://x', method: 'POST', form: true, body: ['a']}",
       "无效的 body 字段, 请求类型为 form 时, body 类型必须为 object 或 string. 如果为 object 时, key 必须为 string "
       "类型, value 为 string 或 Array<string> 类型"},
      {"{url: 'http://x', method: 'POST', form: true, body: null}",
       "无效的 body 字段, 请求类型为 form 时, body 类型必须为 object 或 string. 如果为 object 时, key 必须为 string "
       "类型, value 为 string 或 Array<string> 类型"},
      {"{url: 'http://x', method: 'POST', body: NaN}", "无效的 body 字段, 类型必须为 string, array 或 object"},
      {"{url: 'http://x', method: 'POST', body: {a: Infinity}}", "无效的 body 字段, 类型必须为 string, array 或 object"},
      {"{url: 'http://x', method: 'POST', body: function () {}}",
       "无效的 body 字段, 类型必须为 string, array 或 object"},
      {"{url: 'http://x', method: 'GET', options: {timeout: '5000'}}",
       "解析 options 失败, unable to unmarshal into dst: json: cannot unmarshal string into Go struct field "
       "CommandOptions.timeout of type int64"},
      {"{url: 'http://x', method: 'GET', options: {timeout: 1.5}}",
       "解析 options 失败, unable to unmarshal into dst: json: cannot unmarshal number 1.5 into Go struct field "
       "CommandOptions.timeout of type int64"},
      {"{url: 'http://x', method: 'GET', options: 'fast'}",
       "解析 options 失败, unable to unmarshal into dst: json: cannot unmarshal string into Go value of type "
       "CommandOptions"},
      {"{url: 'http://x', method: 'GET', options: null}", "解析 options 失败, src cannot be nil"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.expr);
    ASSERT_FALSE(r.ok()) << c.expr;
    EXPECT_EQ(r.error().message(), c.error) << c.expr;
  }
}

TEST_F(CommandRequestTest, DescriptionsBecomeRequestsAndBodies) {
  const struct {
    const char* expr;
    const char* method;
    bool form;
    std::optional<std::string> body;  // as it goes out
    int64_t timeout;
  } cases[] = {
      {"{url: 'u', method: 'post'}", "POST", false, std::nullopt, 15000},
      {"{url: 'u', method: 'Patch', body: 'hello'}", "PATCH", false, "\"hello\"", 15000},
      {"{url: 'u', method: 'PUT', body: {b: 1, a: '<&>'}}", "PUT", false, R"({"a":"\u003c\u0026\u003e","b":1})",
       15000},
      {"{url: 'u', method: 'POST', body: Buffer.from('hi')}", "POST", false, "\"aGk=\"", 15000},
      {"{url: 'u', method: 'POST', body: undefined}", "POST", false, "null", 15000},
      {"{url: 'u', method: 'POST', body: [1, 'a', null]}", "POST", false, R"([1,"a",null])", 15000},
      {"{url: 'u', method: 'POST', form: true, body: {b: ['x', 'y'], a: '1'}}", "POST", true, "a=1&b=x&b=y", 15000},
      {"{url: 'u', method: 'POST', form: true, body: {'k&=': 'v/\u00fc', e: []}}", "POST", true, "k%26%3D=v%2F%C3%BC",
       15000},
      {"{url: 'u', method: 'POST', form: true, body: 'raw=text'}", "POST", true, "raw=text", 15000},
      {"{url: 'u', method: 'POST', headers: {'content-TYPE': 'application/x-www-form-urlencoded; charset=utf-8'},"
       " body: {q: 'a b'}}",
       "POST", true, "q=a+b", 15000},
      {"{url: 'u', method: 'POST', headers: {'Content-Type': ['text/plain', 'multipart/form-data']}, body: 'x'}", "POST",
       true, "x", 15000},
      {"{url: 'u', method: 'POST', form: false, headers: {'Content-Type': 'application/x-www-form-urlencoded'},"
       " body: {q: 'a b'}}",
       "POST", false, R"({"q":"a b"})", 15000},
      {"{url: 'u', method: 'GET', options: {timeout: 0}}", "GET", false, std::nullopt, 15000},
      {"{url: 'u', method: 'GET', options: {timeout: -5}}", "GET", false, std::nullopt, 15000},
      {"{url: 'u', method: 'GET', options: {TimeOut: 250, other: 'x'}}", "GET", false, std::nullopt, 250},
  };
  for (const auto& c : cases) {
    auto r = Read(c.expr);
    ASSERT_TRUE(r.ok()) << c.expr << ": " << r.error().message();
    EXPECT_EQ(r->url, "u");
    EXPECT_EQ(r->method, c.method) << c.expr;
    EXPECT_EQ(r->is_form, c.form) << c.expr;
    EXPECT_EQ(r->EncodeBody(), c.body) << c.expr;
    EXPECT_EQ(r->options.timeout, c.timeout) << c.expr;
  }
}

TEST_F(CommandRequestTest, LogFormMasksCredentials) {
  auto r = Read(
      "{url: 'http://admin:s3cret@10.0.0.7:8080/x?a=1', method: 'POST', body: {on: true},"
      " headers: {Authorization: 'Bearer tok', cookie: 'sid=1', 'X-Id': '7'}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(base::Sprintf("%+v", *r),
            "{Url:http://admin:***@10.0.0.7:8080/x?a=1 Method:POST Headers:map[Authorization:[***] X-Id:[7] "
            "cookie:[***]] Options:{Timeout:15000} IsForm:false Body:{\"on\":true}}");
  CommandResponse resp{.status_code = 200, .headers = {{"Set-Cookie", {"sid=2"}}}, .body = "ok"};
  EXPECT_EQ(base::Sprintf("%+v", resp), "{statusCode:200 headers:map[Set-Cookie:[***]] body:ok}");
}

TEST_F(CommandRequestTest, ResponseObjectHasStatusHeadersAndBody) {
  CommandResponse resp{.status_code = 500, .headers = {{"Content-Type", {"text/plain"}}, {"X-A", {"1", "2"}}},
                       .body = "err \xff"};
  engine::JsValue obj = resp.ToObject(vm_->runtime());
  ASSERT_TRUE(vm_->runtime().SetGlobal("resp", obj).ok());
  auto text = vm_->runtime().Run("JSON.stringify(resp)", "check");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text->ToString(),
            "{\"statusCode\":500,\"headers\":{\"Content-Type\":[\"text/plain\"],\"X-A\":[\"1\",\"2\"]},"
            "\"body\":\"err \xef\xbf\xbd\"}");
}

// ------------------------------------------------------------------ exchanges

class CommandExchangeTest : public CommandRequestTest {
 protected:
  void SetUp() override {
    CommandRequestTest::SetUp();
    ASSERT_TRUE(peer_.Start().ok());
  }

  base::Result<CommandResponse> Send(const std::string& expr, CommandTransport& transport) {
    ASSIGN_OR_RETURN(CommandSender req, Read(expr));
    return req.Send(transport, base::Context::Background());
  }
  base::Result<CommandResponse> Send(const std::string& expr) { return Send(expr, transport_); }
  // A description for the peer's `path`.
  std::string To(const std::string& path, const std::string& rest) {
    return "{url: '" + peer_.url(path) + "', " + rest + "}";
  }

  DeviceSim peer_;
  CommandTransport transport_;
};

TEST_F(CommandExchangeTest, SendsExactlyWhatTheScriptDescribed) {
  peer_.SetAnswer([](const auto&) {
    return Answer{.status = 201, .headers = {{"x-custom-id", "7"}, {"X-Multi", "a"}, {"X-Multi", "b"}}, .body = "done"};
  });
  auto r = Send(To("/api/relay?on=1",
                   "method: 'post', headers: {'X-Token': ['a', 'b'], 'X-Empty': '', 'Content-Length': '999'},"
                   " body: {on: true}"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers.at("X-Custom-Id"), std::vector<std::string>{"7"});
  EXPECT_EQ(r->headers.at("X-Multi"), (std::vector<std::string>{"a", "b"}));

  auto reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/relay?on=1");
  EXPECT_EQ(reqs[0].body, R"({"on":true})");
  EXPECT_EQ(reqs[0].Header("X-Token"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reqs[0].Header("X-Empty"), std::vector<std::string>{""});
  // The body's length is the client's; no Content-Type the script did not set.
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::vector<std::string>{"11"});
  EXPECT_TRUE(reqs[0].Header("Content-Type").empty());
  EXPECT_TRUE(reqs[0].Header("Expect").empty());
}

TEST_F(CommandExchangeTest, URLsGoOutPercentEncoded) {
  auto r = Send(To("/dev ice/\u8bbe\u5907/a%20b?q=x y&r=%41", "method: 'GET'"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/dev%20ice/%e8%ae%be%e5%a4%87/a%20b?q=x+y&r=%41");
}

TEST_F(CommandExchangeTest, ScriptHeadersAndFormBodiesGoOutAsWritten) {
  auto form = Send(To("/f", "method: 'PUT', form: true, body: {b: ['x', 'y'], a: '1'}"));
  ASSERT_TRUE(form.ok()) << form.error().message();
  auto get = Send(To("/g", "method: 'GET', headers: {'Content-Type': 'application/json'}"));
  ASSERT_TRUE(get.ok()) << get.error().message();
  auto empty_post = Send(To("/p", "method: 'POST'"));
  ASSERT_TRUE(empty_post.ok()) << empty_post.error().message();

  auto reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "a=1&b=x&b=y");
  EXPECT_TRUE(reqs[0].Header("Content-Type").empty());
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].Header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(reqs[1].Header("Content-Length").empty());
  EXPECT_EQ(reqs[2].Header("Content-Length"), std::vector<std::string>{"0"});
}

TEST_F(CommandExchangeTest, LargeBodiesGoOutWithoutWaitingForContinue) {
  // libcurl would ask "Expect: 100-continue" and wait a second for bodies
  // this large.
  auto r = Send(To("/big", "method: 'POST', body: 'x'.repeat(2 * 1024 * 1024)"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.size(), 2u * 1024 * 1024 + 2);
  EXPECT_TRUE(reqs[0].Header("Expect").empty());
}

TEST_F(CommandExchangeTest, EveryStatusIsAnAnswer) {
  for (int status : {404, 500, 302}) {
    peer_.SetAnswer([status](const auto&) {
      return Answer{.status = status, .headers = {{"Location", "/elsewhere"}}, .body = "err"};
    });
    auto r = Send(To("/x", "method: 'GET'"));
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().message();
    EXPECT_EQ(r->status_code, status);
    EXPECT_EQ(r->body, "err");
  }
  // Redirects are answers too: nothing followed them.
  EXPECT_EQ(peer_.Requests().size(), 3u);
}

TEST_F(CommandExchangeTest, APeerThatDoesNotAnswerInTimeFailsTheRequest) {
  peer_.SetAnswer([](const auto&) { return Answer{.hang = true}; });
  auto r = Send(To("/slow", "method: 'GET', options: {timeout: 200}"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("请求失败, Get \"" + peer_.url("/slow") + "\": "));
  EXPECT_THAT(r.error().message(), HasSubstr("timed out"));
}

TEST_F(CommandExchangeTest, ARefusedConnectionFailsTheRequest) {
  const int closed = testsupport::FreeLoopbackPort();
  auto r = Send("{url: 'http://127.0.0.1:" + std::to_string(closed) + "/x', method: 'POST'}");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("请求失败, Post \"http://127.0.0.1:" + std::to_string(closed) + "/x\": "));
  EXPECT_THAT(r.error().message(), HasSubstr("onnect"));
}

TEST_F(CommandExchangeTest, ABodyThatBreaksOffOrStallsIsAReadError) {
  // The time limit covers reading the body too, not only the wait for the
  // answer's head.
  for (bool stall : {false, true}) {
    peer_.SetAnswer([stall](const auto&) { return Answer{.body = "abcdefgh", .cut_body_after = 3, .stall = stall}; });
    auto r = Send(To("/cut", "method: 'GET', options: {timeout: 300}"));
    ASSERT_FALSE(r.ok()) << stall;
    EXPECT_THAT(r.error().message(), StartsWith("读取请求响应内容失败, statusCode = 200, body = abc, ")) << stall;
    if (stall) {
      EXPECT_THAT(r.error().message(), HasSubstr("timed out"));
    }
  }
}

TEST_F(CommandExchangeTest, URLsAndHeadersThatCannotGoOutFailBeforeSending) {
  const struct {
    std::string expr;
    std::string error;
  } cases[] = {
      {"{url: 'http://[::1', method: 'GET'}", "构建指令请求失败, parse \"http://[::1\": "},
      {"{url: 'ftp://127.0.0.1/x', method: 'GET'}",
       "请求失败, Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"{url: '/relative', method: 'GET'}", "构建指令请求失败, parse \"/relative\": "},
      {To("/x", "method: 'GET', headers: {'X-A': 'v\\r\\nX-Evil: 1'}"),
       "请求失败, Get \"" + peer_.url("/x") + "\": net/http: invalid header field value for \"X-A\""},
      {To("/x", "method: 'GET', headers: {'X A': 'v'}"),
       "请求失败, Get \"" + peer_.url("/x") + "\": net/http: invalid header field name \"X A\""},
  };
  for (const auto& c : cases) {
    auto r = Send(c.expr);
    ASSERT_FALSE(r.ok()) << c.expr;
    EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.expr;
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(CommandExchangeTest, AnswersAreBoundedAtTheConfiguredLimits) {
  CommandTransport small(CommandLimits{.max_response_bytes = 16, .max_header_bytes = 38, .max_headers = 2});
  // "HTTP/1.1 200 OK\r\n" + "Content-Length: 2\r\n" + "\r\n" is 38 bytes.
  peer_.SetAnswer([](const auto&) { return Answer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}; });
  EXPECT_TRUE(Send(To("/h", "method: 'GET'"), small).ok());
  peer_.SetAnswer([](const auto&) { return Answer{.raw = "HTTP/1.1 200 OK\r\nContent-Length:  2\r\n\r\nok"}; });
  auto r = Send(To("/h", "method: 'GET'"), small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "请求失败, Get \"" + peer_.url("/h") + "\": 响应头超过 38 字节的上限");

  CommandTransport few(CommandLimits{.max_headers = 2});
  peer_.SetAnswer([](const auto&) { return Answer{.headers = {{"X-A", "1"}}}; });  // and Content-Length
  EXPECT_TRUE(Send(To("/n", "method: 'GET'"), few).ok());
  peer_.SetAnswer([](const auto&) { return Answer{.headers = {{"X-A", "1"}, {"X-B", "2"}}}; });
  r = Send(To("/n", "method: 'GET'"), few);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "请求失败, Get \"" + peer_.url("/n") + "\": 响应头超过 2 个字段的上限");

  CommandTransport short_bodies(CommandLimits{.max_response_bytes = 16});
  peer_.SetAnswer([](const auto&) { return Answer{.body = std::string(16, 'x')}; });
  auto at_bound = Send(To("/b", "method: 'GET'"), short_bodies);
  ASSERT_TRUE(at_bound.ok()) << at_bound.error().message();
  EXPECT_EQ(at_bound->body.size(), 16u);
  peer_.SetAnswer([](const auto&) { return Answer{.body = std::string(17, 'x')}; });
  r = Send(To("/b", "method: 'GET'"), short_bodies);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "请求失败, Get \"" + peer_.url("/b") + "\": 响应内容超过 16 字节的上限");
}

TEST(CommandLimitsTest, LimitsComeFromTheFileAndTheEnvironment) {
  std::map<std::string, std::string> env{{"SERVER.COMMAND.MAXHEADERS", "5"}};
  config::Store store([&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  ASSERT_TRUE(store.ReadConfig("server: {port: 8080, command: {maxResponseBytes: 1024}}").ok());
  auto limits = ReadCommandLimits(store);
  ASSERT_TRUE(limits.ok()) << limits.error().message();
  EXPECT_EQ(limits->max_response_bytes, 1024);
  EXPECT_EQ(limits->max_header_bytes, CommandLimits{}.max_header_bytes);
  EXPECT_EQ(limits->max_headers, 5);

  env["SERVER.COMMAND.MAXHEADERBYTES"] = "lots";
  limits = ReadCommandLimits(store);
  ASSERT_FALSE(limits.ok());
  EXPECT_THAT(limits.error().message(), StartsWith("server.command.maxHeaderBytes: "));
}

TEST_F(CommandExchangeTest, ConnectionsAreReusedAndProxySettingsIgnored) {
  // A proxy that does not exist: the request would fail through it.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  auto first = Send(To("/1", "method: 'GET'"));
  auto second = Send(To("/2", "method: 'POST', body: 1"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(peer_.Connections(), 1);
}

TEST_F(CommandExchangeTest, ExchangesOfSeveralThreadsRunAtOnce) {
  // Both requests reach the peer while neither has its answer: no lock is
  // held across a transfer.
  peer_.SetAnswer([](const auto&) { return Answer{.hang = true}; });
  std::vector<CommandSender> reqs;
  for (int i = 0; i < 2; ++i) {
    auto r = Read(To("/t" + std::to_string(i), "method: 'GET', options: {timeout: 10000}"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    reqs.push_back(*r);
  }
  std::vector<std::thread> threads;
  std::vector<base::Status> results(2, base::Ok());
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = reqs[i].Send(transport_, base::Context::Background());
      if (!r.ok()) results[i] = r.error();
    });
  }
  EXPECT_EQ(peer_.WaitRequests(2, 5s).size(), 2u);
  peer_.Release();
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
}

}  // namespace
}  // namespace trel::internal::service
