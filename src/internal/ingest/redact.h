// What log lines, error texts and run logs show of requests and replies:
// the values of headers, query parameters and form fields whose names look
// like secrets (logger::IsSecretName: token, key, secret, password, auth,
// sig... and "log.redact") are written as "***", and bodies are cut at 4 KiB
// with their full length noted, so a log line never carries a device's
// token or a session cookie and never grows with the request. The peers the
// values are meant for still get them whole.
//
//   logger::ErrorContext(ctx, "... 请求信息 %+v, %+v", RequestForLog(request), err);
//   // map[body:aaaa...(共 20000 个字符) cookies:map[s:***] headers:map[Authorization:[***] ...] ...]
//
// Pure functions; the ones taking script values run on the thread that
// holds the runtime, like any other use of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/value.h"
#include "internal/ingest/parse_result.h"
#include "logger/redact.h"
#include "scriptlib/engine/runtime.h"
#include "sdk/driver/types.h"

namespace trel::internal::ingest {

inline constexpr std::string_view kRedacted = logger::kRedacted;
// The most of a body (bytes of UTF-8) that a log line shows.
inline constexpr std::size_t kLogBodyLimit = 4096;

// `url` with the password of its user information and the values of its
// secret query parameters as "***" ("http://admin:***@10.0.0.7/x?token=***");
// the rest as it is.
std::string UrlForLog(std::string_view url);
// A request target ("/path?token=x") with its secret query values as "***".
std::string TargetForLog(std::string_view target);

// A copy of `headers` with every value of a secret one written as "***".
sdk::driver::Headers HeadersForLog(const sdk::driver::Headers& headers);
// Same for headers in host form: a map of name to a list of texts or a text.
base::Value HeadersForLog(const base::Value& headers);

// `body` whole when it fits kLogBodyLimit; otherwise its first 4 KiB, cut at
// a character boundary, followed by "...(共 N 字节)".
std::string BodyForLog(std::string_view body);

// The request object of a parse script in host form: secret header and
// query values (in "url", "rawQuery" and "query") and every cookie value as
// "***", the body cut like BodyForLog (its length counted in characters).
// Only the shown part of the body is converted.
base::Value RequestForLog(const scriptlib::engine::JsValue& request);

// A parse script's answer in host form: secret header values as "***", a
// text "message" cut like the request's body.
base::Value AnswerForLog(const scriptlib::engine::JsValue& answer);

// A read answer as log lines show it: secret header values as "***" and
// the body as text, cut like BodyForLog.
struct ResponseLog {
  int64_t status_code = 0;
  sdk::driver::Headers headers;
  std::string message;
  std::vector<ParseResult> result;
  static constexpr auto Fields() {
    return std::tuple{base::Field("StatusCode", "statusCode", &ResponseLog::status_code),
                      base::Field("Headers", "headers", &ResponseLog::headers),
                      base::Field("Message", "message", &ResponseLog::message),
                      base::Field("Result", "result", &ResponseLog::result)};
  }
};
ResponseLog ResponseForLog(const Response& resp);

// A command script's request description (the object its handler returns)
// in host form: the password and secret query values of its "url", secret
// values of its "headers" and, for a form, of its "body" as "***", a "body"
// whose text (a JSON value's: its JSON form) is longer than 4 KiB cut like
// BodyForLog.
base::Value DescriptionForLog(base::Value description);

}  // namespace trel::internal::ingest
