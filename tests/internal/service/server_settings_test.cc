// The server's limits as read from the configuration: defaults for absent
// keys, values from the file and the environment, refusals naming the key.
#include "internal/service/server_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace trel::internal::service {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// A store holding `yaml` as its file and `env` as its environment.
base::Result<ServerSettings> Read(const std::string& yaml, const std::map<std::string, std::string>& env = {}) {
  // The lookup goes to the map, so the variables of the process running the tests cannot change a
  // result. A name missing from the map gives nullopt, which is distinct from a variable set to
  // empty text.
  config::Store store([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  // Text that does not parse and a setting that is refused both come back as an error result.
  // Tests that expect a refusal therefore compare the message and not just ok().
  if (base::Status st = store.ReadConfig(yaml); !st.ok()) return st.error();
  return ReadServerSettings(store);
}

// The server section is present but holds only the port, so each limit below is missing on its own
// and not for want of the whole section.
TEST(ServerSettingsTest, AbsentKeysTakeTheirDefaults) {
  auto s = Read("server: {port: 8080}");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->script_timeout, 10s);
  // A shift by 20 turns a count of MiB into bytes: 256u << 20 is 268435456.
  EXPECT_EQ(s->script_memory, 256u << 20);
  EXPECT_EQ(s->table_store_max_bytes, 64u << 20);
  EXPECT_EQ(s->max_body_bytes, 16u << 20);
  EXPECT_EQ(s->max_header_bytes, 1u << 20);
  EXPECT_EQ(s->max_header_fields, 100u);
  EXPECT_EQ(s->max_threads, 64u);
  EXPECT_EQ(s->event_loops, 0u);   // from the processors
  EXPECT_EQ(s->script_slots, 0u);  // from the processors
  EXPECT_EQ(s->read_header_timeout, 10s);
  EXPECT_EQ(s->read_timeout, 60s);
  EXPECT_EQ(s->idle_timeout, 120s);
  EXPECT_EQ(s->write_timeout, 60s);
  EXPECT_EQ(s->max_connections, 10000u);
  EXPECT_EQ(s->max_buffered_bytes, 256u << 20);
  // 0 is the one value accepted outside 400..599, as the refusals further down show.
  EXPECT_EQ(s->publish_failure_status, 0u);
  EXPECT_EQ(s->retry_after, 1s);
  EXPECT_EQ(s->shutdown_timeout, 20s);
}

// Each row carries its own predicate, so one row can check a duration, a count or several settings
// together.
TEST(ServerSettingsTest, EachKeyIsReadFromTheFileAndTheEnvironment) {
  struct Case {
    // Either a bare "key: value" or a whole map in braces; the loop adds the braces where they are
    // missing. It must not be empty, because the loop looks at its first character.
    std::string yaml;                          // under "server"
    // Names are the dotted key in capitals, so server.idleTimeout is SERVER.IDLETIMEOUT. The map
    // is searched for the exact name, and a row passes only if the store asks for that spelling.
    std::map<std::string, std::string> env;    // wins over the file
    std::function<bool(const ServerSettings&)> holds;
    // Printed on failure, because a predicate that returns false does not say which setting was
    // wrong.
    std::string what;
  };
  const Case cases[] = {
      {"readHeaderTimeout: 250ms", {}, [](const auto& s) { return s.read_header_timeout == 250ms; }, "header read"},
      {"idleTimeout: 3s", {}, [](const auto& s) { return s.idle_timeout == 3s; }, "idle"},
      {"writeTimeout: 1m", {}, [](const auto& s) { return s.write_timeout == 60s; }, "write"},
      {"maxConnections: 2", {}, [](const auto& s) { return s.max_connections == 2u; }, "connections"},
      {"readTimeout: 90s", {}, [](const auto& s) { return s.read_timeout == 90s; }, "request read"},
      {"scriptMemory: 1048576", {}, [](const auto& s) { return s.script_memory == 1u << 20; }, "script memory"},
      {"tableStoreMaxBytes: 4096", {}, [](const auto& s) { return s.table_store_max_bytes == 4096u; }, "store"},
      {"maxBufferedBytes: 1048576", {}, [](const auto& s) { return s.max_buffered_bytes == 1u << 20; },
       "buffered bytes"},
      {"{publishFailureStatus: 503, retryAfter: 2500ms, shutdownTimeout: 30s}",
       {},
       [](const auto& s) { return s.publish_failure_status == 503u && s.retry_after == 2500ms && s.shutdown_timeout == 30s; },
       "publish failures and stop"},
      {"{eventLoops: 1024, scriptSlots: 3}", {}, [](const auto& s) { return s.event_loops == 1024u && s.script_slots == 3u; },
       "loops and slots"},
      {"{}", {{"SERVER.EVENTLOOPS", "2"}, {"SERVER.SCRIPTSLOTS", "1024"}},
       [](const auto& s) { return s.event_loops == 2u && s.script_slots == 1024u; }, "loops and slots from the environment"},
      {"idleTimeout: 3s", {{"SERVER.IDLETIMEOUT", "7s"}}, [](const auto& s) { return s.idle_timeout == 7s; },
       "environment over file"},
      {"{}", {{"SERVER.MAXCONNECTIONS", "5"}}, [](const auto& s) { return s.max_connections == 5u; },
       "environment alone"},
      // 0 turns a bound off; the listener takes a zero as "no limit".
      {"{readHeaderTimeout: 0s, readTimeout: 0s, idleTimeout: 0s, writeTimeout: 0s, maxConnections: 0, "
       "maxBufferedBytes: 0}",
       {},
       [](const auto& s) {
         // A zero that is written down must stay zero and not fall back to the default:
         // idleTimeout is 120s when absent but 0s here.
         return s.read_header_timeout == 0s && s.read_timeout == 0s && s.idle_timeout == 0s &&
                s.write_timeout == 0s && s.max_connections == 0u && s.max_buffered_bytes == 0u;
       },
       "zero"},
  };
  for (const Case& c : cases) {
    // "idleTimeout: 3s" becomes "server: {idleTimeout: 3s}", while "{}" is used as it stands and
    // gives "server: {}", an empty section for the rows that set values by environment alone.
    auto s = Read("server: " + (c.yaml.front() == '{' ? c.yaml : "{" + c.yaml + "}"), c.env);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().message();
    EXPECT_TRUE(c.holds(*s)) << c.what;
  }
}

// Covers text that is no number or duration, negative values, and values outside a fixed range. In
// each case the message must give the full key, so that the bad line can be found in the file.
TEST(ServerSettingsTest, BadValuesAreRefusedNamingTheKey) {
  struct Case {
    std::string yaml;
    // Where this ends right after "失败, " the reason that follows is left open. Negative durations
    // have their wording pinned, while a negative count such as maxConnections: -1 is held only to
    // its key.
    std::string error_start;
  };
  // Some rows sit just past a bound. 1025 is refused here for eventLoops and scriptSlots while the
  // test above accepts 1024 for both, so together they fix the limit; 600 does the same for the
  // upper end of 400..599.
  const Case cases[] = {
      {"server: {readHeaderTimeout: soon}", "读取配置 server.readHeaderTimeout 失败, "},
      {"server: {idleTimeout: -1s}", "读取配置 server.idleTimeout 失败, 不能为负数"},
      {"server: {writeTimeout: -5ms}", "读取配置 server.writeTimeout 失败, 不能为负数"},
      {"server: {readTimeout: -1s}", "读取配置 server.readTimeout 失败, 不能为负数"},
      {"server: {maxBufferedBytes: lots}", "读取配置 server.maxBufferedBytes 失败, "},
      {"server: {scriptMemory: -1}", "读取配置 server.scriptMemory 失败, "},
      {"server: {tableStoreMaxBytes: big}", "读取配置 server.tableStoreMaxBytes 失败, "},
      {"server: {writeTimeout: [1]}", "读取配置 server.writeTimeout 失败, "},
      {"server: {maxConnections: many}", "读取配置 server.maxConnections 失败, "},
      {"server: {maxConnections: -1}", "读取配置 server.maxConnections 失败, "},
      {"server: {scriptTimeout: -1s}", "读取配置 server.scriptTimeout 失败, 不能为负数"},
      {"server: {maxThreads: 0}", "读取配置 server.maxThreads 失败, 至少为 1"},
      {"server: {publishFailureStatus: 200}", "读取配置 server.publishFailureStatus 失败, 只能为 0 或 400..599"},
      {"server: {publishFailureStatus: 600}", "读取配置 server.publishFailureStatus 失败, 只能为 0 或 400..599"},
      {"server: {retryAfter: -1s}", "读取配置 server.retryAfter 失败, 不能为负数"},
      {"server: {shutdownTimeout: -1s}", "读取配置 server.shutdownTimeout 失败, 不能为负数"},
      {"server: {eventLoops: 1025}", "读取配置 server.eventLoops 失败, 不能超过 1024"},
      {"server: {eventLoops: -1}", "读取配置 server.eventLoops 失败, "},
      {"server: {scriptSlots: 1025}", "读取配置 server.scriptSlots 失败, 不能超过 1024"},
      {"server: {scriptSlots: few}", "读取配置 server.scriptSlots 失败, "},
  };
  for (const Case& c : cases) {
    auto s = Read(c.yaml);
    // Checked before error() is read, which is meaningful only for a refused result.
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_THAT(s.error().message(), StartsWith(c.error_start)) << c.yaml;
  }
}

// A setting other than 0 is taken as it is, whatever the processors and even below four: 1 slot on
// 64 processors stays 1. With 0 the count is twice the processors but at least four, so 1
// processor gives 4 (not 2) and 3 give 6.
TEST(ServerSettingsTest, ScriptSlotsAreTheSettingOrTwiceTheProcessorsAtLeastFour) {
  const struct {
    uint64_t configured;
    int cpus;
    int want;
  } cases[] = {{0, 1, 4}, {0, 2, 4}, {0, 3, 6}, {0, 16, 32}, {1, 64, 1}, {7, 2, 7}, {1024, 1, 1024}};
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptSlots(c.configured, c.cpus), c.want) << c.configured << " slots, " << c.cpus << " processors";
  }
}

// The connections the settings allow must fit in the process's open files
// beside the descriptors kept for everything else.
TEST(ServerSettingsTest, ConnectionsThatDoNotFitTheOpenFilesAreWarnedOf) {
  // A 0 in either number means there is nothing to compare, so no warning is given.
  struct Case {
    uint64_t max_connections;
    uint64_t open_files;
    bool warned;
  };
  // A warning is due when the connections plus kReservedFiles exceed the open files. With 1024
  // files, 1024 - kReservedFiles connections fit exactly and one more does not. In the last row
  // the reserve uses up every file, so even a single connection is too many. The rows are written
  // with the constant so that they still hold if it changes.
  const Case cases[] = {
      {10000, 1024, true},
      {1024 - kReservedFiles, 1024, false},
      {1024 - kReservedFiles + 1, 1024, true},
      {10000, 20000, false},
      {0, 1024, false},      // no limit on connections: nothing to hold against the files
      {10000, 0, false},     // the files' limit could not be read
      {1, kReservedFiles, true},
  };
  for (const Case& c : cases) {
    // The result is a text or nothing, not an error, so the function itself refuses no setting.
    auto warning = OpenFilesWarning(c.max_connections, c.open_files);
    EXPECT_EQ(warning.has_value(), c.warned) << c.max_connections << " in " << c.open_files;
    if (warning) {
      // The space after the number closes it off: without it, a message about 10000 connections
      // would also match an expected start for 1.
      EXPECT_THAT(*warning, StartsWith("server.maxConnections=" + std::to_string(c.max_connections) + " "));
    }
  }
}

}  // namespace
}  // namespace trel::internal::service
