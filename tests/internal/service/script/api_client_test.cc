/*
 * Exercises the script-side work-table functions with a null platform client, which is enough
 * because bad arguments are answered before a call is made. One group looks at how the functions
 * are put on their object, the other evaluates expressions in a ScriptRuntime and compares the
 * returned failure object, and for bad arguments the captured log line as well. The last test
 * passes valid arguments, so that the null client itself is what fails.
 */
#include "internal/service/script/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/capture.h"
#include "script_fixture.h"

namespace trel::internal::service::script {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Object.keys lists names in the order they were added, so this also pins the order in which the
// functions are attached.
TEST(ScriptApiAttach, ClientAndClientsAreOneObjectWithTheFourFunctions) {
  ScriptRuntime rt(nullptr);
  EXPECT_EQ(rt.Eval("client === clients"), base::Value(true));
  EXPECT_EQ(rt.Eval("Object.keys(client).join(',')"),
            base::Value("saveWorkTableRow,updateWorkTableRowById,queryWorkTable,deleteWorkTableRowById"));
}

// Assigning to queryWorkTable runs a setter that throws. The error must give the function's name
// in brackets, keep the script's own text and carry the cause.
TEST(ScriptApiAttach, TargetRefusingAFunctionNamesIt) {
  auto made = engine::Runtime::New();
  ASSERT_TRUE(made.ok());
  auto& rt = **made;
  auto target = rt.Run(
      "Object.defineProperty({}, 'queryWorkTable', {set() { throw new Error('refused'); }})", "t");
  ASSERT_TRUE(target.ok());
  ApiClient c(base::Context::Background(), "", nullptr, rt);
  base::Status st = c.Attach(*target);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("初始化脚本内置客户端对象失败[queryWorkTable], "));
  EXPECT_THAT(st.error().message(), HasSubstr("refused"));
  ASSERT_NE(st.error().cause(), nullptr);
}

// Every argument check answers before any platform call (the client here
// has no platform at all) and logs its line at error level.
TEST(ScriptApiChecks, BadArgumentsGiveFailureObjectsAndLogLines) {
  // The script's message and the log line may differ: for [1, 2] the log adds the refused value.
  // Checks run from the table name onwards, so deleteWorkTableRowById(), which lacks both
  // arguments, reports the table and not the id.
  struct Case {
    const char* call;
    const char* message;
    const char* log;
  } cases[] = {
      {"client.queryWorkTable()", "数据表标识不能为空", "查询数据表数据: 数据表标识不能为空"},
      {"client.queryWorkTable('  ', {a: 1})", "数据表标识不能为空", "查询数据表数据: 数据表标识不能为空"},
      {"client.queryWorkTable(null, {a: 1})", "数据表标识不能为空", "查询数据表数据: 数据表标识不能为空"},
      {"client.queryWorkTable('t')", "查询条件不能为空", "查询数据表数据: 查询条件不能为空"},
      {"client.queryWorkTable('t', NaN)", "查询条件不能为空", "查询数据表数据: 查询条件不能为空"},
      {"client.queryWorkTable('t', {})", "查询条件不能为空", "查询数据表数据: 查询条件不能为空"},
      {"client.queryWorkTable('t', [1, 2])", "查询条件不是有效对象", "查询数据表数据: 查询条件不是有效 map 对象, [1 2]"},
      {"client.queryWorkTable('t', 'a=1')", "查询条件格式不正确, 必须为 JSON 对象",
       "查询数据表数据: 查询条件格式不正确, 必须为 JSON 对象, a=1"},
      {"client.saveWorkTableRow('')", "数据表标识不能为空", "新增数据表记录: 数据表标识不能为空"},
      {"client.saveWorkTableRow('t', undefined)", "记录信息不能为空", "新增数据表记录: 记录信息不能为空"},
      {"client.saveWorkTableRow('t', 5)", "记录信息格式不正确, 必须为 JSON 对象",
       "新增数据表记录: 记录信息格式不正确, 必须为 JSON 对象, 5"},
      {"client.updateWorkTableRowById(' ', 1, {})", "数据表标识不能为空", "更新数据表记录: 数据表标识不能为空"},
      {"client.updateWorkTableRowById('t', NaN, {a: 1})", "记录ID不能为空", "更新数据表记录: 数据表=t. 记录ID不能为空"},
      {"client.updateWorkTableRowById('t', '  ', {a: 1})", "记录ID不能为空", "更新数据表记录: 数据表=t. 记录ID不能为空"},
      {"client.updateWorkTableRowById('t', 1, null)", "记录信息不能为空", "更新数据表记录: 数据表=t. 记录信息不能为空"},
      {"client.updateWorkTableRowById('t', 1, 'x')", "数据表记录数据格式不正确, 必须为 JSON 对象",
       "更新数据表记录: 数据表=t. 数据表记录数据格式不正确, 必须为 JSON 对象, x"},
      {"client.deleteWorkTableRowById()", "数据表标识不能为空", "删除数据表记录: 数据表标识不能为空"},
      {"client.deleteWorkTableRowById('t')", "记录ID不能为空", "删除数据表记录: 数据表=t. 记录ID不能为空"},
  };
  ScriptRuntime rt(nullptr);
  for (const auto& tc : cases) {
    // Each case has its own capture. Several cases expect the same line, and a shared capture
    // would let an earlier one satisfy a later one.
    logger::LogCapture capture;
    EXPECT_EQ(rt.Eval(tc.call), Failure(tc.message)) << tc.call;
    EXPECT_THAT(capture.Messages(), Contains(tc.log)) << tc.call;
    EXPECT_TRUE(capture.Contains(R"("level":"error")") || capture.Contains(R"("level":"ERROR")")) << capture.Text();
    EXPECT_TRUE(capture.Contains("平台客户端")) << capture.Text();
  }
}

// The id 0 passes the argument checks, so the call gets as far as the null client. The message is
// then an Error, not the plain text of a bad argument. Had the call thrown, Eval would return
// "threw: ..." and the list would not match.
TEST(ScriptApiChecks, MissingClientIsACallErrorNotAThrow) {
  ScriptRuntime rt(nullptr);
  EXPECT_EQ(rt.Eval("(() => { const r = client.deleteWorkTableRowById('t', 0);"
                    " return [r.success, r.message instanceof Error, r.message.message]; })()"),
            base::Value(base::Value::List{false, true, "客户端是空"}));
}

}  // namespace
}  // namespace trel::internal::service::script
