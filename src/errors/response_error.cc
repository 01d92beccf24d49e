/*
 * Turns platform error records into error handles and back. Each path that makes an error fills a
 * record and ends in ToError, which derives the handle's text and cause from the record and then
 * attaches the record itself as the detail. AsResponse later looks that detail up by type. The
 * ready-made errors take the same path on their first call and are kept for the life of the
 * process.
 */
#include "errors/response_error.h"

#include <memory>
#include <utility>

#include "json/decode.h"

namespace trel::errors {

base::Error ToError(ResponseError record) {
  // Text and cause are copied out before the record is moved into the shared detail; reading them
  // afterwards would see a moved-from record.
  std::string text = record.Error();
  std::optional<base::Error> cause = record.err;
  auto detail = std::make_shared<const ResponseError>(std::move(record));
  base::Error e = cause ? base::Error(std::move(text), *cause) : base::Error(std::move(text));
  return e.WithDetail(std::move(detail));
}

const ResponseError* AsResponse(const base::Error& e) { return e.As<ResponseError>(); }

base::Error ParseBody(int status_code, std::string_view body) {
  base::Result<ResponseError> parsed = json::Unmarshal<ResponseError>(body);
  ResponseError r;
  if (parsed.ok()) {
    r = std::move(parsed).value();
  } else {
    r.message = std::string(body);
  }
  // Set last so the caller's status overrides a StatusCode decoded from the body: status 404 with
  // {"StatusCode":200} gives 404.
  r.status_code = status_code;
  return ToError(std::move(r));
}

namespace internal {

base::Error MakeResponse(int status_code, std::string field, int64_t code, base::Value data,
                         std::string message) {
  ResponseError r;
  r.code = code;
  r.status_code = status_code;
  r.field = std::move(field);
  r.data = std::move(data);
  // Copies the text, so this must precede the move below, which would leave the cause empty.
  r.err = base::Error(message);
  r.message = std::move(message);
  return ToError(std::move(r));
}

// With cause "disk full" and message "save failed", the handle reads "disk full" and "save failed"
// stays in the record.
base::Error WrapResponse(std::optional<base::Error> cause, int status_code, std::string field,
                         int64_t code, base::Value data, std::string message) {
  ResponseError r;
  r.code = code;
  r.message = std::move(message);
  r.status_code = status_code;
  r.err = std::move(cause);
  r.field = std::move(field);
  r.data = std::move(data);
  return ToError(std::move(r));
}

}  // namespace internal

namespace {

// Built once; the handles are immutable and shared.
base::Error Plain(int status_code, int64_t code, std::string message) {
  ResponseError r;
  r.code = code;
  r.message = std::move(message);
  r.status_code = status_code;
  return ToError(std::move(r));
}

}  // namespace

// The function-local static is initialized on first call, and that initialization is thread-safe.
#define TM_READY_ERROR(name, make)       \
  base::Error name() {                   \
    static const base::Error kErr = make; \
    return kErr;                         \
  }

TM_READY_ERROR(ErrBadRequest, Plain(400, 400, "请求发生错误"))
TM_READY_ERROR(ErrInvalidParent, Plain(400, 400, "无效的父级节点"))
TM_READY_ERROR(ErrNotAllowDeleteWithChild, Plain(400, 400, "含有子级，不能删除"))
TM_READY_ERROR(ErrNotAllowDelete, Plain(400, 400, "资源不允许删除"))
TM_READY_ERROR(ErrInvalidUserName, Plain(400, 400, "无效的用户名"))
TM_READY_ERROR(ErrInvalidPassword, Plain(400, 400, "无效的密码"))
TM_READY_ERROR(ErrInvalidUser, Plain(400, 400, "无效的用户"))
TM_READY_ERROR(ErrUserDisable, Plain(400, 400, "用户被禁用，请联系管理员"))
TM_READY_ERROR(ErrNoPerm, Plain(401, 401, "无访问权限"))
TM_READY_ERROR(ErrInvalidToken, Plain(401, 401, "令牌失效"))
TM_READY_ERROR(ErrNotToken, Plain(401, 401, "未找到令牌"))
TM_READY_ERROR(ErrNotFound, internal::MakeResponse(400, "", 100030002, base::Value(), "资源不存在"))
TM_READY_ERROR(ErrMethodNotAllow, Plain(405, 405, "方法不被允许"))
TM_READY_ERROR(ErrTooManyRequests, Plain(429, 429, "请求过于频繁"))
TM_READY_ERROR(ErrInternalServer, Plain(500, 500, "服务器发生错误"))

#undef TM_READY_ERROR

}  // namespace trel::errors
