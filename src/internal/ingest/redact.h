// What log lines show of requests and replies: the values of headers that
// carry credentials are written as "***", and bodies are cut at 4 KiB with
// their full length noted, so a log line never carries a device's token or
// a session cookie and never grows with the request.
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
#include "scriptlib/engine/runtime.h"
#include "sdk/driver/types.h"

namespace trel::internal::ingest {

inline constexpr std::string_view kRedacted = "***";
// The most of a body (bytes of UTF-8) that a log line shows.
inline constexpr std::size_t kLogBodyLimit = 4096;

// Authorization, Proxy-Authorization, Cookie and Set-Cookie, in any letter case.
bool IsSecretHeader(std::string_view name);

// `url` with the password of its user information as "***"
// ("http://admin:***@10.0.0.7/x"); the rest as it is.
std::string UrlForLog(std::string_view url);

// A copy of `headers` with every value of a secret header written as "***".
sdk::driver::Headers HeadersForLog(const sdk::driver::Headers& headers);
// Same for headers in host form: a map of name to a list of texts or a text.
base::Value HeadersForLog(const base::Value& headers);

// `body` whole when it fits kLogBodyLimit; otherwise its first 4 KiB, cut at
// a character boundary, followed by "...(共 N 字节)".
std::string BodyForLog(std::string_view body);

// The request object of a parse script in host form: secret header values
// and every cookie value as "***", the body cut like BodyForLog (its length
// counted in characters). Only the shown part of the body is converted.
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
// in host form: the password of its "url" and secret values of its
// "headers" as "***", a "body" whose text (a JSON value's: its JSON form)
// is longer than 4 KiB cut like BodyForLog.
base::Value DescriptionForLog(base::Value description);

}  // namespace trel::internal::ingest
