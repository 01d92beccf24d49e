/*
 * Turns what a parse script returned into a reply and then into device points. ReadResponse takes
 * status, body and headers from the answer and passes its result array to ParseResults, which
 * copies each element into host values; ParsePoints then matches those against the device registry
 * without touching the runtime. One malformed element or header fails the whole answer, while
 * ParsePoints drops an unusable element with a warning and fails only when no point is left.
 */
#include "internal/service/parse_result.h"

#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "internal/service/model_config.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "scriptlib/buffer.h"

namespace trel::internal::service {

namespace {

const engine::Name& StatusCodeName() {
  static const engine::Name n("statusCode");
  return n;
}
const engine::Name& MessageName() {
  static const engine::Name n("message");
  return n;
}
const engine::Name& HeadersName() {
  static const engine::Name n("headers");
  return n;
}
const engine::Name& ResultName() {
  static const engine::Name n("result");
  return n;
}

// "Empty" in the script's answer: no value, undefined, null or NaN.
bool Empty(const engine::JsValue& v) { return !v.IsValid(); }

// A Buffer's bytes, copied. A zero-length Buffer has no byte area for its
// offset to point into; it is simply no bytes.
base::Result<base::Bytes> BufferBytes(ScriptVM& vm, const engine::JsValue& v) {
  engine::JsValue length = v.Get("length");
  if (length.IsNumber() && length.ToNumber() == 0) return base::Bytes{};
  ASSIGN_OR_RETURN(std::string_view view, vm.BufferToBytes(v));
  return base::Bytes{std::string(view)};
}

// Converts one element of the result array, stopping at the first unusable field; `key` serves
// only the error texts. The caller holds the runtime lock, since raw engine refs are used below.
base::Result<ParseResult> ReadOne(ScriptVM& vm, const std::string& key, const engine::JsValue& elem) {
  static const engine::Name kId("id"), kTable("table"), kTime("time"), kCid("cid"), kValues("values");
  if (!elem.IsObject()) return base::Error("数组内的元素不是有效的对象");
  engine::JsValue id = elem.Get(kId);
  engine::JsValue table = elem.Get(kTable);
  engine::JsValue time = elem.Get(kTime);
  engine::JsValue cid = elem.Get(kCid);
  engine::JsValue values = elem.Get(kValues);
  // Only absence is refused here: an id of 42 later becomes "42", and an empty string passes and
  // is dropped by ParsePoints.
  if (Empty(id)) return base::Errorf("数组内的元素 [%s] 缺少 id 字段", key);
  if (Empty(values)) return base::Errorf("数组内的元素 [%s] 缺少 values 字段", key);

  ParseResult out;
  if (!Empty(cid)) out.cid = cid.ToString();
  // A missing or NaN time leaves out.time at its default; a numeric string such as "1700000000000"
  // is an error, not converted.
  if (!Empty(time)) {
    if (!time.IsNumber()) return base::Errorf("数组内的元素 [%s] 的 time 字段不是有效的时间戳(ms)", key);
    out.time = time.ToInteger();  // a fraction is cut toward zero
  }
  // Primitive values (a number, a string) have no own enumerable keys, so
  // they give an empty values object, as their object conversion would.
  // Plain numbers, texts and booleans, the common case, are converted here
  // without a handle each; everything else goes through ToHost.
  JSContextRef ctx = vm.runtime().ctx();
  for (const std::string& name : values.Keys()) {
    JSStringRef js_name = engine::MakeJSString(name);
    // The cast relies on Keys giving nothing for a primitive. The engine does not take over
    // js_name, so it is released before any branch can leave the iteration.
    JSValueRef raw = JSObjectGetProperty(ctx, const_cast<JSObjectRef>(values.ref()), js_name, nullptr);
    JSStringRelease(js_name);
    if (raw == nullptr) continue;
    switch (JSValueGetType(ctx, raw)) {
      case kJSTypeUndefined:
      case kJSTypeNull:
        continue;
      case kJSTypeBoolean:
        out.values.insert_or_assign(name, base::Value(JSValueToBoolean(ctx, raw)));
        continue;
      case kJSTypeNumber: {
        double d = JSValueToNumber(ctx, raw, nullptr);
        if (std::isnan(d)) continue;
        // Whole numbers become int64, the rest stay double: 21 is stored as an integer, 21.5 as a
        // double. The upper bound is exclusive because 2^63 does not fit int64 and casting it
        // would be undefined; infinity fails the same range test. Negative zero stays double to
        // keep its sign.
        if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
            !(d == 0 && std::signbit(d))) {
          out.values.insert_or_assign(name, base::Value(static_cast<int64_t>(d)));
        } else {
          out.values.insert_or_assign(name, base::Value(d));
        }
        continue;
      }
      default:
        break;
    }
    engine::JsValue v(vm.runtime(), raw);
    if (scriptlib::IsBuffer(v)) {
      auto bytes = BufferBytes(vm, v);
      if (!bytes.ok()) {
        return base::Errorf("数组内的元素 [%s] 的 values 字段的 [%s] 字段不是有效的 Buffer", key, name);
      }
      out.values.insert_or_assign(name, base::Value(std::move(*bytes)));
    } else {
      out.values.insert_or_assign(name, v.ToHost());
    }
  }
  if (!Empty(table)) {
    if (!table.IsString()) return base::Errorf("数组内的元素 [%s] 的 table 字段不是有效的字符串", key);
    out.table = table.ToString();
  }
  out.id = id.ToString();
  return out;
}

}  // namespace

base::Result<std::vector<ParseResult>> ParseResults(ScriptVM& vm, const engine::JsValue& result) {
  std::vector<ParseResult> out;
  // An answer without a result is legal: the script only replies and yields no data.
  if (Empty(result)) return out;
  if (!result.IsArray()) return base::Error("不是有效的数组");
  // ReadResponse already holds this lock when it calls here, so the lock must be re-entrant. It
  // spans the loop because ReadOne keeps raw refs between engine calls.
  engine::Runtime::Lock lock(vm.runtime());
  std::vector<std::string> keys = result.Keys();
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    ASSIGN_OR_RETURN(ParseResult one, ReadOne(vm, key, result.Get(key)));
    out.push_back(std::move(one));
  }
  return out;
}

// Takes a string or a list of strings per name: {"A": "x", "B": ["y", "z"]} gives A one value and
// B two. Numbers are not converted, so {"A": 1} fails.
base::Result<sdk::driver::Headers> ConvertToHeaders(const engine::JsValue& headers) {
  sdk::driver::Headers out;
  if (headers.missing()) return out;
  base::Value host = headers.ToHost();
  const base::Value::Map* map = host.map();
  if (map == nullptr) return base::Errorf("请求头格式不正确, headers = %+v", host);
  for (const auto& [name, value] : *map) {
    if (const std::string* s = value.string()) {
      out[name] = {*s};
    } else if (const base::Value::List* list = value.list()) {
      std::vector<std::string> values;
      values.reserve(list->size());
      for (size_t i = 0; i < list->size(); ++i) {
        const base::Value& item = (*list)[i];
        const std::string* text = item.string();
        if (text == nullptr) {
          return base::Errorf("请求头格式不正确, 不支持的类型, key = %s, values[%d] = %+v, type = %s", name, i, item,
                              item.TypeName());
        }
        values.push_back(*text);
      }
      out[name] = std::move(values);
    } else {
      return base::Errorf("请求头格式不正确, 不支持的类型, key = %s, values = %+v, type = %s", name, value,
                          value.TypeName());
    }
  }
  return out;
}

base::Result<Response> ReadResponse(ScriptVM& vm, const engine::JsValue& answer) {
  if (!answer.IsObject()) return base::Errorf("数据处理脚本返回结果不正确, %+v", answer.ToHost());
  engine::Runtime::Lock lock(vm.runtime());
  Response resp;

  engine::JsValue status = answer.Get(StatusCodeName());
  resp.status_code = status.missing() ? 200 : status.ToInteger();

  engine::JsValue message = answer.Get(MessageName());
  if (message.IsNullish()) {
    // empty body
  } else if (message.IsObject()) {
    // An object is sent as JSON text, while the branch below sends a primitive in its string form,
    // so 5 becomes "5".
    base::Value host = message.ToHost();
    auto text = json::Marshal(host);
    if (!text.ok()) {
      return base::Errorf("解析数据处理脚本返回值中的 message 字段失败, message = %+v %+v", host, text.error());
    }
    resp.message.data = std::move(*text);
  } else {
    resp.message.data = message.ToString();
  }

  ASSIGN_OR_RETURN(resp.headers, ConvertToHeaders(answer.Get(HeadersName())));

  engine::JsValue result = answer.Get(ResultName());
  auto results = ParseResults(vm, result);
  if (!results.ok()) {
    return base::Errorf("解析数据处理脚本返回值中的 result 字段失败, result = %+v %+v", result.ToHost(),
                        results.error());
  }
  resp.result = std::move(*results);
  return resp;
}

// Elements keep their order and are not merged, so two with the same id give two points. An empty
// resp.result ends in the same error as one whose elements were all dropped.
base::Result<std::vector<sdk::driver::Point>> ParsePoints(const base::Context& log_ctx, std::string_view table_id,
                                                          const DeviceMgr& devices, const Response& resp) {
  std::vector<sdk::driver::Point> points;
  const bool debug = logger::IsLevelEnabled(logger::kDebugLevel);
  for (const ParseResult& r : resp.result) {
    std::string_view id = base::TrimSpace(r.id);
    if (id.empty()) {
      logger::WarnContext(log_ctx, "处理请求: 设备表=%s. 数据处理脚本返回结果中 id 字段为空, %+v", table_id, r);
      continue;
    }
    const model::Device* device = devices.GetDevice(id);
    if (device == nullptr) {
      logger::WarnContext(log_ctx, "处理请求: 设备表=%s. 未找到自定义标识 '%s' 对应的设备, %+v", table_id, id, r);
      continue;
    }
    if (r.values.empty()) {
      logger::WarnContext(log_ctx, "处理请求: 设备表=%s,设备=%s. 数据处理脚本返回结果中 values 字段的值为空, %+v",
                          table_id, id, r);
      continue;
    }
    if (debug) logger::DebugContext(log_ctx, "处理请求: 设备表=%s,设备=%s. %+v", table_id, id, r);

    sdk::driver::Point point;
    // Walks the configured tags, not the script's keys: fields follow tag order and keys without a
    // tag are dropped. With tags temperature and humidity, {temperature: 21.5, foo: 1} gives one
    // field.
    for (const auto& tag : device->config.tags) {
      auto it = r.values.find(tag.id);
      if (it == r.values.end()) {
        if (debug) {
          logger::DebugContext(log_ctx, "处理请求: 设备表=%s,设备=%s. 未在数据处理脚本中 values 字段中找到数据点 '%s' 的值",
                               table_id, id, tag.id);
        }
        continue;
      }
      point.fields.push_back(sdk::driver::Field{tag, it->second});
    }
    // A blank table falls back to table_id. It is set before the empty-fields check because that
    // warning prints it.
    std::string_view table = base::TrimSpace(r.table);
    point.table = std::string(table.empty() ? table_id : table);
    if (point.fields.empty()) {
      logger::WarnContext(log_ctx, "处理请求: 设备表=%s,设备=%s. 未从 values 字段中解析出有效数据, %+v", point.table, id,
                          r);
      continue;
    }
    // The lookup went by the script's id; the point carries the id the registry holds for the
    // device.
    point.id = device->id;
    point.unix_time = r.time;
    point.field_types.emplace();
    points.push_back(std::move(point));
  }
  if (points.empty()) return base::Error("返回结果全部解析失败");
  return points;
}

}  // namespace trel::internal::service
