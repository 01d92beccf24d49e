#include "sdk/driver/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "base/format.h"

namespace trel::sdk::driver {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// A temporary directory holding configuration files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tm-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(fs::path(path_) / name) << text;
  }

 private:
  std::string path_;
};

// Loads the configuration from a temporary directory and an environment
// given as a map, without touching the process's own.
class LoadTest : public ::testing::Test {
 protected:
  std::optional<LoadFailure> Load(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--config=" + dir_.path());
    store_ = std::make_unique<Store>([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    return LoadConfig("trelmovan-ingestor", args, *store_, cfg_);
  }
  // Loads and expects success.
  void MustLoad(std::vector<std::string> args = {}) {
    auto failure = Load(std::move(args));
    ASSERT_FALSE(failure) << failure->headline << failure->message;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Store> store_;
  Config cfg_;
};

constexpr const char* kMinimalFile = "serviceId: svc\ndriver:\n  id: d1\n  name: http\n";

TEST_F(LoadTest, FileWithOnlyIdentityGetsEveryOtherDefault) {
  dir_.Write("config.yaml", kMinimalFile);
  MustLoad();
  EXPECT_EQ(base::Sprintf("%+v", cfg_),
            "{ServiceID:svc GroupID: Project:default Driver:{ID:d1 Name:http} "
            "DriverGrpc:{Host:driver-manager Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s "
            "Timeout:10m0s Limit:100} "
            "Log:{Level:4 Format:json Output:stdout OutputFile: MaxAge:0 RotationTime:0 RotationSize:0 "
            "RotationCount:0 Syslog:{ServiceName: ProjectId:}} "
            "MQ:{Type:mqtt Timeout:1m0s "
            "MQTT:{Host:mqtt Port:1883 Username:admin Password: KeepAlive:60 ConnectTimeout:20 ProtocolVersion:4} "
            "Rabbit:{Host:rabbitmq Port:5672 Username:admin Password: VHost: Exchange: Queue:} "
            "Kafka:{Brokers:[kafka:9092] Version: GroupID: ClientID: MaxOpenRequests:0 Balancer: "
            "Partition:<nil> AutoCommit:<nil>}} "
            "Pprof:{Enable:false Host: Port:}}");
}

TEST_F(LoadTest, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_service, want_project;
  };
  const std::vector<Case> cases = {
      {"file only", {}, {}, "file-svc", "file-proj"},
      {"env over file", {}, {{"SERVICEID", "env-svc"}, {"PROJECT", "env-proj"}}, "env-svc", "env-proj"},
      {"flag over env", {"--serviceId", "flag-svc", "--project=flag-proj"},
       {{"SERVICEID", "env-svc"}, {"PROJECT", "env-proj"}}, "flag-svc", "flag-proj"},
      {"empty env counts as unset", {}, {{"SERVICEID", ""}}, "file-svc", "file-proj"},
      {"explicit empty flag still wins", {"--serviceId="}, {{"SERVICEID", "env-svc"}}, "", "file-proj"},
  };
  dir_.Write("config.yaml", "serviceId: file-svc\nproject: file-proj\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    cfg_ = Config{};
    MustLoad(c.args);
    EXPECT_EQ(cfg_.service_id, c.want_service);
    EXPECT_EQ(cfg_.project, c.want_project);
  }
}

TEST_F(LoadTest, FlagDefaultsComeLastAndFlagsFillGroupID) {
  dir_.Write("config.yaml", "driver:\n  id: d1\n");
  MustLoad({"--groupId", "g7"});
  EXPECT_EQ(cfg_.project, "default");
  EXPECT_EQ(cfg_.group_id.Get(), "g7");
  EXPECT_EQ(cfg_.service_id, "");
}

TEST_F(LoadTest, EnvironmentAppliesOnlyToKnownKeys) {
  env_ = {{"DRIVER.ID", "env-driver"},
          {"DRIVERGRPC.PORT", "9300"},      // has a default
          {"MQ.MQTT.PASSWORD", "s3cret"},   // a secret: known without a value
          {"MQ.RABBIT.VHOST", "env-vhost"}};  // neither default nor in the file
  dir_.Write("config.yaml", "driver:\n  name: http\n");
  MustLoad();
  EXPECT_EQ(cfg_.driver.id, "");
  EXPECT_EQ(cfg_.driver_grpc.port, 9300);
  EXPECT_EQ(cfg_.mq.mqtt.password, "s3cret");
  EXPECT_EQ(cfg_.mq.rabbit.vhost, "");

  // Once the file names driver.id, the variable replaces its value.
  dir_.Write("config.yaml", "driver:\n  id: file-driver\n  name: http\n");
  MustLoad();
  EXPECT_EQ(cfg_.driver.id, "env-driver");
}

TEST_F(LoadTest, FileKeysMatchInAnyLetterCase) {
  dir_.Write("config.yaml",
             "SERVICEID: svc\n"
             "DriverGrpc:\n"
             "  Host: manager.local\n"
             "  HEALTH: {Retry: 7}\n"
             "MQ: {Rabbit: {VHost: /prod}}\n");
  env_ = {{"DRIVERGRPC.HEALTH.REQUESTTIME", "3s"}};
  MustLoad();
  EXPECT_EQ(cfg_.service_id, "svc");
  EXPECT_EQ(cfg_.driver_grpc.host, "manager.local");
  EXPECT_EQ(cfg_.driver_grpc.health.retry, 7);
  EXPECT_EQ(cfg_.driver_grpc.health.request_time, 3s);
  EXPECT_EQ(cfg_.mq.rabbit.vhost, "/prod");
}

TEST_F(LoadTest, NullValuesAndMergeKeysInTheFile) {
  // A key left empty falls back to its default; "<<" merges a shared block.
  dir_.Write("config.yaml",
             "common: &common {port: 7000, limit: 8}\n"
             "driverGrpc:\n"
             "  <<: *common\n"
             "  host:\n"
             "  limit: 9\n");
  MustLoad();
  EXPECT_EQ(cfg_.driver_grpc.host, "driver-manager");
  EXPECT_EQ(cfg_.driver_grpc.port, 7000);
  EXPECT_EQ(cfg_.driver_grpc.limit, 9);
}

TEST_F(LoadTest, FileSearchFollowsExtensionOrderAndParsesAsYaml) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // empty text: a directory
    std::string want_service;
  };
  const std::vector<Case> cases = {
      {"json before yaml, and JSON is read as YAML",
       {{"config.json", R"({"serviceId": "from-json"})"}, {"config.yaml", "serviceId: from-yaml\n"}},
       "from-json"},
      {"a .json file holding YAML", {{"config.json", "serviceId: yaml-in-json\n"}}, "yaml-in-json"},
      {"yaml before yml", {{"config.yml", "serviceId: yml\n"}, {"config.yaml", "serviceId: yaml\n"}}, "yaml"},
      {"bare name last", {{"config", "serviceId: bare\n"}, {"config.ini", "serviceId: ini\n"}}, "ini"},
      {"a directory is no file", {{"config.json", ""}, {"config", "serviceId: bare\n"}}, "bare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, text] : c.files) {
      if (text.empty()) {
        fs::create_directory(fs::path(dir.path()) / name);
      } else {
        dir.Write(name, text);
      }
    }
    Config cfg;
    Store store([](const std::string&) { return std::nullopt; });
    std::vector<std::string> args = {"--config", dir.path()};
    auto failure = LoadConfig("p", args, store, cfg);
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(cfg.service_id, c.want_service);
  }
}

TEST_F(LoadTest, DurationsReadUnitsOrBareNanoseconds) {
  struct Case {
    std::string file_value;
    nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"2s", 2s}, {"2", 2ns}, {"1m30s", 90s}, {"1.5h", 90min}, {"250ms", 250ms}, {"3us", 3us}, {"4µs", 4us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_value);
    dir_.Write("config.yaml", "driverGrpc:\n  waitTime: " + c.file_value + "\n");
    MustLoad();
    EXPECT_EQ(cfg_.driver_grpc.wait_time, c.want);
  }
}

TEST_F(LoadTest, DurationTextWithoutUnitFailsToDecode) {
  dir_.Write("config.yaml", kMinimalFile);
  env_ = {{"DRIVERGRPC.WAITTIME", "2"}};
  auto failure = Load();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->exit_code, 1);
  EXPECT_EQ(failure->headline, "配置解析错误: ");
  EXPECT_EQ(failure->message, R"(error decoding 'DriverGrpc.WaitTime': time: missing unit in duration "2")");

  // A quoted number in the file is text as well.
  env_.clear();
  dir_.Write("config.yaml", "mq:\n  timeout: \"600\"\n");
  failure = Load();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, R"(error decoding 'MQ.Timeout': time: missing unit in duration "600")");
}

TEST_F(LoadTest, ListsComeFromSequencesOrCommaText) {
  struct Case {
    std::string name, file;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"env split at commas", "", {{"MQ.KAFKA.BROKERS", "k1:9092,k2:9093"}}, {"k1:9092", "k2:9093"}},
      {"YAML sequence", "mq: {kafka: {brokers: [a:1, b:2, c:3]}}\n", {}, {"a:1", "b:2", "c:3"}},
      {"text in the file, blanks trimmed", "mq: {kafka: {brokers: 'a:1, b:2'}}\n", {}, {"a:1", "b:2"}},
      {"one scalar", "mq: {kafka: {brokers: solo:9092}}\n", {}, {"solo:9092"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("config.yaml", c.file);
    env_ = c.env;
    MustLoad();
    EXPECT_EQ(cfg_.mq.kafka.brokers, c.want);
  }
}

TEST_F(LoadTest, ValuesConvertLooselyBetweenTextNumbersAndBooleans) {
  dir_.Write("config.yaml",
             "mq:\n"
             "  mqtt: {port: '1884', keepAlive: '30'}\n"
             "  rabbit: {vHost: 5, exchange: 2.5}\n"
             "  kafka: {partition: 3, autoCommit: '0'}\n"
             "pprof: {enable: '1', port: 6060}\n"
             "log: {level: '5'}\n");
  MustLoad();
  EXPECT_EQ(cfg_.mq.mqtt.port, 1884);
  EXPECT_EQ(cfg_.mq.mqtt.keep_alive, 30u);
  EXPECT_EQ(cfg_.mq.rabbit.vhost, "5");
  EXPECT_EQ(cfg_.mq.rabbit.exchange, "2.5");
  EXPECT_EQ(cfg_.mq.kafka.partition, std::optional<int32_t>(3));
  EXPECT_EQ(cfg_.mq.kafka.auto_commit, std::optional<bool>(false));
  EXPECT_TRUE(cfg_.pprof.enable);
  EXPECT_EQ(cfg_.pprof.port, "6060");
  EXPECT_EQ(cfg_.log.level, 5u);
}

TEST_F(LoadTest, ValuesThatDoNotFitTheirFieldFailWithTheFieldPath) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mq: {mqtt: {port: abc}}\n", {}, R"(error decoding 'MQ.MQTT.Port': cannot parse "abc" as an integer)"},
      {"", {{"MQ.MQTT.KEEPALIVE", "-1"}},
       "error decoding 'MQ.MQTT.KeepAlive': value -1 is out of range [0, 18446744073709551615]"},
      {"mq: {kafka: {partition: 3000000000}}\n", {},
       "error decoding 'MQ.Kafka.Partition': value 3000000000 is out of range [-2147483648, 2147483647]"},
      {"pprof: {enable: yes}\n", {}, R"(error decoding 'Pprof.Enable': cannot parse "yes" as a boolean)"},
      {"driverGrpc: manager\n", {}, "error decoding 'DriverGrpc': expected a map, got 'string'"},
      {"mq: {kafka: {brokers: {a: 1}}}\n", {},
       "error decoding 'MQ.Kafka.Brokers': expected a list, got 'map[string]interface {}'"},
      {"driverGrpc: {port: x, limit: y}\n", {},
       R"(error decoding 'DriverGrpc.Port': cannot parse "x" as an integer; )"
       R"(error decoding 'DriverGrpc.Limit': cannot parse "y" as an integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dir_.Write("config.yaml", c.file);
    env_ = c.env;
    auto failure = Load();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->exit_code, 1);
    EXPECT_EQ(failure->headline, "配置解析错误: ");
    EXPECT_EQ(failure->message, c.want);
  }
}

TEST_F(LoadTest, MissingOrBrokenFileFailsToRead) {
  auto failure = Load();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->exit_code, 1);
  EXPECT_EQ(failure->headline, "读取配置错误,");
  EXPECT_EQ(failure->message, "Config File \"config\" Not Found in [\"" + dir_.path() + "\"]");
  EXPECT_THAT(FailureText(*failure, std::chrono::system_clock::now()),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "读取配置错误, Config File \"config\" Not Found in \\[\".*\"\\]\n"));

  for (const char* text : {"driverGrpc: [1, 2\n", "- a\n- b\n", "just text\n"}) {
    SCOPED_TRACE(text);
    dir_.Write("config.yaml", text);
    failure = Load();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->exit_code, 1);
    EXPECT_EQ(failure->headline, "读取配置错误,");
    EXPECT_THAT(failure->message, ::testing::StartsWith("While parsing config: "));
  }
}

TEST_F(LoadTest, DefaultConfigDirectoryIsRelativeToTheWorkingDirectory) {
  // The tests do not run beside an etc/ directory holding a configuration.
  if (fs::exists("./etc")) GTEST_SKIP() << "an ./etc directory exists here";
  Store store([](const std::string&) { return std::nullopt; });
  Config cfg;
  std::vector<std::string> no_args;
  auto failure = LoadConfig("p", no_args, store, cfg);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, R"(Config File "config" Not Found in ["./etc/"])");
}

TEST_F(LoadTest, CommandLineProblemsEndWithStatusTwoAndTheUsage) {
  dir_.Write("config.yaml", kMinimalFile);
  const std::string usage =
      "Usage of trelmovan-ingestor:\n"
      "      --config string      配置文件 (default \"./etc/\")\n"
      "      --groupId string     组id\n"
      "      --project string     项目id (default \"default\")\n"
      "      --serviceId string   服务id\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"-help"}, usage},
      {{"--bogus", "1"}, "unknown flag: --bogus\n" + usage},
      {{"--serviceid=x"}, "unknown flag: --serviceid\n" + usage},
      {{"-x"}, "unknown shorthand flag: 'x' in -x\n" + usage},
      {{"--serviceId"}, "flag needs an argument: --serviceId\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto failure = Load(c.args);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->exit_code, 2);
    EXPECT_EQ(failure->message, c.want);
    EXPECT_EQ(FailureText(*failure, std::chrono::system_clock::now()), c.want);
  }
}

TEST_F(LoadTest, PositionalArgumentsAndDoubleDashAreIgnored) {
  dir_.Write("config.yaml", kMinimalFile);
  MustLoad({"run", "--groupId", "g1", "--", "--bogus"});
  EXPECT_EQ(cfg_.group_id.Get(), "g1");
}

// ---- The store, as the program entry and the API client use it ----------

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : store_([this](const std::string& name) -> std::optional<std::string> {
          auto it = env_.find(name);
          if (it == env_.end()) return std::nullopt;
          return it->second;
        }) {
    SetConfigDefaults(store_);
  }
  std::map<std::string, std::string> env_;
  Store store_;
};

TEST_F(StoreTest, ReadsTheServerPortAsUnsigned16Bits) {
  uint16_t port = 0;
  ASSERT_TRUE(store_.Decode("server.port", port).ok());
  EXPECT_EQ(port, 0);  // missing

  ASSERT_TRUE(store_.ReadConfig("Server:\n  Port: 9000\n").ok());
  ASSERT_TRUE(store_.Decode("server.port", port).ok());
  EXPECT_EQ(port, 9000);

  // Reading a key by name consults its variable even when only the file knows the key... or nobody.
  env_["SERVER.PORT"] = "8080";
  ASSERT_TRUE(store_.Decode("SERVER.port", port).ok());
  EXPECT_EQ(port, 8080);

  env_["SERVER.PORT"] = "70000";
  base::Status s = store_.Decode("server.port", port);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "error decoding 'server.port': value 70000 is out of range [0, 65535]");
}

TEST_F(StoreTest, PprofIsTrueOnlyForABooleanTrueNotForTheSection) {
  EXPECT_FALSE(store_.GetBool("pprof"));  // the defaults' section

  ASSERT_TRUE(store_.ReadConfig("pprof:\n  enable: true\n").ok());
  EXPECT_FALSE(store_.GetBool("pprof"));

  env_["PPROF"] = "true";
  EXPECT_TRUE(store_.GetBool("pprof"));
  env_.clear();

  ASSERT_TRUE(store_.ReadConfig("pprof: true\n").ok());
  EXPECT_TRUE(store_.GetBool("pprof"));
  ASSERT_TRUE(store_.ReadConfig("pprof: 'yes'\n").ok());
  EXPECT_FALSE(store_.GetBool("pprof"));
}

// The shape of the program entry's etcd settings.
struct EtcdSettings {
  std::vector<std::string> endpoints;
  std::string username;
  std::string password;
  nanoseconds dial_timeout{0};
  int64_t max_call_send_msg_size = 0;
  bool reject_old_cluster = false;
  std::map<std::string, std::string> metadata;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Endpoints", "endpoints", &EtcdSettings::endpoints),
                      base::Field("Username", "username", &EtcdSettings::username),
                      base::Field("Password", "password", &EtcdSettings::password),
                      base::Field("DialTimeout", "dialTimeout", &EtcdSettings::dial_timeout),
                      base::Field("MaxCallSendMsgSize", "maxCallSendMsgSize", &EtcdSettings::max_call_send_msg_size),
                      base::Field("RejectOldCluster", "rejectOldCluster", &EtcdSettings::reject_old_cluster),
                      base::Field("Metadata", "metadata", &EtcdSettings::metadata)};
  }
};

TEST_F(StoreTest, SectionsDecodeByFieldNameWithEnvironmentAndMergedMaps) {
  ASSERT_TRUE(store_
                  .ReadConfig("etcd:\n"
                              "  endpoints: [etcd-0:2379, etcd-1:2379]\n"
                              "  username: file-user\n"
                              "  DIALTIMEOUT: 5s\n"
                              "  maxCallSendMsgSize: '1048576'\n"
                              "  rejectOldCluster: 'true'\n"
                              "  metadata: {zone: a}\n")
                  .ok());
  env_ = {{"ETCD.PASSWORD", "from-env"}, {"ETCD.ENDPOINTS", "e1:2379,e2:2379"}};

  EtcdSettings etcd;
  ASSERT_TRUE(store_.Decode("etcd", etcd).ok());
  EXPECT_EQ(etcd.endpoints, (std::vector<std::string>{"e1:2379", "e2:2379"}));
  EXPECT_EQ(etcd.username, "file-user");
  EXPECT_EQ(etcd.password, "from-env");
  EXPECT_EQ(etcd.dial_timeout, 5s);
  EXPECT_EQ(etcd.max_call_send_msg_size, 1048576);
  EXPECT_TRUE(etcd.reject_old_cluster);
  EXPECT_EQ(etcd.metadata, (std::map<std::string, std::string>{{"zone", "a"}}));

  // A merged map (the configuration centre) lies over the file and under
  // the environment; dotted keys are paths.
  store_.Merge({{"etcd", base::Value::Map{{"Username", "centre-user"}, {"password", "centre-pw"}}},
                {"App.API", base::Value::Map{{"AK", "key-1"}}}});
  EtcdSettings merged;
  ASSERT_TRUE(store_.Decode("etcd", merged).ok());
  EXPECT_EQ(merged.username, "centre-user");
  EXPECT_EQ(merged.password, "from-env");
  EXPECT_EQ(merged.dial_timeout, 5s);  // untouched file value
  auto api = store_.Get("app.api");
  ASSERT_TRUE(api && api->map());
  EXPECT_EQ(*api, base::Value(base::Value::Map{{"ak", "key-1"}}));

  // An absent section leaves the record as it was.
  EtcdSettings untouched;
  untouched.username = "kept";
  ASSERT_TRUE(store_.Decode("grpcClient", untouched).ok());
  EXPECT_EQ(untouched.username, "kept");
}

TEST_F(StoreTest, SectionOfTheWrongShapeFailsWithItsKey) {
  ASSERT_TRUE(store_.ReadConfig("etcd: localhost:2379\n").ok());
  EtcdSettings etcd;
  base::Status s = store_.Decode("etcd", etcd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "error decoding 'etcd': expected a map, got 'string'");
}

// ---- Durations ------------------------------------------------------------

TEST(ParseDurationTest, ReadsGoDurationText) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  const std::vector<Case> ok = {
      {"0", 0ns},          {"+5s", 5s},       {"-250ms", -250ms},           {"1h2m3.5s", 3723500ms},
      {"1.5µs", 1500ns},   {"1.5μs", 1500ns}, {".5s", 500ms},               {"1.s", 1s},
      {"10ns", 10ns},      {"2562047h47m16.854775807s", nanoseconds::max()}, {"-2562047h47m16.854775808s", nanoseconds::min()},
  };
  for (const Case& c : ok) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  const std::map<std::string, std::string> bad = {
      {"", R"(time: invalid duration "")"},
      {"2", R"(time: missing unit in duration "2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& [text, want] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().message(), want);
  }
}

// ---- The group id ---------------------------------------------------------

TEST(GroupIDTest, ReplacementWhileOthersReadIsNeverTorn) {
  const std::string before(64, 'a');
  const std::string after(3, 'b');
  SetGroupID(before);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string seen = Cfg().group_id.Get();
        if (seen != before && seen != after) torn.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) SetGroupID(i % 2 == 0 ? after : before);
    SetGroupID(after);
  });
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Cfg().group_id.Get(), after);
  EXPECT_THAT(base::Sprintf("%+v", Cfg()), HasSubstr(" GroupID:bbb "));
}

}  // namespace
}  // namespace trel::sdk::driver
