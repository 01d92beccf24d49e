/*
 * Tests a configuration store that answers a key from layers: the environment first, then merged
 * maps, then the file text, then defaults. The fixture puts a plain map in place of the process
 * environment, and tests feed the other layers through ReadConfig, Merge and SetDefault before
 * reading by Get, GetBool or Decode. Decode fills a scalar or a record whose Fields() list its
 * members, and keeps the old value when the key is absent. Duration parsing is tested on its own
 * at the end.
 */
#include "config/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/record.h"
#include "config/decode.h"

namespace trel::config {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// ---- The store, as the program entry and the API client use it ----------

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : store_([this](const std::string& name) -> std::optional<std::string> {
          auto it = env_.find(name);
          if (it == env_.end()) return std::nullopt;
          return it->second;
        }) {
    // A section with a default, as the framework registers them.
    store_.SetDefault("pprof.enable", false);
    store_.SetDefault("pprof.port", "10042");
    // A secret only the deployment supplies: known, without a value.
    store_.Declare("etcd.password");
  }
  // Declared before store_ so that it exists before the lookup can first be called and outlives
  // the store holding that lookup.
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
  // The variable's name is the key in upper case, however the caller spells it; the file's Server
  // and Port match without regard to case too.
  ASSERT_TRUE(store_.Decode("SERVER.port", port).ok());
  EXPECT_EQ(port, 8080);

  // 70000 does not fit 16 bits and must fail rather than wrap to 4464.
  env_["SERVER.PORT"] = "70000";
  base::Status s = store_.Decode("server.port", port);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), R"(error decoding 'server.port': value "70..." (length 5) is out of range [0, 65535])");
}

TEST_F(StoreTest, PprofIsTrueOnlyForABooleanTrueNotForTheSection) {
  EXPECT_FALSE(store_.GetBool("pprof"));  // the defaults' section

  ASSERT_TRUE(store_.ReadConfig("pprof:\n  enable: true\n").ok());
  EXPECT_FALSE(store_.GetBool("pprof"));

  // A variable for the whole key wins over the section, and its text true counts as a boolean; the
  // text yes below does not.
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
  // The password is not in the file text; the fixture's Declare makes the key known, so its
  // variable is found. The endpoints variable is split at its comma and replaces the file's whole
  // list rather than adding to it.
  env_ = {{"ETCD.PASSWORD", "from-env"}, {"ETCD.ENDPOINTS", "e1:2379,e2:2379"}};

  EtcdSettings etcd;
  ASSERT_TRUE(store_.Decode("etcd", etcd).ok());
  EXPECT_EQ(etcd.endpoints, (std::vector<std::string>{"e1:2379", "e2:2379"}));
  EXPECT_EQ(etcd.username, "file-user");
  EXPECT_EQ(etcd.password, "from-env");
  // DIALTIMEOUT reaches dial_timeout despite its case, and the quoted number and boolean checked
  // next convert to the member's type.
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
  // "App.API" and "AK" are both found in lower case, the first split at its dot into nested maps.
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
  // 1h2m3.5s is 3600 + 120 + 3.5 s, or 3723500 ms. The micro sign occurs as two different
  // characters. The last two are the limits of 64-bit nanoseconds: the negative side reaches one
  // further, so the text ending in 808s is valid with a minus and an error without it in the table
  // below.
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
  // Messages show a shortened text: half its length rounded down, and four characters for the one
  // of length 24. So length 3 gives "1..." and length 1 just "...".
  const std::map<std::string, std::string> bad = {
      {"", R"(time: invalid duration "")"},
      {"2", R"(time: missing unit in duration "..." (length 1))"},
      {"1x", R"(time: unknown unit in duration "1..." (length 2))"},
      {"s", R"(time: invalid duration "..." (length 1))"},
      {"1s2", R"(time: missing unit in duration "1..." (length 3))"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562..." (length 24))"},
  };
  for (const auto& [text, want] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().message(), want);
  }
}

}  // namespace
}  // namespace trel::config
