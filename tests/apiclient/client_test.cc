/*
 * Runs the client against simulated platform instances and checks which instance its calls reach,
 * which authorization they carry and how failures surface. A test typically starts instances with
 * Sim, builds a client from a config, sends queries and then reads back the calls the simulator
 * recorded. The set of serving instances changes in the background, so tests that depend on it
 * poll with WaitUntil instead of checking at once. The number in a token such as "token-1-" tells
 * a reused token from a newly requested one.
 */
#include "apiclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "apiclient/proto/core.grpc.pb.h"
#include "support/platform_test.h"
#include "logger/capture.h"

namespace trel::apiclient {
namespace {

using testsupport::PlatformTest;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::WaitUntil;

class ClientTest : public PlatformTest {
 protected:
  // One query that must succeed.
  void Query(Client& c) {
    std::vector<base::Value::Map> rows;
    auto n = c.QueryTableData(Ctx(), "p1", "t", base::Value::Map{{"k", 1}}, &rows);
    EXPECT_TRUE(n.ok()) << n.error().message();
  }
  // Keeps the table calls only, in recorded order. The simulator records token calls in the same
  // list, so counts and indexes taken from Calls() directly would include them.
  static std::vector<platformsim::SeenCall> TableCalls(const platformsim::PlatformSim& sim) {
    std::vector<platformsim::SeenCall> out;
    for (auto& c : sim.Calls()) {
      if (c.method.starts_with("/core.TableDataService/")) out.push_back(c);
    }
    return out;
  }
};

// The global filter asks for zone b and core's own for zone a, so core must see only `a`, while
// spm, which has no filter of its own, falls back to `b`. Requiring both filters at once would
// leave core with no instance. `bare` has no metadata and so matches neither.
TEST_F(ClientTest, PerServiceFilterReplacesTheGlobalOneAndBareInstancesAreNeverChosen) {
  auto a = Sim("a", {{"zone", "a"}});
  auto b = Sim("b", {{"zone", "b"}});
  auto bare = Sim("bare");
  Config c = testsupport::TenantConfig();
  c.metadata = {{"zone", "b"}};
  c.services["core"].metadata = {{"zone", "a"}};
  auto client = NewClient(c);
  ASSERT_NE(client, nullptr);
  auto core = client->core().Grpc();
  auto spm = client->spm().Grpc();
  ASSERT_TRUE(core.ok() && spm.ok());
  ASSERT_TRUE(WaitUntil([&] { return (*core)->ServingAddresses().size() == 1 && (*spm)->ServingAddresses().size() == 1; }));
  EXPECT_THAT((*core)->ServingAddresses(), ElementsAre(a->address()));
  EXPECT_THAT((*spm)->ServingAddresses(), ElementsAre(b->address()));
}

TEST_F(ClientTest, ConcurrentCallsShareOneTokenRequest) {
  auto sim = Sim("s1");
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) Query(*client);
    });
  }
  for (auto& t : threads) t.join();
  // The 8 threads make 5 queries each, and all 40 must share one token, including those that start
  // before it has arrived. The simulator's count and the client's own must agree.
  EXPECT_EQ(sim->token_requests(), 1);
  EXPECT_EQ(client->auth().requests(), 1);
  for (const auto& call : TableCalls(*sim)) EXPECT_THAT(call.authorization, StartsWith("token-1-"));
}

TEST_F(ClientTest, TokenExpiredOnArrivalServesOneCallThenIsRequestedAgain) {
  // The negative lifetime makes a token already expired when it is issued. The first query still
  // uses the token it has just obtained; the second finds it expired and asks again, hence two
  // requests for two queries.
  auto sim = Sim("s1", {}, std::chrono::seconds(-10));
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  Query(*client);
  Query(*client);
  EXPECT_EQ(sim->token_requests(), 2);
  auto calls = TableCalls(*sim);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].authorization, StartsWith("token-1-"));
  EXPECT_THAT(calls[1].authorization, StartsWith("token-2-"));
}

TEST_F(ClientTest, ProjectTokensComeFromTheAppServiceWithTheProjectHeader) {
  auto sim = Sim("s1");
  Config c = testsupport::TenantConfig();
  c.type = "project";
  c.project_id = "p9";
  auto client = NewClient(c);
  ASSERT_NE(client, nullptr);
  Query(*client);
  auto calls = sim->Calls();
  // The token has to be fetched before the query can be sent, so index 0 is the token call and
  // index 1 the first call that carries the token.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/core.AppService/GetToken");
  EXPECT_EQ(calls[0].project, "p9");
  EXPECT_EQ(calls[0].authorization, "");  // token calls carry no token
  EXPECT_THAT(calls[1].authorization, StartsWith("token-1-"));
}

TEST_F(ClientTest, TenantTokensComeFromTheUserService) {
  auto sim = Sim("s1");
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto token = client->GetToken();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_THAT(*token, StartsWith("token-1-"));
  ASSERT_EQ(sim->Calls().size(), 1u);
  EXPECT_EQ(sim->Calls()[0].method, "/spm.UserService/GetToken");
}

TEST_F(ClientTest, TokenFailuresFailTheCall) {
  auto sim = Sim("s1");
  struct Case {
    std::string type, sk, want;
  } cases[] = {
      {"other", testsupport::kTestSK, "请求错误, 未知ak、sk类型"},
      {"tenant", "wrong", "请求错误, 响应token不成功, 无效的ak或sk access key or secret key mismatch"},
  };
  for (const auto& tc : cases) {
    Config c = testsupport::TenantConfig();
    c.type = tc.type;
    c.sk = tc.sk;
    auto client = NewClient(c);
    ASSERT_NE(client, nullptr);
    std::vector<base::Value::Map> rows;
    auto n = client->QueryTableData(Ctx(), "", "t", base::Value::Map{{"k", 1}}, &rows);
    ASSERT_FALSE(n.ok()) << tc.type;
    EXPECT_EQ(n.error().message(), tc.want);
  }
  // Checked once after both cases: a query whose token could not be obtained must not be sent at
  // all.
  EXPECT_TRUE(TableCalls(*sim).empty());
}

TEST_F(ClientTest, CallWithItsOwnAuthorizationIsSentUnchanged) {
  auto sim = Sim("s1");
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto conn = client->core().Grpc();
  ASSERT_TRUE(conn.ok());
  core::QueryDataRequest req;
  req.set_table("t");
  req.set_query("{}");
  api::Response resp;
  auto st = (*conn)->Call<core::TableDataService>(Ctx(), "/core.TableDataService/Query",
                                                  {{"Authorization", "preset"}},
                                                  &core::TableDataService::Stub::Query, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // A preset Authorization header must also keep the client from fetching a token it would not
  // use.
  EXPECT_EQ(sim->token_requests(), 0);
  ASSERT_EQ(TableCalls(*sim).size(), 1u);
  EXPECT_EQ(TableCalls(*sim)[0].authorization, "preset");
}

TEST_F(ClientTest, SecretKeyIsNeverLogged) {
  // Capturing starts before the client exists, so that lines logged while it is being built are
  // covered too.
  logger::LogCapture capture;
  auto sim = Sim("s1");
  Config c = testsupport::TenantConfig();
  c.debug = true;
  auto client = NewClient(c);
  ASSERT_NE(client, nullptr);
  Query(*client);
  // These two matches show that the debug lines were really written; without them the absence
  // check below would also pass on an empty log.
  EXPECT_TRUE(capture.Contains("core grpc client cc"));
  EXPECT_TRUE(capture.Contains("SK:******"));
  EXPECT_FALSE(capture.Contains(testsupport::kTestSK));
}

TEST_F(ClientTest, NoInstanceFailsCallsButNotConstruction) {
  auto client = NewClient();  // nothing registered: "algorithm" connects anyway
  ASSERT_NE(client, nullptr);
  std::vector<base::Value::Map> rows;
  auto n = client->QueryTableData(Ctx(), "", "t", base::Value::Map{{"k", 1}}, &rows);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "请求错误, rpc error: code = Unavailable desc = no healthy instance of service core");
  // An instance registered later is picked up without a new connection.
  auto sim = Sim("late");
  // The same client is polled, since the new registration takes a moment to reach it; calls may go
  // on failing until then.
  EXPECT_TRUE(WaitUntil([&] { return client->QueryTableData(Ctx(), "", "t", base::Value::Map{{"k", 1}}, &rows).ok(); }));
}

TEST_F(ClientTest, CallsFollowRegistryAndHealthChangesWhileRunning) {
  auto first = Sim("first");
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  std::atomic<bool> stop{false}, expect_ok{true};
  std::atomic<int> failures{0}, done{0};
  std::thread caller([&] {
    while (!stop) {
      std::vector<base::Value::Map> rows;
      auto n = client->QueryTableData(Ctx(), "", "t", base::Value::Map{{"k", 1}}, &rows);
      // Failures count only while expect_ok is set, and only the first is reported, so a broken
      // run does not flood the output.
      if (!n.ok() && expect_ok && failures++ == 0) ADD_FAILURE() << n.error().message();
      ++done;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return done > 5; }));
  auto second = Sim("second");
  ASSERT_TRUE(WaitUntil([&] { return !TableCalls(*second).empty(); })) << "new instance never called";

  // Leaving the registry: no calls reach it afterwards.
  ASSERT_TRUE(first->Deregister(env().etcd(), "first").ok());
  auto conn = client->core().Grpc();
  ASSERT_TRUE(WaitUntil([&] { return (*conn)->ServingAddresses().size() == 1; }));
  // A call may have picked the leaving instance just before; the caller is
  // one thread, so it has ended once the next call is done.
  int settled = done;
  // With settled at 40, this waits for 42: call 41 may have been under way when the count was
  // read, but call 42 began afterwards.
  ASSERT_TRUE(WaitUntil([&] { return done > settled + 1; }));
  size_t first_calls = TableCalls(*first).size();
  int before = done;
  // Twenty more calls give the departed instance ample chance to be picked; its count must not
  // move.
  ASSERT_TRUE(WaitUntil([&] { return done > before + 20; }));
  EXPECT_EQ(TableCalls(*first).size(), first_calls);

  EXPECT_EQ(failures, 0);

  // Registered but not serving: dropped by the health check, back when serving.
  expect_ok = false;
  // expect_ok is cleared before this, because calls may fail while no instance is serving and
  // would otherwise be reported.
  second->SetServing(false);
  ASSERT_TRUE(WaitUntil([&] { return (*conn)->ServingAddresses().empty(); }));
  second->SetServing(true);
  ASSERT_TRUE(WaitUntil([&] { return (*conn)->ServingAddresses().size() == 1; }));
  stop = true;
  caller.join();
}

}  // namespace
}  // namespace trel::apiclient
