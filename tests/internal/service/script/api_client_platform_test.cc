// The work-table API against platform-sim, found through a real etcd registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/script/api_client.h"
#include "logger/capture.h"
#include "script_fixture.h"
#include "support/platform_test.h"

namespace trel::internal::service::script {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

// Tests keep the simulator in a local for their whole length, because the returned unique_ptr owns
// it.
class ScriptApiPlatformTest : public testsupport::PlatformTest {
 protected:
  std::shared_ptr<apiclient::Client> Client() { return NewClient(); }
  // The qualified call is needed: this Sim() hides the base's function of the same name, so an
  // unqualified call with an argument would not compile.
  std::unique_ptr<platformsim::PlatformSim> Sim() { return PlatformTest::Sim("core-1"); }
  // Makes the simulator reply to calls with status true and `result` as the raw text, whatever was
  // asked. A test may call it again to put a new reply in place of the last.
  static void Answer(platformsim::PlatformSim& sim, const std::string& result) {
    // `result` is captured by copy because the override runs after this function has returned.
    sim.SetOverride([result](const platformsim::SeenCall&) {
      api::Response r;
      r.set_status(true);
      r.set_result(result);
      return std::optional<api::Response>(r);
    });
  }
};

// The steps build on each other: the save creates row 1, which the query finds, the update changes
// and the delete removes.
TEST_F(ScriptApiPlatformTest, SaveQueryUpdateDeleteFromAScript) {
  auto sim = Sim();
  ScriptRuntime rt(Client());
  logger::LogCapture capture;
  // The name is padded on purpose. The row is later found under 'orders' and the log line shows no
  // spaces, so the name is trimmed before use.
  base::Value saved = rt.Eval("JSON.stringify(client.saveWorkTableRow(' orders ', {sn: 'A1', qty: 2}))");
  EXPECT_EQ(saved, base::Value(R"({"success":true,"message":"OK","data":"1"})"));
  // Stringifying in the script pins member order too: id, qty, sn comes back sorted, although sn
  // was written first.
  EXPECT_EQ(rt.Eval("JSON.stringify(client.queryWorkTable('orders', {sn: 'A1'}))"),
            base::Value(R"({"success":true,"message":"OK","data":[{"id":"1","qty":2,"sn":"A1"}]})"));
  // The id is the number 1 here and the text '1' in the delete below; both must reach the row that
  // was saved as "1".
  EXPECT_EQ(rt.Eval("JSON.stringify(clients.updateWorkTableRowById('orders', 1, {qty: 3}))"),
            base::Value(R"({"success":true,"message":"OK"})"));
  // Read from the simulator itself, so the update is proved without relying on the API's own
  // query. The script's 3 must arrive as an integer.
  EXPECT_EQ(sim->Rows("orders").at(0).at("qty"), base::Value(int64_t{3}));
  EXPECT_EQ(rt.Eval("JSON.stringify(client.deleteWorkTableRowById('orders', '1'))"),
            base::Value(R"({"success":true,"message":"OK"})"));
  EXPECT_TRUE(sim->Rows("orders").empty());
  auto msgs = capture.Messages();
  EXPECT_THAT(msgs, Contains("新增数据表记录: 数据表=orders. map[qty:2 sn:A1]"));
  EXPECT_THAT(msgs, Contains("查询数据表数据: 数据表=orders,查询条件=map[sn:A1]"));
  EXPECT_THAT(msgs, Contains("删除数据表记录: 数据表=orders. 记录ID 1"));
  for (const auto& call : sim->Calls()) {
    if (call.method.starts_with("/core.TableDataService/")) {
      EXPECT_EQ(call.project, "default");
    }
  }
}

// The reply has status true but no InsertedID, and the script is still told of a failure. A failed
// save therefore does not prove that nothing was stored.
TEST_F(ScriptApiPlatformTest, SaveWithoutInsertedIdFailsAlthoughTheRecordWasMade) {
  auto sim = Sim();
  Answer(*sim, R"({"ok":1})");
  ScriptRuntime rt(Client());
  EXPECT_EQ(rt.Eval("client.saveWorkTableRow('t', {a: 1})"), Failure("未从返回结果中找到 InsertedID 字段"));
}

// Zero is falsy in JavaScript, so a plain truth test on the id would refuse it as empty. Only the
// last call matters, and its payload is the id as text, a space, then the record as JSON.
TEST_F(ScriptApiPlatformTest, RecordIdZeroIsUsedAsText) {
  auto sim = Sim();
  Answer(*sim, "{}");
  ScriptRuntime rt(Client());
  EXPECT_EQ(rt.Eval("client.updateWorkTableRowById('t', 0, {a: 1}).success"), base::Value(true));
  auto calls = sim->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().payload, R"(0 {"a":1})");
}

// An error object without a code still yields a code member, set to null. An error that is not an
// object has no code member at all, and its message is its JSON text, so "oops" keeps its quotes.
TEST_F(ScriptApiPlatformTest, ErrorMemberOfTheAnswer) {
  auto sim = Sim();
  ScriptRuntime rt(Client());
  struct Case {
    const char* result;
    base::Value want;
  } cases[] = {
      {R"({"error":{"code":100040002,"message":"记录不存在"}})",
       base::Value::Map{{"success", false}, {"code", int64_t{100040002}}, {"message", "记录不存在"}}},
      {R"({"error":{"message":"only text"}})",
       base::Value::Map{{"success", false}, {"code", nullptr}, {"message", "only text"}}},
      {R"({"error":"oops"})", base::Value::Map{{"success", false}, {"message", R"("oops")"}}},
  };
  // One runtime serves all three replies, and update and delete must translate each of them alike.
  for (const auto& tc : cases) {
    Answer(*sim, tc.result);
    EXPECT_EQ(rt.Eval("client.updateWorkTableRowById('t', 'r1', {a: 1})"), tc.want) << tc.result;
    EXPECT_EQ(rt.Eval("client.deleteWorkTableRowById('t', 'r1')"), tc.want) << tc.result;
  }
}

// With status false the message is an Error object, not a string. Its text carries the detail, "no
// table t", and not the info text.
TEST_F(ScriptApiPlatformTest, PlatformFailuresGiveAnErrorObjectAsMessage) {
  auto sim = Sim();
  sim->SetOverride([](const platformsim::SeenCall&) {
    api::Response r;
    r.set_status(false);
    r.set_info("表不存在");
    r.set_detail("no table t");
    return std::optional<api::Response>(r);
  });
  ScriptRuntime rt(Client());
  // The instanceof test has to run inside the script, where the Error is still a script object.
  EXPECT_EQ(rt.Eval("(() => { const r = client.queryWorkTable('t', {a: 1});"
                    " return [r.success, r.message instanceof Error, r.message.message]; })()"),
            base::Value(base::Value::List{false, true, "响应不成功, no table t"}));
}

TEST_F(ScriptApiPlatformTest, UnreachablePlatformGivesAnErrorObjectAsMessage) {
  ScriptRuntime rt(Client());  // nothing registered
  base::Value r = rt.Eval("(() => { const r = client.saveWorkTableRow('t', {a: 1});"
                          " return [r.success, r.message instanceof Error, String(r.message.message)]; })()");
  // Stops the test if the script threw, since Eval then returns text and the at() calls below
  // would go through a null list.
  ASSERT_NE(r.list(), nullptr);
  EXPECT_EQ(r.list()->at(0), base::Value(false));
  EXPECT_EQ(r.list()->at(1), base::Value(true));
  // Only the start is compared; what follows the status code is left open.
  EXPECT_THAT(*r.list()->at(2).string(), StartsWith("请求错误, rpc error: code = Unavailable"));
}

}  // namespace
}  // namespace trel::internal::service::script
