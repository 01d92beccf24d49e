// What a parse script answers, read into host records, and the data points
// made from it.
//
// The script's `handler(context, request)` returns one object:
//
//   { statusCode: 200,                       // missing: 200
//     message: 'ok' | {..} | [..],           // text, or an object sent as JSON
//     headers: { 'X-A': 'v', 'X-B': ['1', '2'] },
//     result: [ { id: 'meter-7', time: 1700000000000, table: 't1', cid: '',
//                 values: { temperature: 21.5, raw: Buffer.from([1, 2]) } } ] }
//
//   ASSIGN_OR_RETURN(Response resp, ReadResponse(vm, answer));
//   ASSIGN_OR_RETURN(auto points, ParsePoints(log_ctx, table_id, devices, resp));
//
// ReadResponse and the functions it uses run on the thread that holds the
// runtime (see internal/runtime/script_vm.h); their results are plain host
// values that own all their data. ParsePoints only reads the registry and may run anywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "internal/ingest/device_mgr.h"
#include "internal/runtime/script_vm.h"
#include "logger/throttle.h"
#include "sdk/driver/types.h"

namespace trel::internal::ingest {

namespace engine = scriptlib::engine;

// One device's values from the script's "result" list.
struct ParseResult {
  std::string id;      // custom id of the device, as the script gave it
  std::string table;   // table to report under; empty: the handler's table
  std::string cid;
  int64_t time = 0;    // milliseconds since the epoch; 0: now
  base::Value::Map values;  // tag id -> host value (Buffers as bytes)
  static constexpr auto Fields() {
    return std::tuple{base::Field("ID", "id", &ParseResult::id), base::Field("Table", "table", &ParseResult::table),
                      base::Field("CID", "cid", &ParseResult::cid), base::Field("Time", "time", &ParseResult::time),
                      base::Field("Values", "values", &ParseResult::values)};
  }
};

// The HTTP reply and the device results of one script answer.
struct Response {
  int64_t status_code = 200;  // not range-checked here
  sdk::driver::Headers headers;
  base::Bytes message;
  std::vector<ParseResult> result;
  static constexpr auto Fields() {
    return std::tuple{base::Field("StatusCode", "statusCode", &Response::status_code),
                      base::Field("Headers", "headers", &Response::headers),
                      base::Field("Message", "message", &Response::message),
                      base::Field("Result", "result", &Response::result)};
  }
};

// Reads the script's answer. Errors (texts as callers print them):
//   "数据处理脚本返回结果不正确, %+v"                       answer is no object
//   "解析数据处理脚本返回值中的 message 字段失败, message = %+v %+v"
//   ConvertToHeaders' errors, unchanged
//   "解析数据处理脚本返回值中的 result 字段失败, result = %+v %+v"
//
// Common answers are read in one call of a script function; the rest, and
// every error, property by property. Both give the same result; kGeneral
// skips the first way (tests hold the two to the same results).
enum class AnswerReading { kAny, kGeneral };
base::Result<Response> ReadResponse(runtime::ScriptVM& vm, const engine::JsValue& answer,
                                    AnswerReading reading = AnswerReading::kAny);

// The function ReadResponse reads common answers with in one call: the
// runtime::AnswerReaderMaker of parse runtimes, given to ScriptVM::New or
// NewVmPool (a runtime made without it has every answer read the general
// way). It passes numbers through `numbers`, which must outlive the runtime.
base::Result<engine::JsValue> MakeAnswerReader(engine::Runtime& rt, std::span<double> numbers);

// The "headers" property: missing gives no headers; otherwise an object of
// name -> string or array of strings. Errors:
//   "请求头格式不正确, headers = %+v"
//   "请求头格式不正确, 不支持的类型, key = %s, values[%d] = %+v, type = %s"
//   "请求头格式不正确, 不支持的类型, key = %s, values = %+v, type = %s"
base::Result<sdk::driver::Headers> ConvertToHeaders(const engine::JsValue& headers);

// The "result" property: nullish or NaN gives no results; otherwise an
// array of device result objects. The first bad element fails the whole
// list ("不是有效的数组", "数组内的元素不是有效的对象",
// "数组内的元素 [%s] 缺少 id 字段", "... 缺少 values 字段",
// "... 的 time 字段不是有效的时间戳(ms)", "... 的 table 字段不是有效的字符串",
// "... 的 values 字段的 [%s] 字段不是有效的 Buffer").
base::Result<std::vector<ParseResult>> ParseResults(runtime::ScriptVM& vm, const engine::JsValue& result);

// Turns the results into points of the devices registered under their
// custom ids, each with the device's tags (in the device's tag order) that
// the values name. Results that give no point are logged as warnings on
// `log_ctx` (through `noise`, when given, one a second of each kind) and
// skipped; fails with "返回结果全部解析失败" when none gives one.
base::Result<std::vector<sdk::driver::Point>> ParsePoints(const base::Context& log_ctx, std::string_view table_id,
                                                          const DeviceMgr& devices, const Response& resp,
                                                          logger::ThrottleMap* noise = nullptr);

}  // namespace trel::internal::ingest
