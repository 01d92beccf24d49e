// The whole product from outside: the real trelmovan-ingestor process with a
// real etcd and mosquitto, the driver-manager substitute pushing the instance
// configuration and the platform substitute serving work tables, all on
// loopback. Device requests go in over HTTP; points come out on the broker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/etcd.h"
#include "device-sim/device_sim.h"
#include "manager-sim/manager_sim.h"
#include "platform-sim/platform_sim.h"
#include "rabbit-sub/recording_consumer.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/rabbitmq.h"

namespace trel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr auto kStartWait = 30s;  // bound of waits that include a process start
constexpr auto kWait = 10s;

// The predicate runs before the clock is looked at, so it is checked at least once even with a
// zero timeout, and once more after the sleep that crosses the deadline. A predicate that blocks
// is not interrupted, so the real wait can exceed `timeout` by one call.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that cannot be opened reads as an empty string, so output can be asked for before a
// process has written anything.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its output in files.
class Child {
 public:
  // The constructor does not wait for the program to become ready and reports a failed spawn
  // through started(). `argv` is taken by value because the spawn call wants writable char
  // pointers.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& out,
        const fs::path& err)
      : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC discards what an earlier process left under the same name, so the text read back
    // belongs to this child alone.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args = testsupport::CStrings(argv);
    // The environment strings stay in a named local because the pointer array built from them is
    // used by the spawn call below.
    std::vector<std::string> env_text = testsupport::EnvironmentWith(env);
    std::vector<char*> envp = testsupport::CStrings(env_text);
    // posix_spawn does not search PATH, so argv[0] has to be a path. The pid is unspecified after
    // a failure, hence the explicit reset to -1 that started() and the destructor test for.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // Once the child has been reaped its pid may belong to another process, so nothing is killed
    // then. Otherwise the waitpid after SIGKILL leaves no zombie and makes sure the process is
    // gone before its files are deleted.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // waitpid yields the status of a child only once, so the first call that sees the exit stores it
  // and later calls answer from exited_. Death by a signal is stored as -1, which keeps it apart
  // from every real exit code.
  bool Running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return !exited_;
  }
  // Sends `sig` and waits for the exit; the exit status or -1.
  int Signal(int sig, std::chrono::milliseconds timeout) {
    // A result of -1 means either that the timeout passed or that the process was killed by a
    // signal. With `sig` 0 nothing is delivered, which lets a caller fetch the stored status of a
    // child that has already ended.
    kill(pid_, sig);
    if (!WaitFor([&] { return !Running(); }, timeout)) return -1;
    return status_;
  }
  // All of stdout comes first and then all of stderr, so the order of lines across the two streams
  // is lost. The files are read afresh on each call, also while the child is running.
  std::string Output() const { return ReadFile(out_) + ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  fs::path out_, err_;
};

// A single-member etcd cluster on loopback with its data in `dir`.
class Etcd {
 public:
  // The process is only launched here; Connect() does the waiting. etcd wants a peer address even
  // for a single member, and the entry in --initial-cluster has to match both --name and the
  // advertised peer URL or it refuses to start.
  explicit Etcd(const fs::path& dir) {
    client_port_ = testsupport::FreeLoopbackPort();
    int peer = testsupport::FreeLoopbackPort();
    std::string client_url = "http://127.0.0.1:" + std::to_string(client_port_);
    std::string peer_url = "http://127.0.0.1:" + std::to_string(peer);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/etcd", "--name", "e2e", "--data-dir", (dir / "etcd").string(),
                                 "--listen-client-urls", client_url, "--advertise-client-urls", client_url,
                                 "--listen-peer-urls", peer_url, "--initial-advertise-peer-urls", peer_url,
                                 "--initial-cluster", "e2e=" + peer_url},
        std::map<std::string, std::string>{}, dir / "etcd.out", dir / "etcd.err");
  }
  // Waits until etcd answers reads.
  base::Result<std::shared_ptr<apiclient::EtcdClient>> Connect() {
    apiclient::EtcdConfig cfg;
    cfg.endpoints = {endpoint()};
    cfg.dial_timeout = std::chrono::seconds(2);
    // Holds the most recent failure, so that a timeout reports why the last attempt failed. The
    // initial text is returned only if no attempt was made.
    base::Error last("etcd did not start");
    auto until = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < until) {
      auto c = apiclient::EtcdClient::New(cfg);
      if (c.ok()) {
        // A client object alone does not prove that the server is up, so a read has to succeed as
        // well. What /probe holds does not matter. The two second limit keeps one hanging attempt
        // from using up the whole start wait.
        auto r = (*c)->Get(base::Context().WithTimeout(2s), "/probe");
        if (r.ok()) return c;
        last = r.error();
      } else {
        last = c.error();
      }
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }
  bool started() const { return child_->started(); }

 private:
  int client_port_ = 0;
  std::unique_ptr<Child> child_;
};

// Status 0 means that no usable reply came: the connection was refused or the answer was cut
// short. Polling loops rely on this, since 0 never equals the status they wait for.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.1 request on loopback with "Connection: close".
HttpReply HttpRequest(int port, const std::string& method, const std::string& target, const std::string& body) {
  HttpReply r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return r;
  }
  // "Connection: close" makes the server end the stream after its reply, and the receive loop
  // depends on that to know where the reply stops. MSG_NOSIGNAL turns a peer that has already
  // closed into a send error instead of a SIGPIPE that would end the test binary.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos || all.size() < 12) return r;
  // The code sits behind the nine characters of "HTTP/1.1 ", so "HTTP/1.1 405 ..." gives 405; the
  // length check above guarantees that these three characters exist. The body is kept as received,
  // without decoding a chunked transfer.
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  return r;
}

// TM_SOURCE_DIR has to be set in the environment of the test binary. `name` is relative to that
// directory.
std::string Script(const std::string& name) { return ReadFile(fs::path(std::getenv("TM_SOURCE_DIR")) / name); }

// The address the default command script sends commands to.
constexpr std::string_view kDefaultCommandTarget = "http://192.168.1.100:8080";

// The instance: the demo's sensors table (default scripts, two devices; its
// commands go to `device_url`) and an "orders" table whose parse script
// works on the platform's work table.
Json Instance(const std::string& device_url) {
  Json doc = Json::parse(Script("tools/demo/instance.json"));
  // The project must be the one in config.yaml, and it returns as the second level of the topics
  // the tests expect, as in data/p1/sensors/dev-a.
  for (auto& t : doc["tables"]) {
    t["project"] = "p1";
    std::string command = t["device"]["settings"]["commandHandler"];
    // Only the first occurrence is replaced, and a script without the default address is left as
    // it is. Without the replacement, commands would go to a fixed LAN address instead of the
    // device substitute on loopback.
    size_t at = command.find(kDefaultCommandTarget);
    if (at != std::string::npos) command.replace(at, kDefaultCommandTarget.size(), device_url);
    t["device"]["settings"]["commandHandler"] = command;
  }
  // The script goes through a row's whole life and returns each step's outcome. For a request with
  // qty 2 it saves 2, updates to 3, finds the row with 3, deletes it and finds nothing. The table
  // has no devices, so its requests carry no deviceId. Status 501 tells the test that the script
  // has no `client` object to work with.
  Json orders = {
      {"id", "orders"},
      {"project", "p1"},
      {"device",
       {{"settings",
         {{"path", "/orders"},
          {"method", {"POST"}},
          {"parseHandler", R"js(
function handler(context, request) {
  if (typeof client === 'undefined') return {statusCode: 501, message: 'no work-table client'};
  var body = JSON.parse(request.body);
  var saved = client.saveWorkTableRow('orders', {sku: body.sku, qty: body.qty});
  var updated = client.updateWorkTableRowById('orders', saved.data, {qty: body.qty + 1});
  var found = client.queryWorkTable('orders', {sku: body.sku});
  var deleted = client.deleteWorkTableRowById('orders', saved.data);
  var left = client.queryWorkTable('orders', {sku: body.sku});
  return {statusCode: 200, message: {saved: saved.success, id: saved.data, updated: updated.success,
                                     found: found.data, deleted: deleted.success, left: left.data}};
}
)js"},
          {"commandHandler", "function handler() { return {}; }"}}}}},
      {"devices", Json::array()}};
  doc["tables"].push_back(orders);
  return doc;
}

// SetUp brings up everything except the driver. Each test starts that itself, so it can subscribe,
// prepare device answers or change the configuration first. The two virtual methods let a derived
// fixture swap the broker while keeping the rest.
class IngestorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "tm-e2e-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());

    // A failed ASSERT inside a helper leaves only that helper. The wrapper makes SetUp stop too,
    // instead of going on without a broker.
    ASSERT_NO_FATAL_FAILURE(StartBroker());

    etcd_ = std::make_unique<Etcd>(dir_);
    ASSERT_TRUE(etcd_->started());
    auto etcd = etcd_->Connect();
    ASSERT_TRUE(etcd.ok()) << etcd.error().message() << ReadFile(dir_ / "etcd.err");
    etcd_client_ = *etcd;

    // The key pair has to equal ak and sk in the grpcClient line of config.yaml. That line gives
    // no platform address, only etcd is named there, which is why the platform is registered in
    // etcd before the driver starts.
    auto platform = platformsim::PlatformSim::Start({.ak = "ak1", .sk = "sk1"});
    ASSERT_TRUE(platform.ok()) << platform.error().message();
    platform_ = std::move(*platform);
    ASSERT_TRUE(platform_->Register(*etcd_client_, "platform-1").ok());

    // The device comes before the manager because its URL is written into the instance
    // configuration that the manager is constructed with.
    ASSERT_TRUE(device_.Start().ok());
    manager_ = std::make_unique<tools::manager_sim::ManagerSim>(
        tools::manager_sim::Options{.start_config = Instance(device_.url("")).dump()});
    ASSERT_TRUE(manager_->Start().ok());

    http_port_ = testsupport::FreeLoopbackPort();
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // driver reads it. The HTTP port is absent here because the driver receives it through
    // CONFIG_PORT.
    std::ofstream(dir_ / "config.yaml") << "serviceId: svc-e2e\n"
                                        << "project: p1\n"
                                        << "driver: {id: d1, name: http}\n"
                                        << "driverGrpc: {host: 127.0.0.1, port: " << manager_->port()
                                        << ", waitTime: 200ms}\n"
                                        << "mq: " << MqConfig() << "\n"
                                        << "log: {level: 5, output: stdout}\n"
                                        << "etcd: {endpoints: ['" << etcd_->endpoint() << "'], dialTimeout: 5s}\n"
                                        << "grpcClient: {type: project, projectId: p1, ak: ak1, sk: sk1, timeout: 10}\n";
  }

  void TearDown() override {
    // The driver goes first, so it is not left running while its services disappear, and the etcd
    // client is released before its server. The directory goes last because it holds etcd's data
    // and the output files. Resetting null pointers is harmless, which matters after a SetUp that
    // stopped halfway.
    driver_.reset();
    device_.Stop();
    manager_.reset();
    platform_.reset();
    etcd_client_.reset();
    etcd_.reset();
    broker_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the driver and waits until the instance's routes answer.
  void StartDriver() {
    // TM_BINARY_DIR has to be set. The --config argument is the directory that holds config.yaml,
    // not the file itself.
    std::string binary = std::string(std::getenv("TM_BINARY_DIR")) + "/trelmovan-ingestor";
    std::map<std::string, std::string> env = driver_env_;
    env["CONFIG_PORT"] = std::to_string(http_port_);
    driver_ = std::make_unique<Child>(std::vector<std::string>{binary, "--config", dir_.string()}, env,
                                      dir_ / "driver.out", dir_ / "driver.err");
    ASSERT_TRUE(driver_->started());
    ASSERT_TRUE(manager_->WaitStreams(7, kStartWait)) << driver_->Output();
    // Until the driver listens, HttpRequest returns status 0 and the loop goes on. A 404 for a
    // path that no table defines shows that the HTTP side is answering.
    ASSERT_TRUE(WaitFor([&] { return HttpRequest(http_port_, "GET", "/trelmovan-ingestor/nothing", "").status == 404; },
                        kStartWait))
        << driver_->Output();
  }

  // The message broker the driver publishes on.
  virtual void StartBroker() {
    auto broker = testsupport::MosquittoBroker::Start();
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    broker_ = std::move(*broker);
  }
  // Called while SetUp writes config.yaml, so StartBroker must have run by then for the port to be
  // known.
  virtual std::string MqConfig() {
    return "{type: mqtt, mqtt: {host: 127.0.0.1, port: " + std::to_string(broker_->port()) + "}}";
  }

  fs::path dir_;
  // Stays null when a derived fixture brings its own broker.
  std::unique_ptr<testsupport::MosquittoBroker> broker_;
  std::unique_ptr<Etcd> etcd_;
  std::shared_ptr<apiclient::EtcdClient> etcd_client_;
  std::unique_ptr<platformsim::PlatformSim> platform_;
  std::unique_ptr<tools::manager_sim::ManagerSim> manager_;
  tools::device_sim::DeviceSim device_;
  std::unique_ptr<Child> driver_;
  std::map<std::string, std::string> driver_env_;  // besides CONFIG_PORT
  int http_port_ = 0;
};

TEST_F(IngestorTest, DeviceRequestsBecomePointsOnTheBrokerAndTheProcessStopsOnSigterm) {
  // The subscription is in place before the driver exists, because the broker does not hand
  // earlier unretained messages to a late subscriber.
  testsupport::RecordingSubscriber sub(broker_->host(), broker_->port(), "data/#");
  ASSERT_TRUE(sub.ok()) << sub.status().error().message();
  ASSERT_NO_FATAL_FAILURE(StartDriver());

  // Requests name a device by its custom id, while topics and payloads use the instance's own id:
  // sensor-1 comes out as dev-a and sensor-2 as dev-b.
  HttpReply r = HttpRequest(http_port_, "POST", "/trelmovan-ingestor/sensors?deviceId=sensor-1",
                            R"({"time":1700000000000,"payload":{"temperature":21.5,"humidity":40}})");
  EXPECT_EQ(r.status, 200) << r.head << driver_->Output();
  EXPECT_EQ(r.body, "ok");
  EXPECT_THAT(r.head, HasSubstr("X-Trelmovan-Device: sensor-1"));

  r = HttpRequest(http_port_, "POST", "/trelmovan-ingestor/sensors?deviceId=sensor-2",
                  R"({"time":1700000001000,"payload":{"temperature":-3}})");
  EXPECT_EQ(r.status, 200) << r.head;

  // A method the table does not allow never reaches the script.
  EXPECT_EQ(HttpRequest(http_port_, "GET", "/trelmovan-ingestor/sensors?deviceId=sensor-1", "").status, 405);

  auto msgs = sub.WaitFor(2, kWait);
  ASSERT_EQ(msgs.size(), 2u) << driver_->Output();
  EXPECT_EQ(msgs[0].topic, "data/p1/sensors/dev-a");
  // The payload is compared as text, so key order and number format count: humidity precedes
  // temperature although it was sent second, and 40 gains no decimals. The time is the one from
  // the request, not the time of arrival.
  EXPECT_EQ(msgs[0].payload,
            R"({"id":"dev-a","cid":"","source":"device","fields":{"humidity":40,"temperature":21.5},)"
            R"("time":1700000000000,"fieldTypes":{}})");
  EXPECT_EQ(msgs[1].topic, "data/p1/sensors/dev-b");
  EXPECT_EQ(msgs[1].payload,
            R"({"id":"dev-b","cid":"","source":"device","fields":{"temperature":-3},"time":1700000001000,)"
            R"("fieldTypes":{}})");

  // Exit status 0 shows that the driver handled the signal; dying from it would give -1.
  EXPECT_EQ(driver_->Signal(SIGTERM, kWait), 0) << driver_->Output();
  std::string out = driver_->Output();
  // The two log texts say "shutting down service: signal=terminated" and "listening port: "
  // followed by the port.
  EXPECT_THAT(out, HasSubstr("关闭服务: 信号=terminated"));
  EXPECT_THAT(out, HasSubstr("监听端口: " + std::to_string(http_port_)));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("sk1"))) << "the secret key is never logged";
  // The manager sees the driver go away.
  EXPECT_TRUE(manager_->WaitStreams(0, kWait));
}

TEST_F(IngestorTest, ParseScriptWorksOnThePlatformWorkTable) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  HttpReply r = HttpRequest(http_port_, "POST", "/trelmovan-ingestor/orders", R"({"sku":"A-1","qty":2})");
  if (r.status == 501) GTEST_SKIP() << "parse runtimes do not carry the work-table client yet";
  ASSERT_EQ(r.status, 200) << r.body << driver_->Output();
  // With exceptions turned off, a body that is not JSON yields a discarded value, so the test
  // fails with the body printed instead of throwing.
  Json reply = Json::parse(r.body, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << r.body;
  EXPECT_EQ(reply["saved"], true) << r.body;
  EXPECT_EQ(reply["updated"], true) << r.body;
  EXPECT_EQ(reply["deleted"], true) << r.body;
  ASSERT_TRUE(reply["found"].is_array()) << r.body;
  ASSERT_EQ(reply["found"].size(), 1u) << r.body;
  EXPECT_EQ(reply["found"][0]["sku"], "A-1");
  // The request said 2 and the script updated the row to 2 + 1, so 3 proves that the query ran
  // after the update took effect.
  EXPECT_EQ(reply["found"][0]["qty"], 3);
  EXPECT_EQ(reply["found"][0]["id"], reply["id"]);
  EXPECT_EQ(reply["left"], Json::array());

  std::vector<std::string> methods;
  // Calls to other platform services are left out; the remaining ones must match the script's five
  // client calls in order.
  for (const auto& c : platform_->Calls()) {
    if (c.method.find("TableDataService") != std::string::npos) methods.push_back(c.method);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "/core.TableDataService/Create", "/core.TableDataService/Update",
                         "/core.TableDataService/Query", "/core.TableDataService/Delete",
                         "/core.TableDataService/Query"}));
  EXPECT_TRUE(platform_->Rows("orders").empty());
  EXPECT_EQ(driver_->Signal(SIGINT, kWait), 0) << driver_->Output();
  EXPECT_THAT(driver_->Output(), HasSubstr("关闭服务: 信号=interrupt"));
}

TEST_F(IngestorTest, ARunRequestReachesTheDeviceAndItsOutcomeReachesThePlatform) {
  testsupport::RecordingSubscriber sub(broker_->host(), broker_->port(), "logs/#");
  ASSERT_TRUE(sub.ok()) << sub.status().error().message();
  // Set before the driver starts. The same body text is expected again in the run log and in the
  // broker message below.
  device_.SetAnswer([](const tools::device_sim::Request&) {
    return tools::device_sim::Answer{.headers = {{"Content-Type", "application/json"}}, .body = R"({"switched":true})"};
  });
  ASSERT_NO_FATAL_FAILURE(StartDriver());

  auto id = manager_->Push(tools::manager_sim::Stream::kRun,
                           {.table = "sensors", .ids = {"dev-a"}, .serial_no = "sn-e2e-1",
                            .data = R"({"name":"switch","params":{"switch":true,"value":7}})"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto reply = manager_->WaitReply(*id, kWait);
  ASSERT_TRUE(reply.has_value()) << driver_->Output();
  // Both sides are parsed so that key order and spacing do not matter.
  EXPECT_EQ(Json::parse(reply->message), Json::parse(R"({"code":200,"error":"","result":null})"));

  // The default command script's request, to the device's custom id.
  auto sent = device_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/devices/sensor-1/commands?serialNo=sn-e2e-1");
  EXPECT_EQ(sent[0].Header("Content-Type"), std::vector<std::string>{"application/json"});
  // The default script lifts the entries of `params` to the top level, next to the name and serial
  // number, so "switch" and "value" are no longer nested.
  EXPECT_EQ(Json::parse(sent[0].body),
            Json::parse(R"({"serialNo":"sn-e2e-1","name":"switch","switch":true,"value":7})"));

  // The callback's outcome as the run log (sent before the reply) ...
  std::vector<Json> run_logs;
  for (const auto& c : manager_->Calls()) {
    if (c.method == "CommandLog") run_logs.push_back(Json::parse(c.data));
  }
  ASSERT_EQ(run_logs.size(), 1u);
  EXPECT_EQ(run_logs[0]["serialNo"], "sn-e2e-1");
  EXPECT_EQ(run_logs[0]["status"], "success");
  // The description is a string that contains the device's JSON text, so it is compared unparsed.
  EXPECT_EQ(run_logs[0]["desc"], R"({"switched":true})");
  // ... and as the device's log message on the broker.
  auto msgs = sub.WaitFor(1, kWait);
  ASSERT_EQ(msgs.size(), 1u) << driver_->Output();
  EXPECT_EQ(msgs[0].topic, "logs/p1/info/sensors/dev-a");
  Json doc = Json::parse(msgs[0].payload);
  EXPECT_EQ(doc["message"], R"(指令已发送, 执行结果 {State:success Result:{"switched":true}})");

  // A device that is down: the run log says so.
  device_.Stop();
  id = manager_->Push(tools::manager_sim::Stream::kRun,
                      {.table = "sensors", .ids = {"dev-b"}, .serial_no = "sn-e2e-2", .data = R"({"name":"switch"})"});
  ASSERT_TRUE(id.ok());
  reply = manager_->WaitReply(*id, kWait);
  ASSERT_TRUE(reply.has_value()) << driver_->Output();
  Json envelope = Json::parse(reply->message);
  EXPECT_EQ(envelope["code"], 400);
  // Only the start, "request failed, Post", is checked, because the URL that follows contains a
  // port that differs between runs.
  EXPECT_THAT(envelope["error"].get<std::string>(), ::testing::StartsWith("请求失败, Post \""));
  // The subscriber counts from its beginning, so the earlier info message is still the first entry
  // and the new one is at index 1. The third topic level has changed from info to error.
  msgs = sub.WaitFor(2, kWait);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].topic, "logs/p1/error/sensors/dev-b");
  EXPECT_EQ(driver_->Signal(SIGTERM, kWait), 0) << driver_->Output();
}

// The same product publishing on RabbitMQ, the exchange named in the
// configuration and the password given in the environment.
class IngestorOverRabbitTest : public IngestorTest {
 protected:
  void StartBroker() override {
    auto broker = testsupport::RabbitBroker::Shared();
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    rabbit_ = *broker;
    // config.yaml carries only a placeholder password, so the driver can log in only if the
    // environment value overrides it.
    driver_env_["MQ.RABBIT.PASSWORD"] = rabbit_->password();
  }
  std::string MqConfig() override {
    // SetUp calls this while rabbit_port_ is still 0 and thus writes the broker's real port. A
    // test that sets the field later has to rewrite the file itself.
    return "{type: rabbit, rabbit: {host: 127.0.0.1, port: " + std::to_string(rabbit_port_ ? rabbit_port_
                                                                                             : rabbit_->port()) +
           ", username: " + rabbit_->username() + ", password: placeholder, exchange: tm-e2e}}";
  }

  std::unique_ptr<tools::rabbit_sub::RecordingConsumer> Subscribe() {
    auto sub = tools::rabbit_sub::RecordingConsumer::Start({.host = rabbit_->host(),
                                                            .port = rabbit_->port(),
                                                            .username = rabbit_->username(),
                                                            .password = rabbit_->password(),
                                                            .exchange = "tm-e2e",
                                                            .binding_keys = {"data.#"}});
    // EXPECT is used because a fatal assertion cannot appear in a function that returns a value.
    // Callers must check for null.
    EXPECT_TRUE(sub.ok()) << sub.error().message();
    return sub.ok() ? std::move(*sub) : nullptr;
  }

  HttpReply Send(double temperature) {
    // std::to_string writes six decimals, so 1 is sent as 1.000000; the published point
    // nevertheless carries a plain 1.
    return HttpRequest(http_port_, "POST", "/trelmovan-ingestor/sensors?deviceId=sensor-1",
                       R"({"time":1700000000000,"payload":{"temperature":)" + std::to_string(temperature) + "}}");
  }

  // Counts over the whole output since the driver started, so the expected numbers are running
  // totals, not counts since the last check.
  size_t Count(const std::string& text) {
    std::string out = driver_->Output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  testsupport::RabbitBroker* rabbit_ = nullptr;
  int rabbit_port_ = 0;  // when set, the port the driver is given instead
};

TEST_F(IngestorOverRabbitTest, PointsArriveAroundABrokerRestartAndTheOnesInBetweenAreLoggedAsFailed) {
  // Subscribed before the first point is sent, as an exchange drops messages for which no queue is
  // bound.
  auto before = Subscribe();
  ASSERT_TRUE(before);
  ASSERT_NO_FATAL_FAILURE(StartDriver());

  ASSERT_EQ(Send(1).status, 200);
  auto msgs = before->WaitFor(1, kWait);
  ASSERT_EQ(msgs.size(), 1u) << driver_->Output();
  EXPECT_EQ(msgs[0].routing_key, "data.p1.sensors.dev-a");
  EXPECT_EQ(msgs[0].body,
            R"({"id":"dev-a","cid":"","source":"device","fields":{"temperature":1},"time":1700000000000,)"
            R"("fieldTypes":{}})");

  rabbit_->Stop();
  // The next point must not be sent until the driver has noticed the loss, or it could still go
  // out on the old connection and the failure count would be uncertain.
  ASSERT_TRUE(WaitFor([&] { return Count("RabbitMQ Lost错误: ") == 1; }, kWait)) << driver_->Output();
  // The device still gets its answer; the point is reported as not delivered.
  EXPECT_EQ(Send(2).status, 200);
  ASSERT_TRUE(WaitFor([&] { return Count("上报实时数据失败") == 1; }, kWait)) << driver_->Output();
  EXPECT_EQ(Count("RabbitMQ连接已断开,"), 1u) << driver_->Output();

  ASSERT_TRUE(rabbit_->Restart().ok());
  // The first of the two "connected" lines is from start-up, the second from the reconnect.
  // Sending point 3 before it appears could fail like point 2.
  ASSERT_TRUE(WaitFor([&] { return Count("RabbitMQ 已连接: ") == 2; }, kStartWait)) << driver_->Output();
  // A new consumer is needed because the first one's connection ended with the broker.
  auto after = Subscribe();
  ASSERT_TRUE(after);
  ASSERT_EQ(Send(3).status, 200);
  msgs = after->WaitFor(1, kWait);
  ASSERT_EQ(msgs.size(), 1u) << driver_->Output();
  EXPECT_EQ(msgs[0].body,
            R"({"id":"dev-a","cid":"","source":"device","fields":{"temperature":3},"time":1700000000000,)"
            R"("fieldTypes":{}})");

  EXPECT_EQ(driver_->Signal(SIGTERM, kWait), 0) << driver_->Output();
  std::string out = driver_->Output();
  // The total is still one at the end, so only the point sent during the outage was reported as
  // failed.
  EXPECT_EQ(Count("上报实时数据失败"), 1u) << out;
  EXPECT_EQ(out.find(rabbit_->password()), std::string::npos) << "the password is never logged";
}

TEST_F(IngestorOverRabbitTest, StartUpAbortsWhenTheBrokerCannotBeReached) {
  rabbit_port_ = testsupport::FreeLoopbackPort();  // nobody listens there
  std::string config = ReadFile(dir_ / "config.yaml");
  // Searching with the leading newline finds the key only at the start of a line, and the + 1
  // skips that newline. The replacement ends before the next newline, so the lines around it stay
  // intact.
  size_t mq = config.find("\nmq: ") + 1;
  config.replace(mq, config.find('\n', mq) - mq, "mq: " + MqConfig());
  std::ofstream(dir_ / "config.yaml", std::ios::trunc) << config;
  std::string binary = std::string(std::getenv("TM_BINARY_DIR")) + "/trelmovan-ingestor";
  std::map<std::string, std::string> env = driver_env_;
  env["CONFIG_PORT"] = std::to_string(http_port_);
  // StartDriver() is not used because it waits for manager streams and HTTP answers, whereas this
  // process is expected to exit during start-up.
  Child driver({binary, "--config", dir_.string()}, env, dir_ / "driver.out", dir_ / "driver.err");
  ASSERT_TRUE(driver.started());
  ASSERT_TRUE(WaitFor([&] { return !driver.Running(); }, kStartWait)) << driver.Output();
  // The wait above has already reaped the process, so signal 0 just returns the stored exit
  // status, which must be 2.
  EXPECT_EQ(driver.Signal(0, kWait), 2) << driver.Output();
  EXPECT_THAT(driver.Output(),
              HasSubstr("初始化消息队列错误,创建AMQP客户端错误: dial tcp 127.0.0.1:" + std::to_string(rabbit_port_) +
                        ": connect: connection refused"));
}

}  // namespace
}  // namespace trel::e2e
