/*
 * Tests the HTTP side of the API client against small local services registered in etcd. A test
 * starts an EchoService, registers its address, dials the service by name and sends requests; the
 * echoed JSON shows what went over the wire, and the served count shows whether anything was sent.
 * The cases cover choosing instances by metadata, following registry changes, turning failed
 * answers into platform errors, the token step, deadlines and the connection kept by a service
 * client.
 */
#include "apiclient/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <thread>

#include "apiclient/client.h"
#include "errors/response_error.h"
#include "support/platform_test.h"
#include "json/decode.h"
#include "logger/capture.h"

namespace trel::apiclient {
namespace {

using testsupport::PlatformTest;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testsupport::WaitUntil;

// A plain HTTP service on loopback. It answers "/fail" with 404 and a
// platform error body, "/garbage" with 500 and a body that is not JSON, and
// anything else with 200 and a JSON object of its own name, the path, the
// method, the body and the request headers (names in lower case). One
// request per connection, so that stopping never waits on an idle client.
class EchoService {
 public:
  // Port 0 lets the system pick a free port, which endpoint() then reports. The thread starts in
  // the body, when all members it uses have been constructed.
  explicit EchoService(std::string name) : name_(std::move(name)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoService() {
    // The order matters: Serve blocks in accept, so the flag is set first and the connection then
    // wakes it. Serve sees the flag, leaves its loop and can be joined; connecting first could let
    // it go back to waiting.
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int served() const { return served_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) continue;
      boost::beast::flat_buffer buf;
      while (true) {
        http::request<http::string_body> req;
        http::read(sock, buf, req, ec);
        if (ec) break;
        http::response<http::string_body> res;
        res.version(11);
        res.keep_alive(false);
        if (req.target() == "/fail") {
          res.result(404);
          res.body() = R"({"code":40401,"message":"表不存在","field":"table"})";
        } else if (req.target() == "/garbage") {
          res.result(500);
          res.body() = "upstream exploded";
        } else {
          res.result(200);
          base::Value::Map headers;
          for (const auto& f : req) {
            std::string k(f.name_string());
            // The cast to unsigned char is needed because tolower is undefined for negative char
            // values.
            for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            headers[k] = std::string(f.value());
          }
          base::Value::Map doc{{"service", name_},
                               {"path", std::string(req.target())},
                               {"method", std::string(req.method_string())},
                               {"body", req.body()},
                               {"headers", std::move(headers)}};
          res.body() = *json::Marshal(base::Value(std::move(doc)));
        }
        // Sets Content-Length from the body, so it has to follow every change to the body.
        res.prepare_payload();
        // Counted before the answer is written, so a client that has its answer finds itself
        // included in served().
        served_.fetch_add(1);
        http::write(sock, res, ec);
        break;
      }
    }
  }

  std::string name_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Mirror of the JSON object that EchoService sends. Fields() ties each JSON key to its member, so
// a key renamed in Serve must be renamed here too.
struct Echo {
  std::string service, path, method, body;
  std::map<std::string, std::string> headers;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Service", "service", &Echo::service), base::Field("Path", "path", &Echo::path),
                      base::Field("Method", "method", &Echo::method), base::Field("Body", "body", &Echo::body),
                      base::Field("Headers", "headers", &Echo::headers)};
  }
};

// The direction is easy to get backwards: an instance may not carry an entry that the filter
// lacks, while extra filter entries do no harm. Filter zone=a, env=prod accepts an instance with
// zone=a alone, but filter zone=a refuses one that also has env=prod. An instance without metadata
// is accepted only by the empty filter.
TEST(InstanceFilterTest, InstanceMetadataMustAllBeInTheFilter) {
  using Md = std::map<std::string, std::string>;
  struct Case {
    Md filter, instance;
    bool eligible;
  } cases[] = {
      {{}, {}, true},
      {{}, {{"zone", "a"}}, true},
      {{{"zone", "a"}}, {}, false},
      {{{"zone", "a"}}, {{"zone", "a"}}, true},
      {{{"zone", "a"}}, {{"zone", "b"}}, false},
      {{{"zone", "a"}, {"env", "prod"}}, {{"zone", "a"}}, true},
      {{{"zone", "a"}}, {{"zone", "a"}, {"env", "prod"}}, false},
  };
  for (const auto& c : cases) {
    ServiceInstance inst{"i", "core", "1", c.instance, {}};
    EXPECT_EQ(Eligible(c.filter, inst), c.eligible)
        << "filter " << c.filter.size() << " entries, instance " << c.instance.size() << " entries";
  }
}

class RestTest : public PlatformTest {
 protected:
  // The key ends in the instance id, so deleting that key withdraws one instance and registering
  // the id again replaces it.
  void Register(const std::string& service, const std::string& id, const std::vector<std::string>& endpoints,
                const std::map<std::string, std::string>& md = {}) {
    ServiceInstance inst{id, service, "1", md, endpoints};
    ASSERT_TRUE(env().etcd().Put(Ctx(), "/microservices/" + service + "/" + id, *json::Marshal(inst)).ok());
  }
  // Each connection gets a registry of its own over the shared etcd client. Returns null after a
  // reported failure.
  std::unique_ptr<RestConnection> Dial(const std::string& service, RestSettings s = {}) {
    auto conn = RestConnection::Dial(service, std::make_shared<Registry>(env().etcd_ptr()), std::move(s));
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }
  // A body that does not decode fails the test and gives an empty Echo, so later comparisons fail
  // without a crash.
  static Echo Decode(const RestResponse& r) {
    auto e = json::Unmarshal<Echo>(r.body);
    EXPECT_TRUE(e.ok()) << r.body;
    return e.ok() ? *e : Echo{};
  }
};

TEST_F(RestTest, SpreadsRequestsOverEligibleHttpInstancesAndFollowsTheRegistry) {
  EchoService one("one"), two("two"), other_zone("three");
  // The four instances each test one rule: r1 also offers a gRPC address, which must be skipped;
  // r2 has a path and a query, which must be cut off; r3 is in the wrong zone; bare has no
  // metadata and so fails a filter that is not empty.
  Register("report", "r1", {"grpc://127.0.0.1:1", one.endpoint()}, {{"zone", "a"}});
  Register("report", "r2", {two.endpoint() + "/ignored?x=1"}, {{"zone", "a"}});
  Register("report", "r3", {other_zone.endpoint()}, {{"zone", "b"}});
  Register("report", "bare", {other_zone.endpoint()});
  RestSettings s;
  s.filter = {{"zone", "a"}};
  auto conn = Dial("report", s);
  ASSERT_NE(conn, nullptr);
  EXPECT_THAT(conn->Endpoints(), UnorderedElementsAre(one.endpoint(), two.endpoint()));

  std::set<std::string> answered;
  // Four requests for two instances: both must have answered by the end, and the excluded service
  // must have seen none.
  for (int i = 0; i < 4; ++i) {
    RestRequest req{.method = "POST", .path = "/v1/echo?q=1", .headers = {}, .body = R"({"a":1})"};
    auto r = conn->Do(Ctx(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Echo e = Decode(*r);
    EXPECT_EQ(e.path, "/v1/echo?q=1");
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.body, R"({"a":1})");
    answered.insert(e.service);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(other_zone.served(), 0);

  // Instances leave and come without a new connection.
  ASSERT_TRUE(env().etcd().Delete(Ctx(), "/microservices/report/r1").ok());
  ASSERT_TRUE(env().etcd().Delete(Ctx(), "/microservices/report/r2").ok());
  // Registry changes reach the connection with a delay, so the test polls instead of checking at
  // once.
  ASSERT_TRUE(WaitUntil([&] { return conn->Endpoints().empty(); }));
  auto none = conn->Do(Ctx(), RestRequest{});
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), HasSubstr("no instance of service report"));
  // The service left out before now comes in under a matching zone, on the same connection.
  Register("report", "r4", {other_zone.endpoint()}, {{"zone", "a"}});
  ASSERT_TRUE(WaitUntil([&] { return conn->Endpoints().size() == 1; }));
  auto back = conn->Do(Ctx(), RestRequest{});
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Decode(*back).service, "three");
}

TEST_F(RestTest, AnswersOutsideTwoHundredsBecomePlatformErrors) {
  EchoService svc("s");
  Register("report", "r1", {svc.endpoint()});
  auto conn = Dial("report");
  ASSERT_NE(conn, nullptr);

  auto fail = conn->Do(Ctx(), RestRequest{.method = "GET", .path = "/fail", .headers = {}, .body = ""});
  ASSERT_FALSE(fail.ok());
  const errors::ResponseError* r = errors::AsResponse(fail.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status_code, 404);
  // The code comes from the JSON body, whereas 404 is the HTTP status; the two are kept apart.
  EXPECT_EQ(r->code, 40401);
  EXPECT_EQ(r->message, "表不存在");

  auto garbage = conn->Do(Ctx(), RestRequest{.method = "GET", .path = "/garbage", .headers = {}, .body = ""});
  ASSERT_FALSE(garbage.ok());
  r = errors::AsResponse(garbage.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status_code, 500);
  // A body that is not JSON becomes the message as it stands.
  EXPECT_EQ(r->message, "upstream exploded");
}

TEST_F(RestTest, TokenStepAddsCallerHeadersServiceTypeAndBearerUnlessAuthorizationIsSet) {
  EchoService svc("s");
  Register("report", "r1", {svc.endpoint()});
  std::atomic<int> tokens{0};
  RestSettings s;
  // Numbers each token it hands out, so the counter tells how often the step asked for one.
  s.middlewares.push_back(HttpToken([&]() -> base::Result<std::string> { return "tok-" + std::to_string(++tokens); }));
  auto conn = Dial("report", s);
  ASSERT_NE(conn, nullptr);

  auto ctx = WithClientHeaders(Ctx(), {{"X-Request-Project", "p7"}});
  auto r = conn->Do(ctx, RestRequest{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  Echo e = Decode(*r);
  EXPECT_THAT(e.headers, Contains(Pair("x-request-project", "p7")));
  EXPECT_THAT(e.headers, Contains(Pair("request-type", "service")));
  EXPECT_THAT(e.headers, Contains(Pair("authorization", "Bearer tok-1")));

  RestRequest own;
  // The name is in lower case on purpose: the step must still recognise it as the Authorization
  // header.
  own.SetHeader("authorization", "Basic abc");
  r = conn->Do(ctx, own);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(Decode(*r).headers, Contains(Pair("authorization", "Basic abc")));
  // Still 1: with the header already set, the step did not ask for a token at all.
  EXPECT_EQ(tokens.load(), 1);

  // A token failure ends the request before it is sent; so does a missing
  // transport (the step run outside a call).
  RestSettings failing;
  failing.middlewares.push_back(HttpToken([]() -> base::Result<std::string> { return errors::NewMsg("未知ak、sk类型"); }));
  auto conn2 = Dial("report", failing);
  ASSERT_NE(conn2, nullptr);
  int before = svc.served();
  auto denied = conn2->Do(Ctx(), RestRequest{});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "未知ak、sk类型");
  EXPECT_EQ(svc.served(), before);
  RestRequest bare;
  // Calls the step directly, not through Do, so the context carries no transport and the step
  // fails before it asks for a token.
  base::Status outside = failing.middlewares[0](Ctx(), bare);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "客户端上下文错误");
}

TEST_F(RestTest, CallerDeadlineEndsASlowRequest) {
  // A listener that accepts and never answers.
  asio::io_context io;
  // Nothing ever calls accept; the system completes the connection from the listen backlog, so the
  // client connects and then waits for an answer.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  Register("report", "r1", {"http://127.0.0.1:" + std::to_string(silent.local_endpoint().port())});
  RestSettings s;
  // The bound checked below lies between the two limits: an end before 10 seconds can come from
  // the caller's 300 milliseconds but not from these 30 seconds.
  s.timeout = std::chrono::seconds(30);
  auto conn = Dial("report", s);
  ASSERT_NE(conn, nullptr);
  auto start = std::chrono::steady_clock::now();
  auto r = conn->Do(base::Context::Background().WithTimeout(std::chrono::milliseconds(300)), RestRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RestTest, ServiceClientOpensItsHttpClientOnceWithTheTokenStep) {
  auto sim = Sim("s1");
  EchoService svc("alg");
  Register("report", "r1", {svc.endpoint()});
  // Must exist before the client, because the lines checked below are logged while the client is
  // being built.
  logger::LogCapture logs;
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  // "algorithm" opened both sides at start-up.
  EXPECT_TRUE(logs.Contains("algorithm http client createConn"));
  EXPECT_TRUE(logs.Contains("http create conn,serviceName: algorithm"));
  EXPECT_FALSE(logs.Contains(testsupport::TenantConfig().sk));

  auto rest = client->Service("report")->Rest();
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  auto again = client->Service("report")->Rest();
  ASSERT_TRUE(again.ok());
  // Both calls give the same connection, so Rest() opens it once and then reuses it.
  EXPECT_EQ(*rest, *again);
  auto r = (*rest)->Do(Ctx(), RestRequest{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(Decode(*r).headers, Contains(Pair("authorization", ::testing::StartsWith("Bearer token-1-"))));
}

}  // namespace
}  // namespace trel::apiclient
