// One inbound device request through a table's parse script.
//
// A table's handler (model_handler.h) hands each routed request to
// ServeParseRequest. The request is turned into a script
// object (NewRequest), the parse script runs in a runtime borrowed from the
// table's pool as `handler(context, request)`, its answer is read
// (parse_result.h), every point it yields goes to App::WritePoints (one call
// per point, in order, on the route's logging context), and then the reply
// is written.
//
// The script sees:
//   request.url            "/trelmovan-ingestor/dev/42?a=1"
//   request.remoteAddr     "127.0.0.1:50312"
//   request.method         "POST"
//   request.headers        {"Content-Type": ["application/json"], ...}  (no Host, no Transfer-Encoding)
//   request.query          {"a": ["1"]}     decoded, "+" as blank, bad pairs left out
//   request.rawQuery       "a=1"
//   request.path           "/trelmovan-ingestor/dev/42"
//   request.pathVariables  {"id": "42"}
//   request.cookies        {"session": "abc"}
//   request.body           the body as text (declared length or chunked), else ""
//
// Threads: ServeParseRequest runs on a server thread; any number run
// at once for one route, each with a runtime of its own; the handler is
// only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/service/device_mgr.h"
#include "http/message.h"
#include "internal/service/model_context.h"
#include "internal/service/model_handler.h"
#include "internal/service/script_vm.h"
#include "internal/service/vm_pool.h"
#include "sdk/driver/driver.h"

namespace trel::internal::service {

// The script's request object, made in `vm`'s runtime.
base::Result<engine::JsValue> NewRequest(ScriptVM& vm, const http::HttpRequest& r);

// Cookie name -> value from every Cookie header; a later cookie of a name
// wins, malformed ones are left out, surrounding quotes are removed.
std::map<std::string, std::string> ParseCookies(const http::HttpHeader& headers);

// The whole flow of one request, the method filter included. Never throws
// for script or reply failures; the runtime goes back to the pool on every
// path. Replies:
//   405 (no body)                  method not allowed
//   500 + error text               runtime cannot be made, script throws,
//                                  answer unusable, status outside 100..999
//   200 + empty body               answer undefined or null
//   the script's reply             otherwise (points written first)
void ServeParseRequest(const ModelHandler& h, http::ResponseWriter& w, http::HttpRequest& r);

}  // namespace trel::internal::service
