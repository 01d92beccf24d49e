// The platform API error record.
//
// Errors that the platform's API client and the script library return carry
// a ResponseError as their detail: the platform's error code, the HTTP-style
// status, the offending field and extra data. The constructors return a
// base::Error whose message is the record's text (the cause's text when the
// record has a cause, else Message); AsResponse gets the record back.
//
//   base::Error e = errors::New400Response(100040007, "无效的数据类型 %s", name);
//   if (const auto* r = errors::AsResponse(e)) r->status_code;   // 400
//
// The message formats go through base::Sprintf. Records and errors are
// immutable once made and safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/format.h"
#include "base/record.h"
#include "base/value.h"

namespace trel::errors {

struct ResponseError : base::ErrorDetail {
  int64_t code = 0;                // the platform's error code, or 0
  std::string message;
  int status_code = 0;             // 400, 401, 405, 429, 500, or 0
  std::optional<base::Error> err;  // the cause
  std::string field;               // the offending field, or empty
  base::Value data;                // extra data, or null

  // The record's text: the cause's message when there is a cause, else message.
  std::string Error() const { return err ? err->message() : message; }

  // JSON keys are the field names themselves; the cause has no JSON form.
  static constexpr auto Fields() {
    return std::tuple{base::Field("Code", "Code", &ResponseError::code),
                      base::Field("Message", "Message", &ResponseError::message),
                      base::Field("StatusCode", "StatusCode", &ResponseError::status_code),
                      base::Field("ERR", "", &ResponseError::err),
                      base::Field("Field", "Field", &ResponseError::field),
                      base::Field("Data", "Data", &ResponseError::data)};
  }
};

// The error carrying `record`: its message is record.Error() and its cause,
// when the record has one, is record.err (so the cause's stack and details
// stay reachable).
base::Error ToError(ResponseError record);

// The record of `e` or of one of its causes, or nullptr.
const ResponseError* AsResponse(const base::Error& e);

// A record read from an HTTP answer's body (JSON keys matched ignoring case);
// a body that does not decode gives a record whose message is the body.
// Either way status_code is `status_code`.
base::Error ParseBody(int status_code, std::string_view body);

namespace internal {
base::Error MakeResponse(int status_code, std::string field, int64_t code, base::Value data,
                         std::string message);
base::Error WrapResponse(std::optional<base::Error> cause, int status_code, std::string field,
                         int64_t code, base::Value data, std::string message);
}  // namespace internal

// StatusCode, Code, Data and Message set; the cause is a plain error with the
// same text.
template <class... Args>
base::Error NewResponse(int status_code, int64_t code, base::Value data, std::string_view format,
                        const Args&... args) {
  return internal::MakeResponse(status_code, std::string(), code, std::move(data),
                                base::Sprintf(format, args...));
}

// NewResponse with the offending field.
template <class... Args>
base::Error NewResponseWithField(int status_code, std::string field, int64_t code, base::Value data,
                                 std::string_view format, const Args&... args) {
  return internal::MakeResponse(status_code, std::move(field), code, std::move(data),
                                base::Sprintf(format, args...));
}

// Status 400, no field and an empty map as data.
template <class... Args>
base::Error New400Response(int64_t code, std::string_view format, const Args&... args) {
  return internal::MakeResponse(400, std::string(), code, base::Value(base::Value::Map{}),
                                base::Sprintf(format, args...));
}

// The cause (std::nullopt for none) gets the caller's call stack; Message is
// the formatted text, which may be empty. With a cause, the error's text is
// the cause's text.
template <class... Args>
base::Error WrapResponseWithField(std::optional<base::Error> cause, int status_code, std::string field,
                                  int64_t code, base::Value data, std::string_view format,
                                  const Args&... args) {
  if (cause) cause = cause->WithStack();
  return internal::WrapResponse(std::move(cause), status_code, std::move(field), code, std::move(data),
                                base::Sprintf(format, args...));
}

// Only Message set.
template <class... Args>
base::Error NewMsg(std::string_view format, const Args&... args) {
  ResponseError r;
  r.message = base::Sprintf(format, args...);
  return ToError(std::move(r));
}

// Ready-made errors of the platform (status, code, message).
base::Error ErrBadRequest();               // 400, 400, "请求发生错误"
base::Error ErrInvalidParent();            // 400, 400, "无效的父级节点"
base::Error ErrNotAllowDeleteWithChild();  // 400, 400, "含有子级，不能删除"
base::Error ErrNotAllowDelete();           // 400, 400, "资源不允许删除"
base::Error ErrInvalidUserName();          // 400, 400, "无效的用户名"
base::Error ErrInvalidPassword();          // 400, 400, "无效的密码"
base::Error ErrInvalidUser();              // 400, 400, "无效的用户"
base::Error ErrUserDisable();              // 400, 400, "用户被禁用，请联系管理员"
base::Error ErrNoPerm();                   // 401, 401, "无访问权限"
base::Error ErrInvalidToken();             // 401, 401, "令牌失效"
base::Error ErrNotToken();                 // 401, 401, "未找到令牌"
base::Error ErrNotFound();                 // 400, 100030002, "资源不存在" (also its cause)
base::Error ErrMethodNotAllow();           // 405, 405, "方法不被允许"
base::Error ErrTooManyRequests();          // 429, 429, "请求过于频繁"
base::Error ErrInternalServer();           // 500, 500, "服务器发生错误"

}  // namespace trel::errors
