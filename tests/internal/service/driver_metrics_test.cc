// What the driver records for operators while device requests and commands
// run through a table's scripts: after a known sequence, the exact figures
// of /metrics, read from the rendered text under the names and labels the
// dashboards use.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device-sim/device_sim.h"
#include "http/test_client.h"
#include "internal/service/http_server.h"
#include "logger/capture.h"
#include "metrics/ingestor.h"
#include "scriptlib/vm.h"
#include "support/fake_app.h"

namespace trel::internal::service {
namespace {

using namespace std::chrono_literals;
using http::testing::MakeRequest;
using http::testing::RawHttpClient;
using Json = nlohmann::json;

// The series are process-wide: a table of this test's own keeps its
// figures apart from every other test's.
constexpr char kTable[] = "metrics_t1";

// The body picks what the parse script does.
constexpr char kParse[] =
    "function handler(context, request) {\n"
    "  if (request.body === 'throw') throw new Error('boom');\n"
    "  if (request.body === 'loop') for (;;) {}\n"
    "  return {statusCode: 200, message: 'ok'};\n"
    "}\n";
// The command's name picks what the command script does; the callback
// reports the name as the command's state.
constexpr char kCommand[] =
    "function handler(context, serialNo, table, deviceId, command) {\n"
    "  if (command.name === 'throw') throw new Error('boom');\n"
    "  return {url: PEER + '/cmd', method: 'POST', body: command, options: {timeout: 2000}};\n"
    "}\n"
    "function callback(context, serialNo, table, deviceId, command, response) {\n"
    "  if (command.name === 'loop') for (;;) {}\n"
    "  return {state: command.name, result: ''};\n"
    "}\n";

class DriverMetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(scriptlib::Init(TM_PACKAGES_DIR).ok()); }

  void SetUp() override {
    ASSERT_TRUE(peer_.Start().ok());
    Json table{{"id", kTable},
               {"project", "p1"},
               {"device",
                {{"settings",
                  {{"path", "/metrics-t1"},
                   {"parseHandler", kParse},
                   {"commandHandler", "var PEER = '" + peer_.url("") + "';\n" + kCommand}}}}},
               {"devices", Json::array({{{"id", "d1"}, {"device", {{"settings", {{"customID", "c1"}}}}}}})}};
    ServerSettings server;
    server.script_timeout = 200ms;  // the endless scripts end here
    driver_ = std::make_unique<HttpServerDriver>(nullptr, 0,
                                                 HttpServerDriver::Options{.start_wait = 50ms, .server = server});
    ASSERT_TRUE(driver_->Start(base::Context::Background(), app_, Json{{"id", "i1"}, {"tables", {table}}}.dump()).ok());
  }
  void TearDown() override {
    peer_.Stop();
    if (driver_) (void)driver_->Stop(base::Context::Background(), app_);
  }

  logger::LogCapture logs_;
  testsupport::FakeApp app_;
  tools::device_sim::DeviceSim peer_;
  std::unique_ptr<HttpServerDriver> driver_;
};

TEST_F(DriverMetricsTest, ScriptsCommandsAndBytesAreCountedAsTheyHappen) {
  RawHttpClient client(static_cast<uint16_t>(driver_->srv()->port()));
  const struct {
    const char* body;
    int status;
  } requests[] = {{"loop", 500}, {"ok", 200}, {"ok", 200}, {"throw", 500}};
  for (const auto& r : requests) {
    auto resp = client.RoundTrip(MakeRequest("POST", "/trelmovan-ingestor/metrics-t1", r.body));
    ASSERT_TRUE(resp) << r.body;
    EXPECT_EQ(resp->status, r.status) << r.body << ": " << resp->body;
  }
  for (const char* name : {"success", "pending", "failure", "bogus", "throw", "loop"}) {
    (void)driver_->Run(base::Context::Background(), app_,
                       sdk::driver::Command{.table = kTable, .id = "d1", .serial_no = std::string("sn-") + name,
                                            .command = {Json{{"name", name}}.dump()}});
  }

  const std::string text = metrics::Default().Render();
  const std::string t = std::string("table=\"") + kTable + "\"";
  const std::vector<std::string> lines = {
      // Bodies of the four requests: 4 + 2 + 2 + 5 bytes.
      "trelmovan_ingestor_received_bytes_total{" + t + "} 13",
      // Every parse call is timed; the endless one stopped at the limit.
      "trelmovan_ingestor_script_duration_seconds_count{" + t + ",script=\"parse\"} 4",
      "trelmovan_ingestor_script_failures_total{" + t + ",script=\"parse\",reason=\"error\"} 1",
      "trelmovan_ingestor_script_failures_total{" + t + ",script=\"parse\",reason=\"timeout\"} 1",
      // The stopped runtime was dropped, the next one kept.
      "trelmovan_ingestor_runtimes{" + t + "} 1",
      // Six handler calls, one threw; five callbacks (not after the throw),
      // one reported a state that is none, one ran past the limit.
      "trelmovan_ingestor_script_duration_seconds_count{" + t + ",script=\"handler\"} 6",
      "trelmovan_ingestor_script_failures_total{" + t + ",script=\"handler\",reason=\"error\"} 1",
      "trelmovan_ingestor_script_failures_total{" + t + ",script=\"handler\",reason=\"timeout\"} 0",
      "trelmovan_ingestor_script_duration_seconds_count{" + t + ",script=\"callback\"} 5",
      "trelmovan_ingestor_script_failures_total{" + t + ",script=\"callback\",reason=\"error\"} 1",
      "trelmovan_ingestor_script_failures_total{" + t + ",script=\"callback\",reason=\"timeout\"} 1",
      // Outcomes as reported: failure by the callback's word or by an error.
      "trelmovan_ingestor_commands_total{" + t + ",outcome=\"success\"} 1",
      "trelmovan_ingestor_commands_total{" + t + ",outcome=\"pending\"} 1",
      "trelmovan_ingestor_commands_total{" + t + ",outcome=\"failure\"} 4",
  };
  for (const std::string& line : lines) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
  // The time of a call stopped at the limit is in its script's sum.
  for (const char* script : {"parse", "callback"}) {
    const uint64_t sum_ns = metrics::Ingestor().script_duration.With({kTable, script}).Read().sum_ns;
    EXPECT_GE(sum_ns, uint64_t{200'000'000}) << script;
  }
  EXPECT_EQ(driver_->srv()->handlers().at(kTable)->parseVmPool().created(), 2u);
}

}  // namespace
}  // namespace trel::internal::service
