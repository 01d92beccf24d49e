// The link with the driver manager against the manager substitute: streams,
// request round trips through a recording driver, the start steps,
// reconnection after failures, and the unary calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "json/json.h"
#include "logger/capture.h"
#include "logger/logger.h"
#include "manager-sim/manager_sim.h"
#include "metrics/ingestor.h"
#include "sdk/driver/client.h"
#include "sdk/driver/config.h"
#include "support/null_app.h"

namespace trel::sdk::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::manager_sim::Answer;
using tools::manager_sim::Health;
using tools::manager_sim::ManagerSim;
using tools::manager_sim::Reply;
using tools::manager_sim::RequestArgs;
using tools::manager_sim::Stream;

constexpr auto kWait = 5s;  // upper bound of every wait on a condition

// Polls `pred` until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The condition is tested before the clock, so it is evaluated at least once even when the
    // timeout is zero or already used up.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Answers every operation with a text naming its arguments. A payload
// (command or debug data) that is a JSON object steers it:
//   {"sleepMs":N} waits N ms first; {"fail":"x"} returns the error x;
//   {"throw":"x"} throws std::runtime_error; {"throwError":"x"} throws a
//   base::Error; {"nan":true} returns a value without JSON form.
class RecordingDriver final : public Driver {
 public:
  base::Result<base::Value> BatchRun(const base::Context&, App&, const BatchCommand& cmd) override {
    std::string ids;
    // Joins the ids with commas: {"d1","d2"} becomes "d1,d2", so the whole answer reads
    // "batch:t1/d1,d2/sn3/cmd3" for table t1, serial number sn3 and payload cmd3.
    for (const auto& id : cmd.ids) ids += (ids.empty() ? "" : ",") + id;
    return Behave(cmd.command.data, "batch:" + cmd.table + "/" + ids + "/" + cmd.serial_no + "/" + cmd.command.data);
  }
  base::Result<base::Value> Debug(const base::Context&, App&, const std::string& data) override {
    return Behave(data, "debug:" + data);
  }
  base::Result<base::Value> HttpProxy(const base::Context&, App&, const std::string& type, const Headers& headers,
                                      const std::string& data) override {
    // Counted on entry, before the payload is looked at, so a count of zero proves that no proxy
    // request reached the driver.
    ++proxy_calls;
    std::string h;
    for (const auto& [name, values] : headers) {
      h += name + "=";
      // One header with two values gives "X-A=1,2;", and no headers give an empty part between the
      // two colons of the answer.
      for (size_t i = 0; i < values.size(); ++i) h += (i ? "," : "") + values[i];
      h += ";";
    }
    return Behave(data, "proxy:" + type + ":" + h + ":" + data);
  }
  base::Result<base::Value> Run(const base::Context&, App&, const Command& cmd) override {
    return Behave(cmd.command.data, "run:" + cmd.table + "/" + cmd.id + "/" + cmd.serial_no + "/" + cmd.command.data);
  }
  base::Result<std::string> Schema(const base::Context&, App&) override { return std::string("schema-text"); }
  base::Status Start(const base::Context&, App&, const std::string& config) override {
    std::lock_guard lock(mu);
    ++start_calls;
    last_config = config;
    // The level is read at the moment of the call, so a test can tell whether the link applied the
    // start config's debug flag before it called the driver.
    debug_at_start = logger::IsLevelEnabled(logger::kDebugLevel);
    return base::Ok();
  }
  base::Status Stop(const base::Context&, App&) override { return base::Ok(); }
  base::Result<base::Value> WriteTag(const base::Context&, App&, const Command& cmd) override {
    return Behave(cmd.command.data,
                  "write:" + cmd.table + "/" + cmd.id + "/" + cmd.serial_no + "/" + cmd.command.data);
  }

  // Guards the three plain fields below, which Start writes while a test may be reading them. The
  // two atomics further down are read without it.
  std::mutex mu;
  int start_calls = 0;
  std::string last_config;
  bool debug_at_start = false;
  std::atomic<int> proxy_calls{0};
  // Number of Behave calls in progress. Tests wait for 1 to be sure that a pushed request is
  // inside the driver before they take their next step.
  std::atomic<int> running{0};

 private:
  // The steering keys are tried in a fixed order: sleep, fail, throw, throwError, nan. The sleep
  // combines with whichever follows, and of the rest the first one present decides the outcome. A
  // payload that is no JSON object, such as "cmd1", or an object with none of these keys, gets
  // `answer` back.
  base::Result<base::Value> Behave(const std::string& payload, std::string answer) {
    ++running;
    // A destructor does the decrement so that `running` drops again on every way out, the two
    // throws included.
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{running};
    base::Result<base::Value> v = json::ParseValue(payload);
    // Points into `v`, which therefore has to stay alive for the rest of the method.
    const base::Value::Map* m = v.ok() ? v->map() : nullptr;
    if (m == nullptr) return base::Value(answer);
    auto text = [&](const char* key) -> const std::string* {
      auto it = m->find(key);
      return it == m->end() ? nullptr : it->second.string();
    };
    if (auto it = m->find("sleepMs"); it != m->end()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(it->second.AsDouble())));
    }
    if (auto* s = text("fail")) return base::Error(*s);
    if (auto* s = text("throw")) throw std::runtime_error(*s);
    if (auto* s = text("throwError")) throw base::Error(*s);
    // The key alone is enough here; its value is not looked at.
    if (m->count("nan")) return base::Value(std::numeric_limits<double>::quiet_NaN());
    return base::Value(answer);
  }
};

// Timings for one test, short enough for failures and reconnects to play out well within kWait.
// Designated initializers such as {.retry = 1} keep the other defaults, but they must follow the
// declaration order of these fields.
struct LinkSettingsForTest {
  std::chrono::milliseconds wait = 100ms;
  // Failed health checks that are tolerated: with 1, the second failure rebuilds the link. A large
  // value also puts off the check of the stream count.
  int64_t retry = 2;
  std::chrono::milliseconds request_time = 300ms;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The substitute has to be running before Configure, which copies its port into the client's
    // settings.
    ASSERT_TRUE(sim_.Start().ok());
    Configure({});
  }

  // Writes to the configuration that the client reads through Cfg(), so a test that wants other
  // timings calls this before StartClient. Each call sets the whole group of fields again, and
  // values left by an earlier test in the same process do not leak in.
  void Configure(LinkSettingsForTest s) {
    Config& c = MutableCfg();
    c.service_id = "svc1";
    c.project = "p1";
    c.driver.id = "drv1";
    c.driver.name = "采集驱动";
    c.driver_grpc.host = "127.0.0.1";
    c.driver_grpc.port = sim_.port();
    c.driver_grpc.health.request_time = s.request_time;
    c.driver_grpc.health.retry = s.retry;
    c.driver_grpc.wait_time = s.wait;
    c.driver_grpc.timeout = 10s;
    c.driver_grpc.limit = 4;
    // A start request with a groupId changes the group, so it is cleared here for the next test.
    SetGroupID("");
  }

  // Pass false when the seven streams cannot all open at once, or when the client talks to
  // something other than `sim_`. The assertions inside return from this helper alone; the calling
  // test carries on after a failure.
  void StartClient(bool wait_streams = true) {
    client_ = std::make_unique<Client>(app_, driver_);
    client_->Start();
    if (wait_streams) {
      ASSERT_TRUE(sim_.WaitStreams(kExpectedStreams, kWait));
      // The manager's view and the client's own count are updated on different sides of the
      // connection, so both are waited for before a test relies on the link.
      ASSERT_TRUE(WaitFor([&] { return client_->StreamCount() == kExpectedStreams; }));
    }
  }

  // Pushes one request and returns the driver's reply envelope.
  std::string RoundTrip(Stream s, RequestArgs args) {
    // Push returns the id under which the reply will arrive. Failures come back as text instead of
    // an assertion, so they show up in the caller's comparison with the wanted envelope.
    auto id = sim_.Push(s, args);
    if (!id.ok()) return "push failed: " + id.error().message();
    std::optional<Reply> r = sim_.WaitReply(*id, kWait);
    if (!r) return "no reply to " + *id;
    EXPECT_EQ(r->stream, s);
    return r->message;
  }

  // Builds the arguments of a command for device d1 of table t1. Giving an id lets a test wait for
  // that reply by name; otherwise the id comes from the result of Push.
  static RequestArgs Run(std::string command, std::string id = "") {
    RequestArgs a;
    a.table = "t1";
    a.ids = {"d1"};
    a.serial_no = "sn1";
    a.data = std::move(command);
    a.request = std::move(id);
    return a;
  }

  bool Logged(std::string_view text, std::chrono::milliseconds timeout = kWait) {
    // Log lines come from the client's threads, hence the polling. The capture covers the whole
    // test, so a line written before this call matches as well.
    return WaitFor([&] { return capture_.Contains(text); }, timeout);
  }

  int Count(std::string_view message) {
    int n = 0;
    // Compares whole messages, unlike Logged, which looks for a part of the text.
    for (const auto& m : capture_.Messages()) n += m == message;
    return n;
  }

  // The link's log explains most failures.
  void TearDown() override {
    // Destroying the client first lets its shutdown lines get into the text printed below.
    client_.reset();
    if (HasFailure()) std::printf("%s\n", capture_.Text().c_str());
  }
  logger::LogCapture capture_;  // first: outlives the client's threads
  ManagerSim sim_;
  testsupport::NullApp app_;
  RecordingDriver driver_;
  // Declared last and so destroyed first, before the app and driver it was built with.
  std::unique_ptr<Client> client_;
};

TEST_F(LinkTest, OpensSevenStreamsWithHexEncodedIdentity) {
  StartClient();
  auto md = sim_.LastMetadata();
  // Two hex digits for each byte: "svc1" is 73 76 63 31. The driver name is encoded from its UTF-8
  // bytes, so its four characters of three bytes each give 24 digits.
  EXPECT_EQ(md["serviceid"], "73766331");
  EXPECT_EQ(md["projectid"], "7031");
  EXPECT_EQ(md["driverid"], "64727631");
  EXPECT_EQ(md["drivername"], "e98787e99b86e9a9b1e58aa8");  // 采集驱动
  // These are the prefixes the link puts before its log lines for each stream, and they differ
  // from the names the manager-sim program prints.
  for (const char* tag : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_TRUE(Logged(std::string(tag) + ": stream连接成功")) << tag;
  }
}

TEST_F(LinkTest, EveryKindOfRequestRoundTripsThroughTheDriver) {
  StartClient();
  RequestArgs batch = Run("cmd3");
  batch.ids = {"d1", "d2"};
  batch.serial_no = "sn3";
  RequestArgs debug;
  debug.data = "ping";
  RequestArgs proxy;
  proxy.type = "GET";
  proxy.headers = R"({"X-A":["1","2"]})";
  proxy.data = "body";
  RequestArgs proxy_no_headers = proxy;
  // Empty header text is valid and means no headers; it is not decoded as JSON that fails.
  proxy_no_headers.headers = "";
  RequestArgs start;
  start.data = R"({"tables":[]})";
  struct Case {
    Stream stream;
    RequestArgs args;
    std::string want;
  };
  // A success has code 200, an empty error and the driver's value as result. Start yields just a
  // status, so its result is null.
  const Case cases[] = {
      {Stream::kSchema, {}, R"({"code":200,"error":"","result":"schema-text"})"},
      {Stream::kStart, start, R"({"code":200,"error":"","result":null})"},
      {Stream::kRun, Run("cmd1"), R"({"code":200,"error":"","result":"run:t1/d1/sn1/cmd1"})"},
      {Stream::kWriteTag, Run("cmd2"), R"({"code":200,"error":"","result":"write:t1/d1/sn1/cmd2"})"},
      {Stream::kBatchRun, batch, R"({"code":200,"error":"","result":"batch:t1/d1,d2/sn3/cmd3"})"},
      {Stream::kDebug, debug, R"({"code":200,"error":"","result":"debug:ping"})"},
      {Stream::kHttpProxy, proxy, R"({"code":200,"error":"","result":"proxy:GET:X-A=1,2;:body"})"},
      {Stream::kHttpProxy, proxy_no_headers, R"({"code":200,"error":"","result":"proxy:GET::body"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTrip(c.stream, c.args), c.want) << tools::manager_sim::StreamName(c.stream);
  }
  std::lock_guard lock(driver_.mu);
  EXPECT_EQ(driver_.last_config, R"({"tables":[]})");
}

TEST_F(LinkTest, RepliesLeaveInCompletionOrderEachWithItsRequestId) {
  StartClient();
  ASSERT_TRUE(sim_.Push(Stream::kRun, Run(R"({"sleepMs":300})", "slow")).ok());
  // Without this wait the quick request might be handled before the slow one had begun, and the
  // order of replies would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return driver_.running.load() == 1; }));
  ASSERT_TRUE(sim_.Push(Stream::kRun, Run("quick", "fast")).ok());
  // The slow reply is expected last, so once it is here both replies must have been recorded.
  ASSERT_TRUE(sim_.WaitReply("slow", kWait));
  std::vector<Reply> replies = sim_.Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].request, "fast");
  EXPECT_EQ(replies[0].message, R"({"code":200,"error":"","result":"run:t1/d1/sn1/quick"})");
  EXPECT_EQ(replies[1].request, "slow");
  // The payload's own quotes are escaped, because the answer text is a string inside the JSON
  // envelope.
  EXPECT_EQ(replies[1].message, R"({"code":200,"error":"","result":"run:t1/d1/sn1/{\"sleepMs\":300}"})");
}

// A stop lets the manager's requests in progress finish and reply before
// the link closes, within its deadline; what is still running then is
// counted.
TEST_F(LinkTest, DrainWaitsForRequestsInProgressWithinItsDeadline) {
  StartClient();
  ASSERT_TRUE(sim_.Push(Stream::kRun, Run(R"({"sleepMs":400})", "slow")).ok());
  ASSERT_TRUE(WaitFor([&] { return driver_.running.load() == 1; }));
  // The request needs about 400 ms and this drain gives it 50, so it is still running and is
  // counted. The next call has ample time and returns 0 once the request is done.
  EXPECT_EQ(client_->Drain(base::Context::Background().WithTimeout(50ms)), 1u);
  EXPECT_EQ(client_->Drain(base::Context::Background().WithTimeout(10s)), 0u);
  ASSERT_TRUE(sim_.WaitReply("slow", kWait));  // sent before the drain ended
  EXPECT_EQ(client_->Drain(base::Context::Background().WithTimeout(10ms)), 0u);
}

TEST_F(LinkTest, FailuresAndExceptionsAreAnsweredWithCode400AndTheStreamStaysOpen) {
  StartClient();
  RequestArgs bad_headers;
  bad_headers.type = "POST";
  // The value of a header must be a list of strings; a bare string makes decoding fail.
  bad_headers.headers = R"({"X-A":"single"})";
  struct Case {
    Stream stream;
    RequestArgs args;
    std::string want;
  };
  // The three ways a driver can fail, a returned error and two kinds of exception, give the same
  // envelope. A value without JSON form is answered with an empty message. That is still a reply:
  // a missing one would come back from RoundTrip as "no reply to" and the id.
  const Case cases[] = {
      {Stream::kRun, Run(R"({"fail":"设备离线 100%"})"), R"({"code":400,"error":"设备离线 100%","result":null})"},
      {Stream::kRun, Run(R"({"throw":"boom"})"), R"({"code":400,"error":"boom","result":null})"},
      {Stream::kWriteTag, Run(R"({"throwError":"bad state"})"), R"({"code":400,"error":"bad state","result":null})"},
      {Stream::kRun, Run(R"({"nan":true})"), ""},
      {Stream::kHttpProxy, bad_headers,
       R"({"code":400,"error":"httpProxy流错误:json: cannot unmarshal string into Go value of type []string","result":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.stream, c.args), c.want) << c.args.data << c.args.headers;

  EXPECT_EQ(driver_.proxy_calls.load(), 0);  // undecodable headers never reach the driver
  EXPECT_TRUE(Logged("执行指令: 驱动异常: boom"));
  EXPECT_TRUE(Logged("写数据点: 驱动异常: bad state"));
  // Same streams as before, still serving.
  EXPECT_EQ(RoundTrip(Stream::kRun, Run("after")), R"({"code":200,"error":"","result":"run:t1/d1/sn1/after"})");
  // A count of 1 means that the stream opened at the start is the one that served the request
  // after the failures.
  EXPECT_EQ(sim_.StreamsOpened(Stream::kRun), 1);
  EXPECT_EQ(sim_.StreamsOpened(Stream::kWriteTag), 1);
}

TEST_F(LinkTest, StartRequestSetsLogLevelGroupAndDeviceIndexBeforeTheDriverStarts) {
  StartClient();
  // Turns debug off first, so that debug_at_start being true after the second start can come from
  // nothing but that request.
  RequestArgs quiet;
  quiet.data = R"({"debug":false,"tables":[]})";
  ASSERT_EQ(RoundTrip(Stream::kStart, quiet), R"({"code":200,"error":"","result":null})");
  EXPECT_FALSE(logger::IsLevelEnabled(logger::kDebugLevel));

  RequestArgs start;
  // Device D is listed in two tables and E in one, which gives both outcomes of the lookup: many
  // tables for D, with T2 as the last, and the single table T1 for E.
  start.data = R"({"debug":true,"groupId":"g2","tables":[
      {"id":"T1","devices":[{"id":"D"},{"id":"E"}]},{"id":"T2","devices":[{"id":"D"}]}]})";
  ASSERT_EQ(RoundTrip(Stream::kStart, start), R"({"code":200,"error":"","result":null})");
  {
    std::lock_guard lock(driver_.mu);
    EXPECT_TRUE(driver_.debug_at_start);
    EXPECT_EQ(driver_.last_config, start.data);  // handed on unchanged
  }
  EXPECT_EQ(Cfg().group_id.Get(), "g2");
  EXPECT_EQ(client_->TableOf("D").kind, DeviceTables::Kind::kMany);
  EXPECT_EQ(client_->LastTableOf("D"), std::optional<std::string>("T2"));
  EXPECT_EQ(client_->TablesOf("D"), (std::set<std::string>{"T1", "T2"}));
  EXPECT_EQ(client_->TableOf("E").table, "T1");

  // Later framework lines carry the new group, on every stream.
  ASSERT_EQ(RoundTrip(Stream::kRun, Run("x")), R"({"code":200,"error":"","result":"run:t1/d1/sn1/x"})");
  bool found = false;
  for (const auto& line : capture_.Lines()) {
    // The message, the group and the table must stand on the same line; finding them spread over
    // several lines does not count.
    found |= line.find("执行指令: 设备表=t1,设备=d1,指令=x") != std::string::npos &&
             line.find(R"("group":"g2")") != std::string::npos && line.find(R"("table":"t1")") != std::string::npos;
  }
  EXPECT_TRUE(found) << capture_.Text();
}

TEST_F(LinkTest, UndecodableStartConfigIsAnsweredWithoutCallingTheDriver) {
  StartClient();
  RequestArgs bad;
  bad.data = R"({"tables":"t1"})";
  EXPECT_EQ(RoundTrip(Stream::kStart, bad),
            R"({"code":400,"error":"json: cannot unmarshal string into Go struct field StartConfig.tables of type []StartTable","result":null})");
  {
    // The lock is confined to this block because the driver's Start takes the same mutex. Held
    // over the next RoundTrip, it would block the driver until the wait for the reply ran out.
    std::lock_guard lock(driver_.mu);
    EXPECT_EQ(driver_.start_calls, 0);
  }
  RequestArgs good;
  good.data = R"({"tables":[]})";
  EXPECT_EQ(RoundTrip(Stream::kStart, good), R"({"code":200,"error":"","result":null})");
  std::lock_guard lock(driver_.mu);
  EXPECT_EQ(driver_.start_calls, 1);
}

// Reopenings of the link counted for /metrics since `before`.
uint64_t ManagerReconnectsSince(uint64_t before) {
  // The counter keeps growing over the tests of one process, so callers take a reading first and
  // compare the difference.
  return metrics::Ingestor().manager_reconnects.Get().value() - before;
}

TEST_F(LinkTest, ComesBackAfterTheManagerRestartsAndDropsTheReplyOfARequestInFlight) {
  // Read before the client starts, so that a first connection wrongly counted as a reconnect would
  // make the result 2.
  const uint64_t reconnects = metrics::Ingestor().manager_reconnects.Get().value();
  StartClient();
  ASSERT_TRUE(sim_.Push(Stream::kRun, Run(R"({"sleepMs":400})", "inflight")).ok());
  ASSERT_TRUE(WaitFor([&] { return driver_.running.load() == 1; }));
  // Stops the manager while the request is still sleeping in the driver, so the finished reply
  // finds its stream gone. The client keeps its settings, and the restarted manager has to be
  // reachable on the port it had before.
  sim_.Stop();
  ASSERT_TRUE(sim_.Start().ok());

  EXPECT_TRUE(Logged("执行指令: 执行指令结果返回到驱动管理错误"));
  ASSERT_TRUE(sim_.WaitStreams(kExpectedStreams, kWait));
  // A timeout of zero looks at what has already arrived. That is enough, since the failed send was
  // logged and the new streams are open by now.
  EXPECT_FALSE(sim_.WaitReply("inflight", 0ms));
  EXPECT_EQ(RoundTrip(Stream::kRun, Run("again")), R"({"code":200,"error":"","result":"run:t1/d1/sn1/again"})");
  EXPECT_EQ(ManagerReconnectsSince(reconnects), 1u);  // the first connection is none
}

TEST_F(LinkTest, ServiceUnknownRebuildsTheConnectionAtOnce) {
  StartClient();
  sim_.SetHealth(Health::kServiceUnknown);
  ASSERT_TRUE(Logged("健康检查: 服务端未找到本驱动服务"));
  // Restored so that the rebuilt link finds a healthy manager. The log line was awaited first,
  // which proves that the client had seen the unknown state.
  sim_.SetHealth(Health::kServing);
  // A second schema stream stands for a rebuild of the whole link. The test is for at least two,
  // as another rebuild may happen before the state is back to serving.
  EXPECT_TRUE(WaitFor([&] { return sim_.StreamsOpened(Stream::kSchema) >= 2; }));
  EXPECT_TRUE(sim_.WaitStreams(kExpectedStreams, kWait));
  EXPECT_EQ(Count("健康检查: 健康检查第 1 次错误"), 0);  // no retries in that cycle
}

TEST_F(LinkTest, NotServingKeepsTheConnection) {
  StartClient();
  sim_.SetHealth(Health::kNotServing);
  int seen = sim_.HealthChecks();
  // With retry at 2, three failures would rebuild the link. Five further checks go past that
  // limit, so an answer of not serving cannot have been counted as a failure.
  ASSERT_TRUE(sim_.WaitHealthChecks(seen + 5, kWait));
  EXPECT_EQ(sim_.StreamsOpened(Stream::kSchema), 1);
}

TEST_F(LinkTest, StreamClosedByTheManagerIsReopenedAloneAfterThePause) {
  // A check while the run stream is down would find six streams and rebuild the whole link, which
  // is the other way to recover.
  Configure({.retry = 100});  // no stream check during the test
  StartClient();
  // Read after the link is up, so it isolates what closing the one stream causes.
  const uint64_t reconnects = metrics::Ingestor().manager_reconnects.Get().value();
  sim_.CloseStream(Stream::kRun);
  ASSERT_TRUE(Logged("执行指令: stream创建错误"));
  ASSERT_TRUE(WaitFor([&] { return sim_.StreamsOpened(Stream::kRun) == 2; }));
  EXPECT_TRUE(sim_.WaitStreams(kExpectedStreams, kWait));
  // Still one schema stream: the neighbours of the closed stream were left alone.
  EXPECT_EQ(sim_.StreamsOpened(Stream::kSchema), 1);
  EXPECT_EQ(RoundTrip(Stream::kRun, Run("x")), R"({"code":200,"error":"","result":"run:t1/d1/sn1/x"})");
  EXPECT_EQ(ManagerReconnectsSince(reconnects), 0u);  // the link itself stayed open
}

TEST_F(LinkTest, MissingStreamAtTheStreamCheckRebuildsTheConnection) {
  // A low retry brings the check of the stream count forward.
  Configure({.retry = 1});
  sim_.RefuseStream(Stream::kDebug, true);
  // Waiting for seven streams would fail here, since the debug stream is refused until the
  // mismatch has been logged.
  StartClient(false);
  ASSERT_TRUE(Logged("健康检查: 找到流数量不匹配,应为=7,实际为=6"));
  sim_.RefuseStream(Stream::kDebug, false);
  EXPECT_TRUE(WaitFor([&] { return sim_.StreamsOpened(Stream::kSchema) >= 2; }));
  EXPECT_TRUE(sim_.WaitStreams(kExpectedStreams, kWait));
}

TEST_F(LinkTest, ConnectsOnceTheManagerStartsLate) {
  // SetUp has already started the manager and stored its port. Stopping it now leaves the client
  // with an address where nothing answers until the start further down.
  sim_.Stop();
  StartClient(false);
  ASSERT_TRUE(Logged("健康检查: 健康检查第 1 次错误"));
  ASSERT_TRUE(Logged("schema: stream创建错误"));
  ASSERT_TRUE(sim_.Start().ok());
  EXPECT_TRUE(sim_.WaitStreams(kExpectedStreams, kWait));
}

TEST_F(LinkTest, UnansweredHealthRequestsRebuildAfterRetryPlusOneFailures) {
  // An unanswered request fails after 100 ms, and with retry at 1 the second failure is the last
  // one before the rebuild.
  Configure({.retry = 1, .request_time = 100ms});
  StartClient();
  sim_.SetHealth(Health::kSilent);
  ASSERT_TRUE(Logged("健康检查: 健康检查第 2 次错误"));
  EXPECT_EQ(Count("健康检查: 健康检查第 3 次错误"), 0);
  sim_.SetHealth(Health::kServing);
  EXPECT_TRUE(WaitFor([&] { return sim_.StreamsOpened(Stream::kSchema) >= 2; }));
}

TEST_F(LinkTest, StopIsPromptWhileAHealthRequestHangs) {
  // Both times are far above the one second allowed below, so a stop that sat out the pause or the
  // pending health request would fail the test.
  Configure({.wait = 5000ms, .retry = 3, .request_time = 10000ms});
  // Set before the client starts, so its very first health request hangs. The streams open all the
  // same, and StartClient can wait for them.
  sim_.SetHealth(Health::kSilent);
  StartClient();
  ASSERT_TRUE(sim_.WaitHealthChecks(1, kWait));
  auto t0 = std::chrono::steady_clock::now();
  client_->Stop();
  Log log{"sn1", "ok", 1, ""};
  // A call on a stopped client has to return promptly with an error; it lies inside the measured
  // time, as does the destruction after an explicit Stop.
  base::Status after = client_->RunLog(base::Context::Background(), log);
  client_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(capture_.Contains("停止驱动管理连接"));
}

TEST_F(LinkTest, UnaryCallsRefuseMissingIdsWithoutSending) {
  StartClient();
  const base::Context ctx;
  base::Value dst;
  base::Value::Map out;
  struct Case {
    base::Status status;
    const char* want;
  };
  // The calls run while the array is being built, and the loop below checks their stored results.
  const Case cases[] = {
      {client_->WriteEvent(ctx, Event{"t1", "d1", "", 0, {}}), "表、设备或事件ID为空"},
      {client_->WriteEvent(ctx, Event{"", "d1", "e1", 0, {}}), "表、设备或事件ID为空"},
      {client_->FindDevice(ctx, "t1", "", &dst), "设备ID为空"},
      {client_->RunLog(ctx, Log{"", "ok", 0, ""}), "流水号为空"},
      {client_->UpdateTableData(ctx, TableData{"t1", "", {}}, &out), "表或记录id为空"},
      {client_->UpdateTableData(ctx, TableData{"", "r1", {}}, &out), "表或记录id为空"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.want;
    EXPECT_EQ(c.status.error().message(), c.want);
  }
  // Nothing arrived at the manager, so the refusals were made on the client's side.
  EXPECT_TRUE(sim_.Calls().empty());
}

TEST_F(LinkTest, UnaryCallsSendTheirDocumentsAndDecodeTheAnswers) {
  StartClient();
  const base::Context ctx;
  // Answers must be in place before the calls they are meant for. Event and CommandLog are left
  // with the substitute's default answer.
  sim_.SetAnswer("UpdateTableData", Answer{true, "", R"({"n":1})"});
  sim_.SetAnswer("FindTableData", Answer{true, "", R"({"id":"d1","name":"泵"})"});

  ASSERT_TRUE(client_->WriteEvent(ctx, Event{"t1", "d1", "e1", 5, base::Value::Map{{"a", 1}}}).ok());
  ASSERT_TRUE(client_->RunLog(ctx, Log{"sn1", "ok", 7, "<done>"}).ok());
  base::Value::Map updated;
  ASSERT_TRUE(client_->UpdateTableData(ctx, TableData{"t1", "r1", {{"k", "v"}}}, &updated).ok());
  base::Value device;
  ASSERT_TRUE(client_->FindDevice(ctx, "t1", "d1", &device).ok());

  // The number has to come back as an integer, not as a double.
  EXPECT_EQ(updated, (base::Value::Map{{"n", int64_t{1}}}));
  EXPECT_EQ(device, base::Value(base::Value::Map{{"id", "d1"}, {"name", "泵"}}));
  auto calls = sim_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "Event");
  EXPECT_EQ(calls[0].project, "p1");
  // Documents are compared as text, so the order of the keys counts too, and so does the escaping
  // of < and > in the log's description below.
  EXPECT_EQ(calls[0].data, R"({"table":"t1","id":"d1","eventId":"e1","time":5,"data":{"a":1}})");
  EXPECT_EQ(calls[1].method, "CommandLog");
  EXPECT_EQ(calls[1].data, R"({"serialNo":"sn1","status":"ok","time":7,"desc":"\u003cdone\u003e"})");
  EXPECT_EQ(calls[2].method, "UpdateTableData");
  EXPECT_EQ(calls[2].data, R"({"table":"t1","id":"r1","data":{"k":"v"}})");
  // This request carries no document; the project, service, driver, table and record ids travel as
  // separate fields.
  EXPECT_EQ(calls[3].method, "FindTableData");
  EXPECT_EQ(calls[3].project, "p1");
  EXPECT_EQ(calls[3].service, "svc1");
  EXPECT_EQ(calls[3].driver_id, "drv1");
  EXPECT_EQ(calls[3].table_id, "t1");
  EXPECT_EQ(calls[3].table_data_id, "d1");
}

TEST_F(LinkTest, UnaryFailuresReturnTheManagersTextUnchanged) {
  StartClient();
  const base::Context ctx;
  // The percent sequences must come through literally, which would break if the text were ever
  // used as a format string.
  sim_.SetAnswer("CommandLog", Answer{false, "写入失败 100%s %d", ""});
  // The call itself succeeds here, and the error arises when its body is decoded.
  sim_.SetAnswer("FindTableData", Answer{true, "", "not json"});
  base::Status log = client_->RunLog(ctx, Log{"sn1", "ok", 1, ""});
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().message(), "写入失败 100%s %d");

  base::Value dst;
  // An empty table is accepted by FindDevice, which insists on the device id alone.
  base::Status find = client_->FindDevice(ctx, "", "d1", &dst);
  ASSERT_FALSE(find.ok());
  EXPECT_THAT(find.error().message(), StartsWith("解析请求结果错误: json: "));

  // The caller's deadline bounds the call.
  base::Status late = client_->RunLog(base::Context().WithTimeout(-1s), Log{"sn1", "ok", 1, ""});
  // A timeout of -1 s puts the deadline in the past, so the call fails however quickly the manager
  // could answer. The text differs from the failure set above, which shows that the deadline
  // decided.
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
}

TEST(ClientTest, UnaryCallsBeforeTheFirstConnectionFail) {
  testsupport::NullApp app;
  RecordingDriver driver;
  // Start is not called, so there is no connection to use and the call must return an error
  // instead of waiting for one.
  Client client(app, driver);
  base::Status st = client.RunLog(base::Context(), Log{"sn1", "ok", 1, ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kNotConnected);
}

// The manager-sim program, driven through its standard input and read
// from its standard output, one JSON object per line.
class SimProgram {
 public:
  explicit SimProgram(const std::vector<std::string>& args) {
    int in[2], out[2];
    // On failure pid_ stays -1, and the destructor then has nothing to stop.
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard input and output become the pipe ends; execv keeps them, so the
      // program needs no knowledge of the pipes.
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      // TM_BINARY_DIR must be set in the environment and name the directory that holds the
      // program.
      std::string bin = std::string(std::getenv("TM_BINARY_DIR")) + "/manager-sim";
      std::vector<char*> argv{bin.data()};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv takes a list of pointers ended by null. They point into `bin` and `args`, which live
      // until the program replaces this process image.
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // Reached when execv fails. _exit skips the exit handlers and the buffered output that the
      // child inherited from the test process.
      _exit(127);
    }
    close(in[0]);
    // While the parent held this write end open, read would not report the end of output after the
    // program had exited.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~SimProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the program to end and collects its status, so no zombie process is left behind.
    waitpid(pid_, &status, 0);
    close(to_);
    close(from_);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The first output line so far for which `match` holds, waiting for more
  // output when there is none yet.
  std::optional<nlohmann::json> Find(const std::function<bool(const nlohmann::json&)>& match) {
    auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // Takes complete lines alone. With `{"a":1}`, a newline and `{"b"` in the buffer, the first
      // is parsed and the rest waits for its own newline.
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        // Parsing runs with exceptions off; a line that is not JSON is dropped.
        auto j = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (!j.is_discarded()) lines_.push_back(std::move(j));
      }
      // Lines are kept after a match and searched from the oldest on, so repeating a search
      // returns the same line. Lines that arrived during an earlier search for something else are
      // found too.
      for (const auto& j : lines_) {
        if (match(j)) return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      // The time left shrinks with each round, so a steady flow of lines that do not match cannot
      // extend the wait beyond kWait.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Gives the first matching event since the program started, not the next one after an earlier
  // call. An empty key matches on the event name alone; a given key must hold text.
  std::optional<nlohmann::json> NextEvent(const std::string& event, const std::string& key = "",
                                          const std::string& value = "") {
    return Find([&](const nlohmann::json& j) {
      return j.value("event", "") == event && (key.empty() || j.value(key, "") == value);
    });
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::vector<nlohmann::json> lines_;
};

// Whether the program reported all seven streams open.
bool AllStreamsOpen(SimProgram& prog) {
  for (const char* s : {"schema", "start", "run", "write", "batch", "debug", "proxy"}) {
    // Searches keep the lines they pass, so the streams may be reported in any order.
    if (!prog.Find([&](const nlohmann::json& j) { return j.value("stream", "") == s && j.value("open", false); })) {
      return false;
    }
  }
  return true;
}

TEST_F(LinkTest, ManagerSimProgramPushesStartAndCommandsAndPrintsRepliesAndCalls) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("link_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program reads it.
  std::ofstream(dir / "instance.json") << R"({"tables":[{"id":"t1","devices":[{"id":"d1"}]}]})";
  // Port 0 lets the system choose a free port, which the program then reports in its listening
  // event.
  SimProgram prog({"--listen", "127.0.0.1:0", "--config", (dir / "instance.json").string()});
  auto listening = prog.NextEvent("listening");
  ASSERT_TRUE(listening);
  std::string address = (*listening)["address"];
  MutableCfg().driver_grpc.port = std::stoi(address.substr(address.rfind(':') + 1));
  StartClient(false);

  auto started = prog.NextEvent("reply", "stream", "start");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["message"], nlohmann::json::parse(R"({"code":200,"error":"","result":null})"));
  EXPECT_EQ(client_->TableOf("d1").table, "t1");

  ASSERT_TRUE(AllStreamsOpen(prog));
  // The payload is the rest of the line, with the space inside it kept. It is a JSON object
  // without a steering key, so the driver simply echoes it.
  prog.Send(R"(run t1 d1 sn1 {"v": 1})");
  auto pushed = prog.NextEvent("push", "stream", "run");
  ASSERT_TRUE(pushed);
  // The push event names the request id the program chose, and that id picks out the matching
  // reply.
  auto reply = prog.NextEvent("reply", "request", (*pushed)["request"]);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"]["result"], R"(run:t1/d1/sn1/{"v": 1})");

  prog.Send("answer CommandLog fail 无此流水 50%");
  // Sent as a marker behind the answer line: once its event appears, the program has read past
  // that line, and the call below meets the configured failure.
  prog.Send("streams");
  ASSERT_TRUE(prog.NextEvent("streams"));
  base::Status st = client_->RunLog(base::Context(), Log{"sn9", "ok", 3, "d"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "无此流水 50%");
  auto call = prog.NextEvent("call", "method", "CommandLog");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["data"], nlohmann::json::parse(R"({"serialNo":"sn9","status":"ok","time":3,"desc":"d"})"));
  std::filesystem::remove_all(dir);
}

// Not part of the suite: measures how long the link takes to serve again
// after the manager restarts, with the built-in settings (wait time 5 s).
// Run with --gtest_also_run_disabled_tests --gtest_filter=*ComeBack*.
TEST_F(LinkTest, DISABLED_MeasureComeBackAfterManagerRestartWithDefaultSettings) {
  Configure({.wait = 5000ms, .retry = 3, .request_time = 10000ms});
  StartClient();
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    sim_.Stop();
    ASSERT_TRUE(sim_.Start().ok());
    // The pause between attempts is 5 s here, as long as kWait, so this wait needs a much higher
    // limit.
    ASSERT_TRUE(sim_.WaitStreams(kExpectedStreams, 60s));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("manager restart -> seven streams open again: %lld ms\n", static_cast<long long>(ms.count()));
  }
}

}  // namespace
}  // namespace trel::sdk::driver
