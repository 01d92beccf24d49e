#include "internal/ingest/parse_result.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "scriptlib/buffer.h"

namespace trel::internal::ingest {

using runtime::ScriptVM;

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

base::Result<ParseResult> ReadOne(ScriptVM& vm, const std::string& key, const engine::JsValue& elem) {
  static const engine::Name kId("id"), kTable("table"), kTime("time"), kCid("cid"), kValues("values");
  if (!elem.IsObject()) return base::Error("数组内的元素不是有效的对象");
  engine::JsValue id = elem.Get(kId);
  engine::JsValue table = elem.Get(kTable);
  engine::JsValue time = elem.Get(kTime);
  engine::JsValue cid = elem.Get(kCid);
  engine::JsValue values = elem.Get(kValues);
  if (Empty(id)) return base::Errorf("数组内的元素 [%s] 缺少 id 字段", key);
  if (Empty(values)) return base::Errorf("数组内的元素 [%s] 缺少 values 字段", key);

  ParseResult out;
  if (!Empty(cid)) out.cid = cid.ToString();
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
        out.values.insert_or_assign(name, engine::NumberToHost(d));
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

// ---------------------------------------------------------------- fast reading
//
// Reading an answer through the engine's API costs a call, and a lock,
// per property and per type check: some two hundred for a typical answer.
// The reader below is a script function, made in each runtime before the
// user's script runs (so it uses the original built-ins), that walks the
// common shape of an answer once and returns it as one string, its numbers
// going to a typed array over host memory:
//
//   status   'u' (absent) | number
//   message  'u' (null or undefined) | string
//   headers  'u' (absent) | 'h' count ';' { name (string | 'a' count ';' string...) }
//   result   'u' (empty) | 'r' count ';' { id cid time table 'v' count ';' { name value } }
//     cid, table: 'u' | string;   time: 'u' | number
//     value: 'T' | 'F' | number | string
//   string   'S' UTF-16 units (the length being the next number) |
//            's' length ':' UTF-16 units (once the array is full)
//   number   'd' (the next one of a typed array the host reads directly,
//            sparing a conversion to text and back) | 'n' text ';' (once
//            the array is full)
//
// Anything outside that shape (a message object, a Buffer among the values,
// a wrong type that makes an error, a getter that throws) makes it return
// undefined, and the answer is read the general way, which gives the same
// result and every error text. Properties are looked up the same way as
// there: "in" for statusCode and headers, enumeration order for result and
// values, own enumerable keys for headers.
constexpr std::string_view kAnswerReader = R"((function (isArray, keys, getPrototypeOf, objectProto, arrayProto) {
  'use strict';
  return function (numbers) {
    var k = 0;
    function str(s) {
      if (k < numbers.length) {
        numbers[k++] = s.length;
        return 'S' + s;
      }
      return 's' + s.length + ':' + s;
    }
    function num(n) {
      if (k < numbers.length) {
        numbers[k++] = n;
        return 'd';
      }
      return 'n' + n + ';';
    }
    function empty(v) { return v === undefined || v === null || v !== v; }
    function finite(n) { return n - n === 0 && !(n === 0 && 1 / n < 0); }
    function read(a) {
      var out = '';
      k = 0;
      if (!('statusCode' in a)) {
        out += 'u';
      } else {
        var code = a.statusCode;
        if (typeof code !== 'number' || !finite(code)) return;
        out += num(code);
      }
      var message = a.message;
      if (message === undefined || message === null) out += 'u';
      else if (typeof message === 'string') out += str(message);
      else return;
      if (!('headers' in a)) {
        out += 'u';
      } else {
        var headers = a.headers;
        if (typeof headers !== 'object' || headers === null || getPrototypeOf(headers) !== objectProto) return;
        var names = keys(headers);
        out += 'h' + names.length + ';';
        for (var i = 0; i < names.length; i++) {
          var value = headers[names[i]];
          out += str(names[i]);
          if (typeof value === 'string') {
            out += str(value);
          } else if (isArray(value) && getPrototypeOf(value) === arrayProto) {
            out += 'a' + value.length + ';';
            for (var j = 0; j < value.length; j++) {
              if (typeof value[j] !== 'string') return;
              out += str(value[j]);
            }
          } else {
            return;
          }
        }
      }
      var result = a.result;
      if (empty(result)) return out + 'u';
      if (!isArray(result)) return;
      var items = '', count = 0;
      for (var key in result) {
        var e = result[key];
        if (typeof e !== 'object' || e === null) return;
        var id = e.id, table = e.table, time = e.time, cid = e.cid, values = e.values;
        if (empty(id) || empty(values)) return;
        if (typeof id === 'string') items += str(id);
        else if (typeof id === 'number') items += str('' + id);
        else return;
        if (empty(cid)) items += 'u';
        else if (typeof cid === 'string') items += str(cid);
        else if (typeof cid === 'number') items += str('' + cid);
        else return;
        if (empty(time)) items += 'u';
        else if (typeof time === 'number' && time - time === 0) items += num(time);
        else return;
        if (empty(table)) items += 'u';
        else if (typeof table === 'string') items += str(table);
        else return;
        var fields = '', n = 0;
        if (typeof values === 'object') {
          for (var name in values) {
            var v = values[name];
            if (v === undefined || v === null || v !== v) continue;
            if (typeof v === 'boolean') fields += str(name) + (v ? 'T' : 'F');
            else if (typeof v === 'number' && finite(v)) fields += str(name) + num(v);
            else if (typeof v === 'string') fields += str(name) + str(v);
            else return;
            n++;
          }
        } else if (typeof values === 'function') {
          return;
        }
        items += 'v' + n + ';' + fields;
        count++;
      }
      return out + 'r' + count + ';' + items;
    }
    return function (a) {
      if (typeof a !== 'object' || a === null) return;
      try {
        return read(a);
      } catch (e) {
        return;
      }
    };
  };
})(Array.isArray, Object.keys, Object.getPrototypeOf, Object.prototype, Array.prototype))";

// Walks the reader's string; every Read fails on a malformed text.
class AnswerText {
 public:
  AnswerText(const JSChar* p, size_t n, std::span<const double> numbers) : p_(p), n_(n), numbers_(numbers) {}

  bool Take(char tag) {
    if (i_ < n_ && p_[i_] == static_cast<JSChar>(tag)) {
      ++i_;
      return true;
    }
    return false;
  }

  // Digits up to `end`.
  std::optional<size_t> Count(char end) {
    size_t v = 0;
    size_t start = i_;
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') v = v * 10 + (p_[i_++] - '0');
    if (i_ == start || !Take(end)) return std::nullopt;
    return v;
  }

  // `tag` and a count up to ';'.
  std::optional<size_t> Counted(char tag) {
    if (!Take(tag)) return std::nullopt;
    return Count(';');
  }

  std::optional<std::string> String() {
    std::optional<size_t> len;
    if (Take('S')) {
      if (next_number_ >= numbers_.size()) return std::nullopt;
      double d = numbers_[next_number_++];
      if (!(d >= 0 && d <= static_cast<double>(n_ - i_)) || d != std::trunc(d)) return std::nullopt;
      len = static_cast<size_t>(d);
    } else if (Take('s')) {
      len = Count(':');
    }
    if (!len || *len > n_ - i_) return std::nullopt;
    std::string out = engine::FromJSChars(p_ + i_, *len);
    i_ += *len;
    return out;
  }

  std::optional<double> Number() {
    if (Take('d')) {
      if (next_number_ >= numbers_.size()) return std::nullopt;
      return numbers_[next_number_++];
    }
    if (!Take('n')) return std::nullopt;
    char buf[40];
    size_t k = 0;
    while (i_ < n_ && p_[i_] != ';' && k < sizeof(buf)) buf[k++] = static_cast<char>(p_[i_++]);
    if (!Take(';')) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(buf, buf + k, d);
    if (ec != std::errc() || end != buf + k) return std::nullopt;
    return d;
  }

  // 'u' (absent: `out` stays as it is) or a string into `out`.
  bool OptionalString(std::string& out) {
    if (Take('u')) return true;
    auto s = String();
    if (!s) return false;
    out = std::move(*s);
    return true;
  }

  // 'u' (absent: `out` stays as it is) or a number into `out` as
  // JsValue::ToInteger converts it.
  bool OptionalInteger(int64_t& out) {
    if (Take('u')) return true;
    auto d = Number();
    if (!d) return false;
    out = engine::NumberToInteger(*d);
    return true;
  }

  bool done() const { return i_ == n_; }

 private:
  const JSChar* p_;
  size_t n_;
  size_t i_ = 0;
  std::span<const double> numbers_;
  size_t next_number_ = 0;
};

std::optional<Response> DecodeAnswer(AnswerText& t) {
  Response resp;
  if (!t.OptionalInteger(resp.status_code) || !t.OptionalString(resp.message.data)) return std::nullopt;
  if (!t.Take('u')) {
    auto count = t.Counted('h');
    if (!count) return std::nullopt;
    for (size_t i = 0; i < *count; ++i) {
      auto name = t.String();
      if (!name) return std::nullopt;
      std::vector<std::string> values;
      size_t n = 1;  // a single string unless an array is announced
      if (t.Take('a')) {
        auto items = t.Count(';');
        if (!items) return std::nullopt;
        n = *items;
      }
      for (size_t j = 0; j < n; ++j) {
        auto v = t.String();
        if (!v) return std::nullopt;
        values.push_back(std::move(*v));
      }
      resp.headers[std::move(*name)] = std::move(values);
    }
  }
  if (!t.Take('u')) {
    auto count = t.Counted('r');
    if (!count) return std::nullopt;
    resp.result.reserve(*count);
    for (size_t i = 0; i < *count; ++i) {
      ParseResult r;
      auto id = t.String();
      if (!id || !t.OptionalString(r.cid) || !t.OptionalInteger(r.time) || !t.OptionalString(r.table)) {
        return std::nullopt;
      }
      r.id = std::move(*id);
      auto fields = t.Counted('v');
      if (!fields) return std::nullopt;
      for (size_t j = 0; j < *fields; ++j) {
        auto name = t.String();
        if (!name) return std::nullopt;
        base::Value value;
        if (t.Take('T')) {
          value = base::Value(true);
        } else if (t.Take('F')) {
          value = base::Value(false);
        } else if (auto text = t.String()) {
          value = base::Value(std::move(*text));
        } else if (auto d = t.Number()) {
          value = engine::NumberToHost(*d);
        } else {
          return std::nullopt;
        }
        r.values.insert_or_assign(std::move(*name), std::move(value));
      }
      resp.result.push_back(std::move(r));
    }
  }
  if (!t.done()) return std::nullopt;
  return resp;
}

// The answer read by the runtime's reader; nothing when it is not of the
// common shape.
std::optional<Response> ReadCommonAnswer(ScriptVM& vm, const engine::JsValue& answer) {
  const engine::JsValue& reader = vm.answer_reader();
  if (reader.missing()) return std::nullopt;
  JSValueRef arg = answer.ref();
  auto text = vm.runtime().Call(reader, engine::JsValue(), std::span<const JSValueRef>(&arg, 1));
  if (!text.ok() || !text->IsString()) return std::nullopt;
  JSStringRef s = JSValueToStringCopy(vm.runtime().ctx(), text->ref(), nullptr);
  if (s == nullptr) return std::nullopt;
  AnswerText t(JSStringGetCharactersPtr(s), JSStringGetLength(s), vm.answer_numbers());
  std::optional<Response> resp = DecodeAnswer(t);
  JSStringRelease(s);
  return resp;
}

}  // namespace

base::Result<std::vector<ParseResult>> ParseResults(ScriptVM& vm, const engine::JsValue& result) {
  std::vector<ParseResult> out;
  if (Empty(result)) return out;
  if (!result.IsArray()) return base::Error("不是有效的数组");
  engine::Runtime::Lock lock(vm.runtime());
  std::vector<std::string> keys = result.Keys();
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    ASSIGN_OR_RETURN(ParseResult one, ReadOne(vm, key, result.Get(key)));
    out.push_back(std::move(one));
  }
  return out;
}

base::Result<sdk::driver::Headers> ConvertToHeaders(const engine::JsValue& headers) {
  sdk::driver::Headers out;
  if (headers.missing()) return out;
  base::Value host = headers.ToHost();
  const base::Value::Map* map = host.map();
  if (map == nullptr) return base::Errorf("请求头格式不正确, headers = %+v", host);
  // Error texts reach log lines: secret values stay out of them.
  auto shown = [](std::string_view name, const base::Value& v) {
    return logger::IsSecretName(name) ? base::Value(logger::kRedacted) : v;
  };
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
          return base::Errorf("请求头格式不正确, 不支持的类型, key = %s, values[%d] = %+v, type = %s", name, i,
                              shown(name, item), item.TypeName());
        }
        values.push_back(*text);
      }
      out[name] = std::move(values);
    } else {
      return base::Errorf("请求头格式不正确, 不支持的类型, key = %s, values = %+v, type = %s", name,
                          shown(name, value), value.TypeName());
    }
  }
  return out;
}

base::Result<engine::JsValue> MakeAnswerReader(engine::Runtime& rt, std::span<double> numbers) {
  engine::Runtime::Lock lock(rt);
  static const std::shared_ptr<const engine::Source> source = engine::Source::Make(kAnswerReader, "answer-reader");
  ASSIGN_OR_RETURN(engine::JsValue maker, rt.Run(*source));
  JSValueRef exc = nullptr;
  // The engine does not own the memory: no deallocator.
  JSObjectRef array = JSObjectMakeTypedArrayWithBytesNoCopy(rt.ctx(), kJSTypedArrayTypeFloat64Array, numbers.data(),
                                                            numbers.size_bytes(), nullptr, nullptr, &exc);
  if (array == nullptr || exc != nullptr) return base::Error("cannot make the answer reader's number array");
  JSValueRef arg = array;
  return rt.Call(maker, engine::JsValue(), std::span<const JSValueRef>(&arg, 1));
}

base::Result<Response> ReadResponse(ScriptVM& vm, const engine::JsValue& answer, AnswerReading reading) {
  if (!answer.IsObject()) return base::Errorf("数据处理脚本返回结果不正确, %+v", answer.ToHost());
  engine::Runtime::Lock lock(vm.runtime());
  if (reading == AnswerReading::kAny) {
    if (std::optional<Response> common = ReadCommonAnswer(vm, answer)) return std::move(*common);
  }
  Response resp;

  engine::JsValue status = answer.Get(StatusCodeName());
  resp.status_code = status.missing() ? 200 : status.ToInteger();

  engine::JsValue message = answer.Get(MessageName());
  if (message.IsNullish()) {
    // empty body
  } else if (message.IsObject()) {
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

base::Result<std::vector<sdk::driver::Point>> ParsePoints(const base::Context& log_ctx, std::string_view table_id,
                                                          const DeviceMgr& devices, const Response& resp,
                                                          logger::ThrottleMap* noise) {
  std::vector<sdk::driver::Point> points;
  const bool debug = logger::IsLevelEnabled(logger::kDebugLevel);
  // Each result a device's request makes useless would log a line: one a
  // second of each kind.
  auto allow = [noise](std::string_view kind) { return logger::AllowedNote(noise, kind); };
  for (const ParseResult& r : resp.result) {
    std::string_view id = base::TrimSpace(r.id);
    if (id.empty()) {
      if (auto note = allow("result-without-id")) {
        logger::WarnContext(log_ctx, "处理请求: 设备表=%s. 数据处理脚本返回结果中 id 字段为空, %+v%s", table_id, r, *note);
      }
      continue;
    }
    const model::Device* device = devices.GetDevice(id);
    if (device == nullptr) {
      if (auto note = allow("unknown-device")) {
        logger::WarnContext(log_ctx, "处理请求: 设备表=%s. 未找到自定义标识 '%s' 对应的设备, %+v%s", table_id, id, r,
                            *note);
      }
      continue;
    }
    if (r.values.empty()) {
      if (auto note = allow("result-without-values")) {
        logger::WarnContext(log_ctx, "处理请求: 设备表=%s,设备=%s. 数据处理脚本返回结果中 values 字段的值为空, %+v%s",
                            table_id, id, r, *note);
      }
      continue;
    }
    if (debug) logger::DebugContext(log_ctx, "处理请求: 设备表=%s,设备=%s. %+v", table_id, id, r);

    sdk::driver::Point point;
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
    std::string_view table = base::TrimSpace(r.table);
    point.table = std::string(table.empty() ? table_id : table);
    if (point.fields.empty()) {
      if (auto note = allow("no-tag-matched")) {
        logger::WarnContext(log_ctx, "处理请求: 设备表=%s,设备=%s. 未从 values 字段中解析出有效数据, %+v%s", point.table,
                            id, r, *note);
      }
      continue;
    }
    point.id = device->id;
    point.unix_time = r.time;
    point.field_types.emplace();
    points.push_back(std::move(point));
  }
  if (points.empty()) return base::Error("返回结果全部解析失败");
  return points;
}

}  // namespace trel::internal::ingest
