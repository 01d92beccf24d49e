/*
 * Tests the table data calls of the client against a simulated core service. Set-up starts the
 * simulator and then a client; the tests issue create, query, update and delete calls and compare
 * the results with what the simulator recorded or stored. Some tests replace the simulator's
 * answer with a fixed one to reach the error paths. Others check that bad arguments are refused
 * before anything is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "errors/response_error.h"
#include "support/platform_test.h"

namespace trel::apiclient {
namespace {

using testsupport::PlatformTest;

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TableDataTest : public PlatformTest {
 protected:
  void SetUp() override {
    // This override hides the base version, which therefore has to be called by hand, and first,
    // before the simulator and client are made.
    PlatformTest::SetUp();
    sim_ = Sim("core-1");
    client_ = NewClient();
    ASSERT_NE(client_, nullptr);
  }
  // The simulator records other calls as well, so the list is cut down to the table service by
  // method prefix. Order is kept, which lets tests index into it.
  std::vector<platformsim::SeenCall> TableCalls() {
    std::vector<platformsim::SeenCall> out;
    for (auto& c : sim_->Calls()) {
      if (c.method.starts_with("/core.TableDataService/")) out.push_back(c);
    }
    return out;
  }
  std::unique_ptr<platformsim::PlatformSim> sim_;
  // Declared after sim_, so this reference to the client is dropped before the simulator is
  // destroyed.
  std::shared_ptr<Client> client_;
};

TEST_F(TableDataTest, CreateQueryUpdateDeleteRoundTrip) {
  base::Value::Map created;
  ASSERT_TRUE(client_->CreateTableData(Ctx(), "p1", "orders", base::Value::Map{{"sn", "A1"}, {"qty", 2}}, &created).ok());
  ASSERT_TRUE(created.contains("InsertedID"));
  // The id made by the create call is what update and delete need to name the row.
  std::string id = *created["InsertedID"].string();

  std::vector<base::Value::Map> rows;
  auto n = client_->QueryTableData(Ctx(), "p1", "orders", base::Value::Map{{"sn", "A1"}}, &rows);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["qty"], base::Value(int64_t{2}));

  base::Value::Map answer;
  ASSERT_TRUE(client_->UpdateTableData(Ctx(), "p1", "orders", id, base::Value::Map{{"qty", 5}}, &answer).ok());
  // Looks into the simulator directly, so the check does not depend on the client's own query.
  EXPECT_EQ(sim_->Rows("orders").at(0).at("qty"), base::Value(int64_t{5}));
  ASSERT_TRUE(client_->DeleteTableData(Ctx(), "p1", "orders", id, &answer).ok());
  EXPECT_TRUE(sim_->Rows("orders").empty());

  for (const auto& call : TableCalls()) EXPECT_EQ(call.project, "p1");
  // Keys go out sorted and compact.
  EXPECT_EQ(TableCalls()[0].payload, R"({"qty":2,"sn":"A1"})");
}

TEST_F(TableDataTest, EmptyProjectIsSentAsDefault) {
  std::vector<base::Value::Map> rows;
  ASSERT_TRUE(client_->QueryTableData(Ctx(), "", "orders", base::Value::Map{{"a", 1}}, &rows).ok());
  ASSERT_EQ(TableCalls().size(), 1u);
  EXPECT_EQ(TableCalls()[0].project, "default");
}

TEST_F(TableDataTest, ArgumentErrorsMakeNoCall) {
  base::Value::Map m;
  std::vector<base::Value::Map> rows;
  base::Value data = base::Value::Map{{"a", 1}};
  // The calls run while this table is being built, before the loop starts. Each entry leaves out
  // one required argument; the loop then checks the message and that the error also carries a
  // response record.
  struct Case {
    const char* name;
    base::Status status;
    const char* want;
  } cases[] = {
      {"create without table", client_->CreateTableData(Ctx(), "", "", data, &m), "表为空"},
      {"create without data", client_->CreateTableData(Ctx(), "", "t", base::Value(), &m), "插入数据为空"},
      {"update without data", client_->UpdateTableData(Ctx(), "", "t", "1", base::Value(), &m), "更新数据为空"},
      {"update without id", client_->UpdateTableData(Ctx(), "", "t", "", data, &m), "id为空"},
      {"delete without id", client_->DeleteTableData(Ctx(), "", "t", "", &m), "id为空"},
      {"delete without table", client_->DeleteTableData(Ctx(), "", "", "1", &m), "表为空"},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.status.ok()) << tc.name;
    EXPECT_EQ(tc.status.error().message(), tc.want) << tc.name;
    EXPECT_NE(errors::AsResponse(tc.status.error()), nullptr) << tc.name;
  }
  auto q = client_->QueryTableData(Ctx(), "", "", data, &rows);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "表为空");
  EXPECT_TRUE(TableCalls().empty());
  // No token was requested either, so the arguments are checked before the client authenticates.
  EXPECT_EQ(sim_->token_requests(), 0);
}

TEST_F(TableDataTest, StatusFalseCarriesInfoAsMessageAndDetailAsText) {
  sim_->SetOverride([](const platformsim::SeenCall&) {
    api::Response r;
    r.set_status(false);
    // The percent signs check that server text is never used as a format string; it must come back
    // unchanged.
    r.set_info("无效 %d 100%");
    r.set_detail("d1");
    return std::optional<api::Response>(r);
  });
  base::Value::Map m;
  base::Status st = client_->DeleteTableData(Ctx(), "", "t", "1", &m);
  ASSERT_FALSE(st.ok());
  // The two texts go to different places: detail ends up in the printed error, info in the message
  // of the response record.
  EXPECT_EQ(st.error().message(), "响应不成功, d1");
  const auto* rec = errors::AsResponse(st.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->message, "无效 %d 100%");
}

TEST_F(TableDataTest, AnswerWithoutResultBytes) {
  sim_->SetOverride([](const platformsim::SeenCall&) {
    api::Response r;
    r.set_status(true);
    r.set_count(7);
    return std::optional<api::Response>(r);
  });
  // Filled beforehand to show that a query answer without result bytes leaves the caller's rows
  // alone and still returns the count, 7.
  std::vector<base::Value::Map> rows = {base::Value::Map{{"keep", true}}};
  auto n = client_->QueryTableData(Ctx(), "", "t", base::Value::Map{{"a", 1}}, &rows);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 7);
  ASSERT_EQ(rows.size(), 1u);  // left as it was

  base::Value::Map m;
  // Unlike the query, a delete decodes the result even when it is empty, so the same answer is an
  // error here.
  base::Status st = client_->DeleteTableData(Ctx(), "", "t", "1", &m);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("解析请求结果错误, json: "));
}

TEST_F(TableDataTest, ResultOfTheWrongShapeIsADecodingError) {
  sim_->SetOverride([](const platformsim::SeenCall&) {
    api::Response r;
    r.set_status(true);
    // An object where the query expects a list: the call succeeded, so the failure must be
    // reported as a decoding error.
    r.set_result(R"({"not":"a list"})");
    return std::optional<api::Response>(r);
  });
  std::vector<base::Value::Map> rows;
  auto n = client_->QueryTableData(Ctx(), "", "t", base::Value::Map{{"a", 1}}, &rows);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), StartsWith("解析请求结果错误, json: cannot unmarshal object"));
}

}  // namespace
}  // namespace trel::apiclient
