// The application object: creation checks, log identity, log messages on
// the queue, the stop sequence, operations before Start, and the
// diagnostics listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "http/diagnostics.h"
#include "http/test_client.h"
#include "logger/capture.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "manager-sim/manager_sim.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "support/ports.h"
#include "support/recording_mq.h"

namespace trel::sdk::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using http::testing::HttpGet;

// An upper bound, not a delay: WaitFor returns as soon as its condition holds.
constexpr auto kWait = 5s;

// Polls `pred` on the calling thread, about every 5 ms, until it holds or the time is over. The
// predicate runs before the clock is looked at, so it is tried at least once even with a zero
// timeout. Whatever it reads from other threads needs its own synchronisation.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AppTest : public ::testing::Test {
 protected:
  // Cfg() from the built-in defaults and `yaml`, without the environment.
  static void Configure(const std::string& yaml) {
    config::Store store([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    SetConfigDefaults(store);
    // ASSERT leaves only this function. If the text cannot be read, the calling test carries on
    // with the configuration that was in place before.
    ASSERT_TRUE(store.ReadConfig(yaml).ok());
    Config cfg;
    base::Status st = store.Decode("", cfg);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // This replaces the configuration of the whole process, and nothing puts the old one back. A
    // test that depends on settings therefore has to configure them itself before it creates an
    // application.
    MutableCfg() = cfg;
  }

  // Options with a recording queue and the test's own logger kept.
  AppOptions Recording() {
    // The factory captures the fixture, so the options and whatever is made from them must not
    // outlive the test.
    return AppOptions{.new_mq =
                          [this](const conn::mq::Config&) -> base::Result<conn::mq::Queue> {
                            auto mq = std::make_unique<testsupport::RecordingMQ>();
                            // mq_ only observes: ownership moves into the returned Queue, so the
                            // pointer is good only while that queue lives. A further creation in
                            // the same test points it at the newer queue.
                            mq_ = mq.get();
                            // The cleanup does nothing but count its calls, which lets a test see
                            // when, and how often, the queue was closed.
                            return conn::mq::Queue{std::move(mq), [this] { ++cleans_; }};
                          },
                      .init_logger = false};
  }

  // Configures and creates in one step. ASSERT cannot be used in a function that returns a value,
  // so a failure is recorded with EXPECT and reported as null; callers must check for null before
  // using the application.
  std::unique_ptr<Application> Make(const std::string& yaml) {
    Configure(yaml);
    auto app = Application::Create(Recording());
    EXPECT_TRUE(app.ok()) << app.error().message();
    return app.ok() ? std::move(*app) : nullptr;
  }

  // The settings that get past the identity checks. The text ends in a newline, so tests can
  // append further top-level YAML keys directly.
  static constexpr const char* kIdentity = "serviceId: s1\nproject: p1\ndriver: {id: d1, name: http}\n";

  testsupport::RecordingMQ* mq_ = nullptr;
  std::atomic<int> cleans_{0};
};

TEST_F(AppTest, CreationChecksTheIdentitySettingsFirst) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The first problem found is the one reported: "project: p1" lacks both the service id and the
  // driver, and the error names the service id. For the driver, either half missing is enough.
  const std::vector<Case> cases = {
      {"project: p1\ndriver: {id: d1, name: http}\n", "服务id不能为空"},
      {"project: p1\n", "服务id不能为空"},
      {"serviceId: s1\ndriver: {id: d1}\n", "驱动id或name不能为空"},
      {"serviceId: s1\ndriver: {name: http}\n", "驱动id或name不能为空"},
      // The queue comes after the checks: an unknown type only fails here.
      {std::string(kIdentity) + "mq: {type: bogus}\n", "初始化消息队列错误,未知mq类型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Configure(c.yaml);
    // No new_mq is given here, so the configured queue type counts. The recording factory ignores
    // its configuration and would accept "bogus".
    AppOptions opts{.init_logger = false};
    auto app = Application::Create(opts);
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().message(), c.error);
  }
}

TEST_F(AppTest, NewAppAbortsWithStatusTwoAndTheMessageOnStandardError) {
  // In this style the child process runs the test binary anew instead of going on from a fork,
  // which matters when other threads may exist. Configure is part of the tested statement, so it
  // takes effect in the child and leaves the parent's configuration alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Configure("project: p1\ndriver: {id: d1, name: http}\n");
        NewApp(Recording());
      },
      ::testing::ExitedWithCode(2), "服务id不能为空");
}

TEST_F(AppTest, CreationFillsTheLogIdentityAndStartsTheLogger) {
  // Creation with init_logger set replaces the process's default logger. The earlier one is kept
  // here and put back at the end, so that later tests do not log under this identity.
  logger::Logger before = logger::Default();
  Configure(std::string(kIdentity) + "log: {output: stderr}\n");
  AppOptions opts = Recording();
  opts.init_logger = true;
  auto app = Application::Create(opts);
  ASSERT_TRUE(app.ok());
  // The service name is project, service id and driver id joined by dashes: p1, s1 and d1 give
  // p1-s1-d1.
  EXPECT_EQ(Cfg().log.syslog.service_name, "p1-s1-d1");
  EXPECT_EQ(Cfg().log.syslog.project_id, "p1");
  // The default logger now carries the identity.
  EXPECT_EQ(logger::FromServiceContext(base::Context::Background()), "p1-s1-d1");
  EXPECT_EQ(logger::FromProjectContext(base::Context::Background()), "p1");
  logger::internal::ExchangeDefault(before);
}

TEST_F(AppTest, ConfigurationIsLoggedWithPasswordsMasked) {
  logger::LogCapture capture;
  auto app = Make(std::string(kIdentity) +
                  "mq: {mqtt: {password: mqtt-secret}, rabbit: {password: rabbit-secret}}\n");
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(capture.Contains("配置: {ServiceID:s1 GroupID: Project:p1 Driver:{ID:d1 Name:http}")) << capture.Text();
  // Both passwords contain the word "secret", so this one search covers the two of them anywhere
  // in the log.
  EXPECT_FALSE(capture.Contains("secret")) << capture.Text();
  // Both passwords, as asterisks.
  std::string text = capture.Text();
  size_t masked = 0;
  // Each search resumes one character after the last hit, so every occurrence is counted once. One
  // password for MQTT and one for Rabbit make two, which also shows that neither was simply left
  // out of the text.
  for (size_t at = text.find("Password:******"); at != std::string::npos; at = text.find("Password:******", at + 1)) {
    ++masked;
  }
  EXPECT_EQ(masked, 2u) << text;
}

TEST_F(AppTest, LogMessagesArePublishedPerLevelAsMessageThenTime) {
  auto app = Make(kIdentity);
  ASSERT_NE(app, nullptr);
  app->LogInfo("t1", "dev1", base::Value("开关已打开"));
  app->LogDebug("t1", "dev1", base::Value(int64_t{1}));
  // The map is given as b, then a, but the payload checked below has a before b: keys are written
  // in sorted order.
  app->LogWarn("t2", "dev2", base::Value(base::Value::Map{{"b", 1.5}, {"a", "x"}}));
  app->LogError("t1", "dev1", base::Value(true));
  app->Log("custom", base::Value("hi"));

  // There is no wait here: a message must have reached the queue by the time the log call returns.
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 5u);
  using V = std::vector<std::string>;
  EXPECT_EQ(msgs[0].topic, (V{"logs", "p1", "info", "t1", "dev1"}));
  EXPECT_EQ(msgs[1].topic, (V{"logs", "p1", "debug", "t1", "dev1"}));
  EXPECT_EQ(msgs[2].topic, (V{"logs", "p1", "warn", "t2", "dev2"}));
  EXPECT_EQ(msgs[3].topic, (V{"logs", "p1", "error", "t1", "dev1"}));
  // Log puts its topic straight after "logs", without the project, level, table or device that the
  // other calls add.
  EXPECT_EQ(msgs[4].topic, (V{"logs", "custom"}));
  const std::string time = R"("time":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")";
  // MatchesRegex has to match the whole payload, so this fixes message before time and rules out
  // further keys. The time is the moment of the call, so only its shape can be checked.
  EXPECT_THAT(msgs[0].payload, MatchesRegex(R"(\{"message":"开关已打开",)" + time + "\\}"));
  EXPECT_THAT(msgs[2].payload, MatchesRegex(R"(\{"message":\{"a":"x","b":1.5\},)" + time + "\\}"));
  // The configuration sets no QoS here, so publishing carries no deadline; the next test sets QoS
  // 1 and expects one.
  for (const auto& m : msgs) EXPECT_FALSE(m.had_deadline);
}

// With acknowledged MQTT delivery a log message waits for its
// acknowledgement at most `mq.timeout`, as a point does.
TEST_F(AppTest, LogMessagesAreBoundedByTheQueueTimeOutUnderQoS1) {
  auto app = Make(std::string(kIdentity) + "mq: {timeout: 5s, mqtt: {qos: 1}}\n");
  ASSERT_NE(app, nullptr);
  app->LogInfo("t1", "dev1", base::Value("x"));
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  // Only the presence of a deadline is checked, not its length.
  EXPECT_TRUE(msgs[0].had_deadline);
}

TEST_F(AppTest, LogMessageWithoutJsonFormIsDropped) {
  auto app = Make(kIdentity);
  ASSERT_NE(app, nullptr);
  // JSON has no form for NaN. LogInfo returns nothing to its caller, so the empty queue is the
  // only sign that the message was dropped.
  app->LogInfo("t1", "dev1", base::Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(mq_->Messages().empty());
}

TEST(LogDocumentTest, TimeIsLocalWithTwoDigitParts) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so these values stand for January 2024.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving applies. The instant is built
  // from local time and printed as local time, so the expected text is the same in whatever zone
  // the test runs.
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  auto doc = LogDocument(base::Value("m"), when);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, R"({"message":"m","time":"2024-01-05 07:08:09"})");
}

TEST_F(AppTest, ForwardingBeforeStartFailsWithoutAConnection) {
  auto app = Make(kIdentity);
  ASSERT_NE(app, nullptr);
  base::Context ctx;
  base::Value dst;
  // Each of these calls needs the manager connection, which this test never opens by calling Run.
  // They must fail at once with the same message, not wait for a connection.
  std::vector<base::Status> results = {
      app->FindDevice(ctx, "t1", "dev1", &dst),
      app->RunLog(ctx, driver::Log{.serial_no = "sn1"}),
      app->UpdateTableData(ctx, "t1", "dev1", {{"a", 1}}),
      app->WriteEvent(ctx, Event{.table = "t1", .id = "dev1", .event_id = "e1"}),
  };
  for (const auto& st : results) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "驱动管理连接未建立");
  }
  // The client is still null after creation. The stop test below sees it set by the time Run calls
  // its wait function.
  EXPECT_EQ(app->client(), nullptr);
}

TEST_F(AppTest, PointsBeforeStartUseAnEmptyDeviceIndex) {
  auto app = Make(kIdentity);
  ASSERT_NE(app, nullptr);
  convert::Tag tag;
  tag.id = "temp";
  // The point names its table, so it can be published without looking the device up in the index.
  Point named{.table = "t1", .id = "dev1", .fields = {Field{tag, base::Value(int64_t{21})}}, .unix_time = 1000};
  ASSERT_TRUE(app->WritePoints(base::Context(), named).ok());
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, (std::vector<std::string>{"data", "p1", "t1", "dev1"}));

  // Without a table the application has to find it from the device id, and before Start the index
  // is empty, so the write is refused.
  Point unnamed = named;
  unnamed.table.clear();
  base::Status st = app->WritePoints(base::Context(), unnamed);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "传入表id为空且未在配置中找到");
}

// A driver that does nothing; the tests' drivers change what they look at.
class StubDriver : public Driver {
 public:
  base::Result<base::Value> BatchRun(const base::Context&, App&, const BatchCommand&) override { return base::Value(); }
  base::Result<base::Value> Debug(const base::Context&, App&, const std::string&) override { return base::Value(); }
  base::Result<base::Value> HttpProxy(const base::Context&, App&, const std::string&, const Headers&,
                                      const std::string&) override {
    return base::Value();
  }
  base::Result<base::Value> Run(const base::Context&, App&, const Command&) override { return base::Value(); }
  base::Result<std::string> Schema(const base::Context&, App&) override { return std::string("{}"); }
  base::Status Start(const base::Context&, App&, const std::string&) override { return base::Ok(); }
  base::Status Stop(const base::Context&, App&) override { return base::Ok(); }
  base::Result<base::Value> WriteTag(const base::Context&, App&, const Command&) override { return base::Value(); }
};

// A driver whose Stop fails and notes what was still running at that moment.
class FailingStopDriver final : public StubDriver {
 public:
  explicit FailingStopDriver(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}
  base::Status Stop(const base::Context& ctx, App&) override {
    stop_had_deadline = ctx.Deadline().has_value();
    on_stop_();
    return base::Error("端口已关闭");
  }

  bool stop_had_deadline = true;

 private:
  std::function<void()> on_stop_;
};

TEST_F(AppTest, StopSequenceGoesOnAfterTheDriverFailsToStop) {
  tools::manager_sim::ManagerSim sim;
  ASSERT_TRUE(sim.Start().ok());
  // No real count is -1, so a Stop that never ran can be told apart from one that saw zero.
  int streams_at_stop = -1, cleans_at_stop = -1;
  FailingStopDriver driver([&] {
    streams_at_stop = sim.OpenStreams();
    cleans_at_stop = cleans_.load();
  });
  // Capturing starts before the application is made and lasts past its destruction, so messages
  // from every stage are seen.
  logger::LogCapture capture;
  auto app = Make(std::string(kIdentity) + "driverGrpc: {host: 127.0.0.1, port: " + std::to_string(sim.port()) +
                  ", waitTime: 100ms}\n");
  ASSERT_NE(app, nullptr);

  bool client_before_signal = false;
  // Run blocks until the whole stop is done. It calls the function below to wait for a signal and
  // starts the stop when that returns; the returned text appears as the signal's name in the log.
  int status = app->Run(driver, [&] {
    client_before_signal = app->client() != nullptr;
    EXPECT_TRUE(sim.WaitStreams(kExpectedStreams, kWait));
    return std::string("interrupt");
  });

  // The driver's error is only logged as a warning. The exit status stays 0.
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(client_before_signal);
  // The driver stops first, with the connection and the queue still up.
  EXPECT_EQ(streams_at_stop, kExpectedStreams);
  EXPECT_EQ(cleans_at_stop, 0);
  EXPECT_TRUE(driver.stop_had_deadline);  // the stop's own bound
  // Then the client and the queue.
  EXPECT_TRUE(sim.WaitStreams(0, kWait));
  EXPECT_EQ(cleans_.load(), 1);
  EXPECT_TRUE(capture.Contains(R"("level":"WARN")"));
  EXPECT_THAT(capture.Messages(), ::testing::Contains("驱动停止: 端口已关闭"));
  EXPECT_THAT(capture.Messages(), ::testing::Contains("关闭服务: 信号=interrupt"));
  // Destroying the application after a completed Run must not run the queue's cleanup a second
  // time.
  app.reset();
  EXPECT_EQ(cleans_.load(), 1) << "the queue is closed once";
}

// A driver whose Start takes a while and which records its lifecycle calls
// in order, noting any that overlapped.
class SlowStartDriver final : public StubDriver {
 public:
  base::Status Start(const base::Context&, App&, const std::string& config) override {
    // The marker "id":" is six characters long, so adding 6 lands on the first character of the
    // id, and one character is taken: id "A" is recorded as "start A". This relies on the compact
    // JSON that the test below sends, with no blank after the colon.
    Enter("start " + config.substr(config.find("\"id\":\"") + 6, 1));
    std::this_thread::sleep_for(50ms);  // a server being built
    // The call is marked as over only after the sleep, so a second call arriving meanwhile is
    // noticed.
    --inside_;
    return base::Ok();
  }
  base::Status Stop(const base::Context&, App&) override {
    Enter("stop");
    --inside_;
    return base::Ok();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool overlapped() const { return overlapped_.load(); }

 private:
  void Enter(std::string what) {
    // inside_ counts the lifecycle calls in progress. A call that raises it to 2 has met another
    // one. The mutex guards just the list and is released before the sleep; held for the whole
    // call, it would itself make the calls take turns and hide an overlap.
    if (++inside_ > 1) overlapped_ = true;
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(AppTest, StartRequestsAndTheProcessStopTakeTurnsAndTheLastConfigurationWins) {
  tools::manager_sim::ManagerSim sim;
  ASSERT_TRUE(sim.Start().ok());
  SlowStartDriver driver;
  logger::LogCapture capture;
  auto app = Make(std::string(kIdentity) + "driverGrpc: {host: 127.0.0.1, port: " + std::to_string(sim.port()) +
                  ", waitTime: 100ms}\n");
  ASSERT_NE(app, nullptr);
  // Builds a start request with the given id and no tables, in the compact form that
  // SlowStartDriver::Start searches.
  auto start = [](const char* id) {
    tools::manager_sim::RequestArgs a;
    a.data = std::string(R"({"id":")") + id + R"(","tables":[]})";
    return a;
  };
  int status = app->Run(driver, [&] {
    EXPECT_TRUE(sim.WaitStreams(kExpectedStreams, kWait));
    // Three start requests back to back: their tasks run at once.
    std::vector<std::string> ids;
    // Push gives back the id of the request, by which its reply is found below. The three are sent
    // without waiting in between, so that they compete.
    for (const char* id : {"A", "B", "C"}) ids.push_back(sim.Push(tools::manager_sim::Stream::kStart, start(id)).value());
    for (const std::string& id : ids) {
      // Each request gets a success reply, even one whose configuration was passed over in favour
      // of a later one.
      auto reply = sim.WaitReply(id, kWait);
      EXPECT_TRUE(reply && reply->message == R"({"code":200,"error":"","result":null})");
    }
    // One more, with the stop right behind it.
    (void)sim.Push(tools::manager_sim::Stream::kStart, start("D"));
    // D has not been waited for, so it may start before the stop or not at all. Either is
    // accepted: the checks below only require that nothing follows the stop.
    return std::string("terminated");
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(driver.overlapped());
  std::vector<std::string> calls = driver.calls();
  ASSERT_FALSE(calls.empty());
  // Nothing starts the driver once the process stops it.
  EXPECT_EQ(calls.back(), "stop");
  // A single stop also means that applying a new configuration does not call the driver's Stop
  // between starts.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 1);
  // Of A, B and C, C is applied last (A or B may have been passed over).
  auto c = std::find(calls.begin(), calls.end(), "start C");
  ASSERT_NE(c, calls.end());
  EXPECT_EQ(std::find(c + 1, calls.end(), "start A"), calls.end());
  EXPECT_EQ(std::find(c + 1, calls.end(), "start B"), calls.end());
}

TEST(PprofAddressTest, JoinsHostAndPortWithIPv6InBrackets) {
  // An IPv6 address contains colons itself, so without brackets the port could not be told from
  // its last part. An empty host leaves just ":6060".
  EXPECT_EQ(PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(PprofAddress("", "6060"), ":6060");
  EXPECT_EQ(PprofAddress("localhost", "6060"), "localhost:6060");
}

TEST_F(AppTest, DiagnosticsListenerFailureIsLoggedAndCreationSucceeds) {
  // Port 0 lets the system choose a free port. `taken` keeps it bound until the test ends, so the
  // application's own listener cannot have it.
  auto taken = http::DiagnosticsServer::Start("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string port = std::to_string((*taken)->port());
  logger::LogCapture capture;
  auto app = Make(std::string(kIdentity) + "pprof: {enable: true, host: 127.0.0.1, port: '" + port + "'}\n");
  ASSERT_NE(app, nullptr);
  std::string address = "127.0.0.1:" + port;
  // Creation does not report the failure, so the log is polled until the message shows up.
  EXPECT_TRUE(WaitFor([&] {
    return capture.Contains("pprof启动: 地址=" + address + ". listen tcp " + address +
                            ": bind: address already in use");
  })) << capture.Text();
  // This compares whole messages, unlike the text search above. The address must be announced in a
  // message of its own, apart from the one carrying the error.
  EXPECT_THAT(capture.Messages(), ::testing::Contains("pprof启动: 地址=" + address));
}

// The operators' endpoints: liveness, readiness with the names of the
// checks that fail, the metrics' text, and what else goes to the fallback.
TEST(OperatorEndpointsTest, AnswerHealthReadinessAndMetricsWithoutWaiting) {
  // The readiness object and the flag are declared before the server and so outlive it; the
  // handler holds a pointer to the one and the check a reference to the other.
  Readiness readiness;
  std::atomic<bool> queue_up{true};
  readiness.Add("routes", [] { return true; });
  readiness.Add("queue", [&] { return queue_up.load(); });
  auto srv = http::DiagnosticsServer::Start(
      "127.0.0.1:0", nullptr, http::DiagnosticsPolicy(),
      NewOperatorHandler({.metrics = [] { return std::string("up 1\n"); }, .readiness = &readiness},
                         http::NewDiagnosticsHandler()));
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  const int port = (*srv)->port();
  struct Case {
    std::string method, path;
    std::string status_line, content_type, body;
  };
  const Case cases[] = {
      {"GET", "/healthz", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/readyz", "HTTP/1.1 200 OK", "application/json", "{\"ready\":true}\n"},
      {"GET", "/metrics", "HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", "up 1\n"},
      {"HEAD", "/readyz", "HTTP/1.1 200 OK", "application/json", ""},
      {"POST", "/healthz", "HTTP/1.1 405 Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n"},
      // The diagnostics endpoints behind them.
      {"GET", "/debug/pprof/threads", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", ""},
      {"GET", "/nope", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string reply = HttpGet(port, c.path, c.method);
    EXPECT_THAT(reply, ::testing::StartsWith(c.status_line + "\r\n"));
    EXPECT_THAT(reply, HasSubstr("Content-Type: " + c.content_type + "\r\n"));
    // An empty body here means "not compared": it stands for the HEAD reply and for the thread
    // listing, whose text is not fixed.
    if (!c.body.empty()) {
      EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n" + c.body));
    }
  }
  // The checks run when a request arrives, so changing the flag alters the next reply without a
  // restart. Only the failing check is named; "routes" still passes and stays out of the list.
  queue_up = false;
  std::string not_ready = HttpGet(port, "/readyz");
  EXPECT_THAT(not_ready, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(not_ready, ::testing::EndsWith("\r\n\r\n{\"ready\":false,\"notReady\":[\"queue\"]}\n"));
  EXPECT_THAT(HttpGet(port, "/healthz"), ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << "alive all the same";
}

// "metrics.port" starts the listener with the application's own checks: the
// queue (its connection) and the manager link, which a unit test has not.
TEST_F(AppTest, TheOperatorsListenerReportsWhatIsNotReady) {
  // The port is chosen beforehand because it has to be written into the configuration and then
  // used for the requests.
  const int port = testsupport::FreeLoopbackPort();
  auto app = Make(std::string(kIdentity) + "metrics: {host: 127.0.0.1, port: " + std::to_string(port) + "}\n");
  ASSERT_NE(app, nullptr);
  EXPECT_THAT(HttpGet(port, "/readyz"), ::testing::EndsWith("{\"ready\":false,\"notReady\":[\"manager\"]}\n"));
  // Both failing checks are listed now, the queue before the manager, while /healthz goes on
  // answering 200.
  mq_->connected = false;
  EXPECT_THAT(HttpGet(port, "/readyz"),
              ::testing::EndsWith("{\"ready\":false,\"notReady\":[\"queue\",\"manager\"]}\n"));
  EXPECT_THAT(HttpGet(port, "/healthz"), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // A port in use fails the creation.
  Configure(std::string(kIdentity) + "metrics: {host: 127.0.0.1, port: " + std::to_string(port) + "}\n");
  // The first application still holds the port. Unlike the pprof listener, whose failure is only
  // logged, this one makes Create return the bind error.
  auto second = Application::Create(Recording());
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("address already in use"));
}

}  // namespace
}  // namespace trel::sdk::driver
