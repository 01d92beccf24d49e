/*
 * Exercises configuration loading from input to result: YAML text goes into a temporary directory,
 * the environment is a map, and LoadConfig merges both with flags and defaults into a Config or a
 * LoadFailure. In the fixture a test first writes the file and sets env_, then calls Load or
 * MustLoad; each call builds a new Store, so one test can load several times. cfg_ is not renewed
 * and carries over between loads unless the test resets it. The last test leaves the fixture aside
 * and replaces the process-wide group id while other threads read it.
 */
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
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string and not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "tm-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed deletion through it instead of throwing out
    // of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load reads it. Writing the same name again replaces the earlier content.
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
    // The directory goes first, so a problem on the command line comes from the arguments that the
    // test itself passed.
    args.insert(args.begin(), "--config=" + dir_.path());
    // Variables are looked up in env_ through the fixture, at the time the store asks. A name
    // missing from the map is reported as unset, which is not the same as one set to empty text.
    store_ = std::make_unique<config::Store>([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    return LoadConfig("trelmovan-ingestor", args, *store_, cfg_);
  }
  // Loads and expects success.
  void MustLoad(std::vector<std::string> args = {}) {
    // A failing ASSERT ends only MustLoad; the test itself goes on to its own checks.
    auto failure = Load(std::move(args));
    ASSERT_FALSE(failure) << failure->headline << failure->message;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<config::Store> store_;
  Config cfg_;
};

constexpr const char* kMinimalFile = "serviceId: svc\ndriver:\n  id: d1\n  name: http\n";

TEST_F(LoadTest, FileWithOnlyIdentityGetsEveryOtherDefault) {
  dir_.Write("config.yaml", kMinimalFile);
  MustLoad();
  // The printed form covers the whole configuration, so a new field or a changed default has to be
  // entered here too. Partition and AutoCommit print as <nil> because unset is a state of its own
  // for them.
  EXPECT_EQ(base::Sprintf("%+v", cfg_),
            "{ServiceID:svc GroupID: Project:default Driver:{ID:d1 Name:http} "
            "DriverGrpc:{Host:driver-manager Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s "
            "Timeout:10m0s Limit:100} "
            "Log:{Level:4 Format:json Output:stdout OutputFile: MaxAge:0 RotationTime:0 RotationSize:0 "
            "RotationCount:0 Syslog:{ServiceName: ProjectId:} Redact:[]} "
            "MQ:{Type:mqtt Timeout:1m0s "
            "MQTT:{Host:mqtt Port:1883 Username:admin Password: KeepAlive:60 ConnectTimeout:20 ProtocolVersion:4 QoS:0 "
            "MaxReconnectInterval:10m0s} "
            "Rabbit:{Host:rabbitmq Port:5672 Username:admin Password: VHost: Exchange: Queue:} "
            "Kafka:{Brokers:[kafka:9092] Version: GroupID: ClientID: MaxOpenRequests:0 Balancer: "
            "Partition:<nil> AutoCommit:<nil> RequiredAcks:1} Spool:{Dir: Sync:batch MaxBytes:1073741824 Wait:1s}} "
            "Pprof:{Enable:false Host: Port:} Metrics:{Host:0.0.0.0 Port:0}}");
}

TEST_F(LoadTest, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_service, want_project;
  };
  // The last two cases differ on emptiness: an empty variable lets the file's value through, but
  // an empty flag that was given replaces everything below it. Flags are tried in both forms, with
  // "=" and with a separate value.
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
    // Without this reset, a value left from the previous case could pass for the result of this
    // one.
    cfg_ = Config{};
    MustLoad(c.args);
    EXPECT_EQ(cfg_.service_id, c.want_service);
    EXPECT_EQ(cfg_.project, c.want_project);
  }
}

TEST_F(LoadTest, FlagDefaultsComeLastAndFlagsFillGroupID) {
  dir_.Write("config.yaml", "driver:\n  id: d1\n");
  MustLoad({"--groupId", "g7"});
  // Neither the file nor the environment names a project, so the flag's default fills it. The
  // service id has no such default and stays empty.
  EXPECT_EQ(cfg_.project, "default");
  EXPECT_EQ(cfg_.group_id.Get(), "g7");
  EXPECT_EQ(cfg_.service_id, "");
}

TEST_F(LoadTest, EnvironmentAppliesOnlyToKnownKeys) {
  // A variable's name is the path of the key in capitals, joined by dots.
  env_ = {{"DRIVER.ID", "env-driver"},
          {"DRIVERGRPC.PORT", "9300"},      // has a default
          {"MQ.MQTT.PASSWORD", "s3cret"},   // a secret: known without a value
          {"MQ.RABBIT.VHOST", "env-vhost"}};  // neither default nor in the file
  dir_.Write("config.yaml", "driver:\n  name: http\n");
  MustLoad();
  // The variable is set, but no default and no line in the file makes driver.id known, so it is
  // passed over without an error.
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
  // The file's HEALTH block sets only Retry. The variable supplies the request time, and both must
  // end up in the same block whatever the letter case.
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
  // The port comes from the merged block. For the limit the block offers 8, but the key written
  // beside the merge says 9, and that one wins.
  EXPECT_EQ(cfg_.driver_grpc.port, 7000);
  EXPECT_EQ(cfg_.driver_grpc.limit, 9);
}

TEST_F(LoadTest, FileSearchFollowsExtensionOrderAndParsesAsYaml) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // empty text: a directory
    std::string want_service;
  };
  // Together the cases fix these precedences: json before yaml, yaml before yml, and ini before
  // the name without extension. Whatever the extension, the content is read as YAML. In the last
  // case the directory called config.json is passed over and the search goes on.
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
    // A directory for each case keeps the files of one from being found by the next.
    TempDir dir;
    for (const auto& [name, text] : c.files) {
      if (text.empty()) {
        fs::create_directory(fs::path(dir.path()) / name);
      } else {
        dir.Write(name, text);
      }
    }
    Config cfg;
    config::Store store([](const std::string&) { return std::nullopt; });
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
  // An unquoted 2 in YAML is a number and counts as nanoseconds, while 2s is text with a unit.
  // Fractions work as well: 1.5h is 90 minutes.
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
  // Environment values are text, so this "2" is not a bare number of nanoseconds as it would be in
  // the file, and the missing unit is an error.
  env_ = {{"DRIVERGRPC.WAITTIME", "2"}};
  auto failure = Load();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->exit_code, 1);
  EXPECT_EQ(failure->headline, "配置解析错误: ");
  // The message quotes just the start of the value and adds its length: a single character is not
  // shown at all, and "600" appears as "6..." with length 3.
  EXPECT_EQ(failure->message, R"(error decoding 'DriverGrpc.WaitTime': time: missing unit in duration "..." (length 1))");

  // A quoted number in the file is text as well.
  env_.clear();
  dir_.Write("config.yaml", "mq:\n  timeout: \"600\"\n");
  failure = Load();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, R"(error decoding 'MQ.Timeout': time: missing unit in duration "6..." (length 3))");
}

TEST_F(LoadTest, ListsComeFromSequencesOrCommaText) {
  struct Case {
    std::string name, file;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // Text is split at commas, with the blanks around each part removed, and a single value becomes
  // a list of one.
  const std::vector<Case> cases = {
      {"env split at commas", "", {{"MQ.KAFKA.BROKERS", "k1:9092,k2:9093"}}, {"k1:9092", "k2:9093"}},
      {"YAML sequence", "mq: {kafka: {brokers: [a:1, b:2, c:3]}}\n", {}, {"a:1", "b:2", "c:3"}},
      {"text in the file, blanks trimmed", "mq: {kafka: {brokers: 'a:1, b:2'}}\n", {}, {"a:1", "b:2"}},
      {"one scalar", "mq: {kafka: {brokers: solo:9092}}\n", {}, {"solo:9092"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case the file is empty. That counts as a configuration without keys, not as a
    // missing file.
    dir_.Write("config.yaml", c.file);
    env_ = c.env;
    MustLoad();
    EXPECT_EQ(cfg_.mq.kafka.brokers, c.want);
  }
}

TEST_F(LoadTest, ValuesConvertLooselyBetweenTextNumbersAndBooleans) {
  // Quoted digits have to become numbers or booleans, and plain numbers have to become text where
  // the field is text: vHost 5 gives "5", and port 6060 gives "6060".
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
  // The text '0' must give a value that is set and false, which differs from the unset state that
  // the field has by default.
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
  // Each message names the path of the field and the range or type it expected. "-1" fails for an
  // unsigned field, 3000000000 is above the int32 maximum, and yes is text here, not a boolean. In
  // the last case both bad fields are reported in one message, joined by "; ", so decoding does
  // not stop at the first.
  const std::vector<Case> cases = {
      {"mq: {mqtt: {port: abc}}\n", {}, R"(error decoding 'MQ.MQTT.Port': cannot parse "a..." (length 3) as an integer)"},
      {"", {{"MQ.MQTT.KEEPALIVE", "-1"}},
       R"(error decoding 'MQ.MQTT.KeepAlive': value "-..." (length 2) is out of range [0, 18446744073709551615])"},
      {"mq: {kafka: {partition: 3000000000}}\n", {},
       R"(error decoding 'MQ.Kafka.Partition': value "3000..." (length 10) is out of range [-2147483648, 2147483647])"},
      {"pprof: {enable: yes}\n", {}, R"(error decoding 'Pprof.Enable': cannot parse "y..." (length 3) as a boolean)"},
      {"driverGrpc: manager\n", {}, "error decoding 'DriverGrpc': expected a map, got 'string'"},
      {"mq: {kafka: {brokers: {a: 1}}}\n", {},
       "error decoding 'MQ.Kafka.Brokers': expected a list, got 'map[string]interface {}'"},
      {"driverGrpc: {port: x, limit: y}\n", {},
       R"(error decoding 'DriverGrpc.Port': cannot parse "..." (length 1) as an integer; )"
       R"(error decoding 'DriverGrpc.Limit': cannot parse "..." (length 1) as an integer)"},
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
  // No file has been written yet, so the directory is empty.
  auto failure = Load();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->exit_code, 1);
  EXPECT_EQ(failure->headline, "读取配置错误,");
  EXPECT_EQ(failure->message, "Config File \"config\" Not Found in [\"" + dir_.path() + "\"]");
  // For a failure with exit code 1 the text is a timestamp, the headline, a blank, the message and
  // a newline. Command line problems are printed differently, as a later test shows.
  EXPECT_THAT(FailureText(*failure, std::chrono::system_clock::now()),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "读取配置错误, Config File \"config\" Not Found in \\[\".*\"\\]\n"));

  // The first text is broken YAML. The other two parse, but their top level is a list and a plain
  // string, not a map of settings, and they must be refused in the same way.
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
  // The fixture's Load always passes --config, so this test calls LoadConfig itself to see the
  // built-in directory in use.
  config::Store store([](const std::string&) { return std::nullopt; });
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
  // Flag names are case-sensitive, unlike keys in the file: --serviceid is unknown. A single dash
  // still works for -help, but -x is read as a shorthand letter and refused.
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
    // With exit code 2 the text is the message alone, without timestamp or headline.
    EXPECT_EQ(FailureText(*failure, std::chrono::system_clock::now()), c.want);
  }
}

TEST_F(LoadTest, PositionalArgumentsAndDoubleDashAreIgnored) {
  dir_.Write("config.yaml", kMinimalFile);
  // The word "run" is skipped and the flags after it are still read. After "--" nothing is treated
  // as a flag, so --bogus does not cause the error it gives in the test above.
  MustLoad({"run", "--groupId", "g1", "--", "--bogus"});
  EXPECT_EQ(cfg_.group_id.Get(), "g1");
}

// ---- The group id ---------------------------------------------------------

TEST(GroupIDTest, ReplacementWhileOthersReadIsNeverTorn) {
  // The values differ in length as well as in letters, so a read that mixed the size of one with
  // the characters of the other would equal neither.
  const std::string before(64, 'a');
  const std::string after(3, 'b');
  // This is set before the readers start, so they cannot see a value from an earlier test and
  // count it as torn.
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
    // Even rounds store the short value and odd rounds the long one, so the loop ends on the long
    // one at i = 1999. The extra call after it makes the final value the short one, as checked
    // below.
    for (int i = 0; i < 2000; ++i) SetGroupID(i % 2 == 0 ? after : before);
    SetGroupID(after);
  });
  // The writer is joined before the readers are told to stop, so they keep reading throughout the
  // replacements.
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Cfg().group_id.Get(), after);
  // Printing the configuration must show the current group id too; the blanks on both sides make
  // sure that it is exactly "bbb".
  EXPECT_THAT(base::Sprintf("%+v", Cfg()), HasSubstr(" GroupID:bbb "));
}

}  // namespace
}  // namespace trel::sdk::driver
