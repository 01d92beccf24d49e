// The outbound HTTP request of a platform command: the command script's
// `handler` describes it, NewCommand reads that description, Send sends it
// and reads the whole answer, and ToObject hands the answer to the script's
// `callback`.
//
//   script:  return {url: 'http://10.0.0.7/api/relay', method: 'post',
//                    headers: {'Content-Type': 'application/json'},
//                    body: {on: true}, options: {timeout: 5000}};
//
//   ASSIGN_OR_RETURN(CommandSender req, NewCommand(answer));
//   ASSIGN_OR_RETURN(CommandResponse resp, req.Send(transport, ctx));
//   vm.Callback({..., resp.ToObject(vm.runtime())});
//
// NewCommand and ToObject run on the thread that holds the runtime (inside
// the table's command lock). A CommandSender and its CommandResponse are
// plain values that own their data; Send blocks its thread for at most the
// request's time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/record.h"
#include "base/value.h"
#include "scriptlib/engine/runtime.h"
#include "sdk/driver/types.h"

namespace trel::internal::service {

namespace engine = scriptlib::engine;

class CommandTransport;

// The time limit of a command request when the script gives none (or a
// zero or negative one), in milliseconds.
inline constexpr int64_t kDefaultCommandTimeoutMs = 15000;

struct CommandOptions {
  int64_t timeout = 0;  // milliseconds; always above 0 once read by NewCommand
  static constexpr auto Fields() { return std::tuple{base::Field("Timeout", "timeout", &CommandOptions::timeout)}; }
};

struct CommandResponse;

// One request, as read from the script's description.
struct CommandSender {
  std::string url;     // as the script gave it
  std::string method;  // GET, POST, PUT or PATCH
  sdk::driver::Headers headers;  // names as the script wrote them
  CommandOptions options;
  bool is_form = false;
  // null: no body; for a form a string (sent as it is) or a map from name
  // to a list of strings (URL-encoded); otherwise base::Bytes holding JSON.
  base::Value body;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Url", "url", &CommandSender::url),
                      base::Field("Method", "method", &CommandSender::method),
                      base::Field("Headers", "headers", &CommandSender::headers),
                      base::Field("Options", "options", &CommandSender::options),
                      base::Field("IsForm", "isForm", &CommandSender::is_form),
                      base::Field("Body", "body", &CommandSender::body)};
  }

  // The bytes that go out as the request body; nullopt for none. A form
  // map is application/x-www-form-urlencoded (names sorted, each name's
  // values in order, blanks as "+"); empty JSON bytes are no body.
  std::optional<std::string> EncodeBody() const;

  // Sends the request through `transport` and reads the whole answer.
  // Every status code is an answer. Errors:
  //   "构建指令请求失败, %+v"                        the URL cannot be parsed
  //   "请求失败, %+v"                               no answer (refused, time
  //                                                 limit, a limit of the transport)
  //   "读取请求响应内容失败, statusCode = %d, body = %s, %+v"
  //                                                 the body broke off
  // The exchange also ends when `ctx` is done.
  base::Result<CommandResponse> Send(CommandTransport& transport, const base::Context& ctx) const;
};
// %v/%+v as log lines show it (internal/ingest/redact.h): the values of
// credential headers (Authorization, Cookie...) and a password in the URL
// as "***", the body (JSON as text) cut at 4 KiB. This form goes to logs and run logs.
void TmFormat(std::string& out, const CommandSender& s, const base::FormatSpec& style);

// A whole answer.
struct CommandResponse {
  int64_t status_code = 0;
  sdk::driver::Headers headers;  // canonical names (Content-Type)
  std::string body;
  static constexpr auto Fields() {
    return std::tuple{base::Field("statusCode", "statusCode", &CommandResponse::status_code),
                      base::Field("headers", "headers", &CommandResponse::headers),
                      base::Field("body", "body", &CommandResponse::body)};
  }

  // A plain object of `rt` with "statusCode" (number), "headers" (object of
  // arrays of strings) and "body" (string), in that order.
  engine::JsValue ToObject(engine::Runtime& rt) const;
};
// %v/%+v with Set-Cookie values as "***" and the body cut at 4 KiB
// (internal/ingest/redact.h).
void TmFormat(std::string& out, const CommandResponse& r, const base::FormatSpec& style);

// Reads the object a command script's handler returned, in this order; the
// first failure is the error:
//   "url"     required string ("未提供 url 字段", "url 字段类型不正确, 必须为字符串")
//   "method"  required string, any case, GET/POST/PUT/PATCH ("未提供 method 字段",
//             "method 字段类型不正确, 必须为字符串",
//             "不支持的请求请求方式 %s, 只支持 GET, POST, PUT, PATCH")
//   "headers" ingest::ConvertToHeaders' errors unchanged
//   "form"    boolean ("form 字段类型不正确, 必须为布尔值. 用于表示是否发送 form 请求");
//             without it, a form when the first Content-Type header (any case)
//             has a value naming x-www-form-urlencoded or multipart/form-data
//   "body"    for a form a string or an object of strings / arrays of strings
//             ("无效的 body 字段值, 请求类型为 form 时, body[%s] 的值 %+v 必须为 string 或 Array<string> 类型",
//             "无效的 body 字段, 请求类型为 form 时, body 类型必须为 object 或 string. ...");
//             otherwise any value that has a JSON form
//             ("无效的 body 字段, 类型必须为 string, array 或 object")
//   "options" {timeout: ms} ("解析 options 失败, %+v"); 15000 ms when missing or not above 0
base::Result<CommandSender> NewCommand(const engine::JsValue& object);


}  // namespace trel::internal::service
