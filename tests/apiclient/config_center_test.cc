/*
 * Checks how etcd entries and environment pairs become one settings document, and how a client
 * uses it. Each test writes its entries first, then calls LoadConfigCenter or builds a client. The
 * document fills empty client settings and feeds the store; one that cannot be loaded fails
 * construction.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "support/platform_test.h"

namespace trel::apiclient {
namespace {

using testsupport::PlatformTest;

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigCenterTest : public PlatformTest {
 protected:
  // ASSERT returns from this helper alone, so after a failed write the test body still runs on.
  void Put(const std::string& key, const std::string& value) { ASSERT_TRUE(env().etcd().Put(Ctx(), key, value).ok()); }
};

TEST_F(ConfigCenterTest, MergesEntriesByExtensionThenEnvironmentThenResolvesReferences) {
  Put("/vorlix/config/pro.json",
      R"({"db":{"host":"h1","port":5432},"url":"http://${db.host}:${db.port}/x",)"
      R"("fallback":"${nope:dflt}","empty":"${nope}","whole":"${db.port}","svc":{"name":"centre"}})");
  // This key extends the first one and is merged over it key by key: db.host becomes h2 while
  // db.port keeps 5432.
  Put("/vorlix/config/pro.json/zone.yaml", "db:\n  host: h2\nflags: [1, two]\n");
  // _svc.name lands on svc.name and replaces centre; PLAIN becomes a top-level key.
  std::vector<std::pair<std::string, std::string>> environ = {{"_svc.name", "from-env"}, {"PLAIN", "p"}};
  auto doc = LoadConfigCenter(env().etcd(), "/vorlix/config/pro.json", environ);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  base::Value v(*doc);
  auto at = [&](std::initializer_list<const char*> path) {
    const base::Value* cur = &v;
    for (const char* p : path) {
      const auto* m = cur->map();
      if (m == nullptr || !m->contains(p)) return base::Value("<absent>");
      cur = &m->at(p);
    }
    return *cur;
  };
  EXPECT_EQ(at({"db", "host"}), base::Value("h2"));  // later key (yaml) over the json document
  // h2 shows that references are resolved after the merge; resolved earlier, the URL would hold
  // h1.
  EXPECT_EQ(at({"url"}), base::Value("http://h2:5432/x"));
  EXPECT_EQ(at({"fallback"}), base::Value("dflt"));
  EXPECT_EQ(at({"empty"}), base::Value(""));
  EXPECT_EQ(at({"whole"}), base::Value(int64_t{5432}));  // a whole reference keeps its type
  EXPECT_EQ(at({"svc", "name"}), base::Value("from-env"));
  EXPECT_EQ(at({"PLAIN"}), base::Value("p"));
  EXPECT_EQ(at({"flags"}), base::Value(base::Value::List{int64_t{1}, "two"}));
}

TEST_F(ConfigCenterTest, DefaultKeyFeedsTheStoreAndCompletesOnlyEmptySettings) {
  Put("/vorlix/config/pro.json",
      R"({"App":{"API":{"ak":"centre-ak","sk":"centre-sk","type":"tenant","projectId":"p7"}},"server":{"port":8081}})");
  Config local;
  local.ak = "local-ak";
  auto client = NewClient(local);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->config().etcd_config, "/vorlix/config/pro.json");
  EXPECT_EQ(client->config().ak, "local-ak");
  EXPECT_EQ(client->config().sk, "centre-sk");
  EXPECT_EQ(client->config().type, "tenant");
  EXPECT_EQ(client->config().project_id, "p7");
  EXPECT_EQ(client->config().timeout, 120u);  // absent everywhere
  // The nested server object is reached in the store by its dotted path.
  auto port = env().store().Get("server.port");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(*port, base::Value(int64_t{8081}));
}

TEST_F(ConfigCenterTest, BrokenDocumentFailsConstruction) {
  Put("/vorlix/config/pro.json", "{not json");
  // Goes through env() because the test needs the error itself, not just a null client.
  auto h = env().NewClient(testsupport::TenantConfig());
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().message(), StartsWith("加载配置中心错误, json: "));
}

TEST_F(ConfigCenterTest, UnknownExtensionFailsConstruction) {
  Put("/cfg/app.toml", "a = 1");
  Config c = testsupport::TenantConfig();
  c.etcd_config = "/cfg/app.toml";
  auto h = env().NewClient(c);
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().message(), StartsWith("加载配置中心错误, unsupported key: /cfg/app.toml"));
}

}  // namespace
}  // namespace trel::apiclient
