/*
 * Checks how a ResponseError record rides inside a base::Error. The cases build an error by
 * wrapping, constructing, taking a ready-made one or parsing a body, then read it from two sides:
 * message() gives the text a caller sees, and AsResponse gives the record with its status, code,
 * field and data. When the record holds a cause, the cause's text is what shows; otherwise its own
 * message does. The last case covers the record's JSON form.
 */
#include "errors/response_error.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace trel::errors {
namespace {

TEST(ResponseErrorTest, TextIsTheCauseTextWhenThereIsACause) {
  ResponseError r;
  r.message = "message";
  EXPECT_EQ(r.Error(), "message");
  r.err = base::Error("cause");
  EXPECT_EQ(r.Error(), "cause");

  // The cause supplies message(), while the record keeps its own message apart from it, next to
  // the status and code.
  base::Error wrapped = WrapResponseWithField(base::Error("解析失败"), 400, "", 100040002, nullptr, "");
  EXPECT_EQ(wrapped.message(), "解析失败");
  const ResponseError* rec = AsResponse(wrapped);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->message, "");
  EXPECT_EQ(rec->status_code, 400);
  EXPECT_EQ(rec->code, 100040002);

  // Without a cause the formatted message is the text. The first "name" fills the field; the last
  // one is the argument for %s.
  base::Error no_cause = WrapResponseWithField(std::nullopt, 500, "name", 1, nullptr, "字段 %s 无效", "name");
  EXPECT_EQ(no_cause.message(), "字段 name 无效");
  EXPECT_FALSE(AsResponse(no_cause)->err.has_value());
  EXPECT_EQ(AsResponse(no_cause)->field, "name");
}

TEST(ResponseErrorTest, WrappingAttachesTheCallersStack) {
  base::Error e = WrapResponseWithField(base::Error("boom"), 400, "", 1, nullptr, "外层");
  ASSERT_TRUE(AsResponse(e)->err.has_value());
  EXPECT_TRUE(AsResponse(e)->err->has_stack());
  std::string verbose = base::Sprintf("%+v", e);
  // rfind from position 0 can match only at the start, so this is a prefix test: the cause's text
  // leads, not the outer message.
  EXPECT_EQ(verbose.rfind("boom\n", 0), 0u) << verbose;
  EXPECT_GT(verbose.size(), std::string("boom\n").size());
}

TEST(ResponseErrorTest, ConstructorsFillTheirFields) {
  base::Error e = NewResponseWithField(429, "rate", 42, base::Value::Map{{"n", 3}}, "过多 %d 次", 3);
  const ResponseError* r = AsResponse(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(e.message(), "过多 3 次");
  EXPECT_EQ(r->message, "过多 3 次");
  // The formatted text is stored twice, as message and as cause, so both read 过多 3 次.
  ASSERT_TRUE(r->err.has_value());
  EXPECT_EQ(r->err->message(), "过多 3 次");
  EXPECT_EQ(r->field, "rate");
  EXPECT_EQ(r->data, base::Value(base::Value::Map{{"n", 3}}));
  EXPECT_EQ(base::Sprintf("%+v", *r),
            "{Code:42 Message:过多 3 次 StatusCode:429 ERR:过多 3 次 Field:rate Data:map[n:3]}");

  base::Error bad = New400Response(100040007, "无效的类型 %q", "x");
  EXPECT_EQ(bad.message(), "无效的类型 \"x\"");
  EXPECT_EQ(AsResponse(bad)->status_code, 400);
  EXPECT_EQ(AsResponse(bad)->field, "");
  // With no data argument, data is an empty map, not null.
  EXPECT_EQ(AsResponse(bad)->data, base::Value(base::Value::Map{}));

  // NewMsg sets only the text: status stays 0, data null, and there is no cause.
  base::Error msg = NewMsg("响应不成功, %s", "detail");
  EXPECT_EQ(msg.message(), "响应不成功, detail");
  EXPECT_EQ(AsResponse(msg)->status_code, 0);
  EXPECT_FALSE(AsResponse(msg)->err.has_value());
  EXPECT_TRUE(AsResponse(msg)->data.is_null());
}

TEST(ResponseErrorTest, RecordIsFoundThroughWrappingErrors) {
  // %w keeps the inner error reachable, so AsResponse finds its record beneath the added text.
  base::Error outer = base::Errorf("查询失败, %w", ErrNotFound());
  EXPECT_EQ(outer.message(), "查询失败, 资源不存在");
  const ResponseError* r = AsResponse(outer);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 100030002);
  EXPECT_EQ(r->status_code, 400);
  ASSERT_TRUE(r->err.has_value());
  EXPECT_EQ(r->err->message(), "资源不存在");
  EXPECT_EQ(AsResponse(base::Error("plain")), nullptr);
}

TEST(ResponseErrorTest, ReadyMadeErrors) {
  struct Case {
    base::Error err;
    int status;
    int64_t code;
    std::string text;
  };
  // Status and code agree in each row; the first two rows differ only in text.
  const Case cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误"},
      {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员"},
      {ErrInvalidToken(), 401, 401, "令牌失效"},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许"},
      {ErrTooManyRequests(), 429, 429, "请求过于频繁"},
      {ErrInternalServer(), 500, 500, "服务器发生错误"},
  };
  for (const Case& c : cases) {
    const ResponseError* r = AsResponse(c.err);
    ASSERT_NE(r, nullptr) << c.text;
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(r->status_code, c.status) << c.text;
    EXPECT_EQ(r->code, c.code) << c.text;
    EXPECT_FALSE(r->err.has_value()) << c.text;
  }
}

TEST(ParseBodyTest, ReadsTheRecordFromJsonAndSetsTheStatus) {
  base::Error e = ParseBody(403, R"({"code": 100030002, "MESSAGE": "资源不存在", "statusCode": 400,
                                     "field": "id", "data": {"id": "x"}, "ERR": "ignored"})");
  const ResponseError* r = AsResponse(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(e.message(), "资源不存在");
  EXPECT_EQ(r->code, 100030002);
  // The status argument, 403, wins over the body's 400.
  EXPECT_EQ(r->status_code, 403);
  EXPECT_EQ(r->field, "id");
  EXPECT_EQ(r->data, base::Value(base::Value::Map{{"id", "x"}}));
  EXPECT_FALSE(r->err.has_value());
}

TEST(ParseBodyTest, BodyThatIsNotSuchJsonBecomesTheMessage) {
  // The third body is a JSON object, but its code is a string, so the whole body becomes the
  // message rather than "m".
  for (std::string body : {"<html>502 Bad Gateway</html>", "\"just text\"", R"({"code": "E1", "message": "m"})", ""}) {
    base::Error e = ParseBody(502, body);
    const ResponseError* r = AsResponse(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->message, body);
    EXPECT_EQ(e.message(), body);
    EXPECT_EQ(r->status_code, 502);
    EXPECT_EQ(r->code, 0) << body;
  }
}

TEST(ResponseErrorTest, JsonFormUsesFieldNamesAndLeavesOutTheCause) {
  base::Error e = NewResponse(400, 7, nullptr, "a<b");
  EXPECT_EQ(*json::Marshal(*AsResponse(e)),
            R"({"Code":7,"Message":"a\u003cb","StatusCode":400,"Field":"","Data":null})");
}

}  // namespace
}  // namespace trel::errors
