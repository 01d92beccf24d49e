/*
 * Turns the object a script returned into an HTTP request, has a CommandTransport exchange it, and
 * turns the answer back into a script object. NewCommand settles the body's type while reading: a
 * string or a map of lists for a form, bytes for JSON. EncodeBody and the log form then go by that
 * type alone and don't consult is_form. Script values are touched only in NewCommand and ToObject,
 * which hold the runtime lock meanwhile; Send works on plain data.
 */
#include "internal/service/command_request.h"

#include <chrono>
#include <utility>

#include "base/text.h"
#include "internal/ingest/parse_result.h"
#include "internal/ingest/redact.h"
#include "internal/service/command_transport.h"
#include "json/json.h"
#include "logger/redact.h"

namespace trel::internal::service {

namespace {

// Go's url.QueryEscape: unreserved bytes kept, a blank as "+", every
// other byte as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte must be unsigned: a negative char would make c >> 4 index before kHex. Byte 0xE4
  // gives digits 14 and 4, so "%E4".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// name=value pairs joined by "&", names in sorted order (the map's), the
// values of one name in their order.
std::string EncodeForm(const base::Value::Map& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    // FormBody has already wrapped single strings in lists. A name with an empty list adds nothing
    // to the body.
    const base::Value::List* list = values.list();
    if (list == nullptr) continue;
    for (const base::Value& v : *list) {
      // Testing out is enough to place the separator, since every pair writes at least "=". {a:
      // ["1", "2"], b: ["x y"]} becomes "a=1&a=2&b=x+y".
      if (!out.empty()) out += '&';
      AppendQueryEscaped(out, name);
      out += '=';
      if (const std::string* s = v.string()) AppendQueryEscaped(out, *s);
    }
  }
  return out;
}

// "Name:" before a field's value in the %+v form.
void FieldName(std::string& out, std::string_view name, const base::FormatSpec& style) {
  if (!style.plus) return;
  out += name;
  out += ':';
}

bool NamesForm(const sdk::driver::Headers& headers) {
  for (const auto& [name, values] : headers) {
    if (!base::EqualFold(name, "content-type")) continue;
    // A substring match, so parameters such as "; charset=utf-8" after the type don't matter.
    for (const std::string& v : values) {
      std::string lower = base::ToLowerAscii(v);
      if (lower.find("x-www-form-urlencoded") != std::string::npos ||
          lower.find("multipart/form-data") != std::string::npos) {
        return true;
      }
    }
    return false;  // only the first such header counts
  }
  return false;
}

// Brings both accepted shapes to one, a map from name to list, so that EncodeForm handles a single
// case: {a: "1", b: ["2", "3"]} becomes {a: ["1"], b: ["2", "3"]}. A string body is passed on
// untouched, and one bad field rejects the whole body.
base::Result<base::Value> FormBody(const engine::JsValue& body) {
  base::Value host = body.ToHost();
  if (host.string() != nullptr) return host;
  const base::Value::Map* map = host.map();
  if (map == nullptr) {
    return base::Error(
        "无效的 body 字段, 请求类型为 form 时, body 类型必须为 object 或 string. 如果为 object 时, key 必须为 string "
        "类型, value 为 string 或 Array<string> 类型");
  }
  base::Value::Map fields;
  for (const auto& field : *map) {
    const auto& [name, value] = field;
    auto invalid = [&field] {  // (clang 14 cannot capture the bindings themselves)
      // Error texts reach log lines: secret values stay out of them.
      return base::Errorf("无效的 body 字段值, 请求类型为 form 时, body[%s] 的值 %+v 必须为 string 或 Array<string> 类型",
                          field.first,
                          logger::IsSecretName(field.first) ? base::Value(logger::kRedacted) : field.second);
    };
    if (value.string() != nullptr) {
      fields.emplace(name, base::Value::List{value});
    } else if (const base::Value::List* list = value.list()) {
      for (const base::Value& item : *list) {
        if (item.string() == nullptr) return invalid();
      }
      fields.emplace(name, value);
    } else {
      return invalid();
    }
  }
  return base::Value(std::move(fields));
}

// A string is marshalled like any other value, so the script's on goes out as "on" with its
// quotes. The Bytes wrapper is what later tells this JSON text from a form's string body.
base::Result<base::Value> JsonBody(const engine::JsValue& body) {
  constexpr std::string_view kInvalid = "无效的 body 字段, 类型必须为 string, array 或 object";
  if (body.IsFunction()) return base::Error(std::string(kInvalid));
  auto text = json::Marshal(body.ToHost());
  if (!text.ok()) return base::Error(std::string(kInvalid));
  return base::Value(base::Bytes{std::move(*text)});
}

}  // namespace

// The order of the steps matters: headers come before form, which may be inferred from them, and
// form comes before body, which is read differently for each kind.
base::Result<CommandSender> NewCommand(const engine::JsValue& object) {
  static const engine::Name kUrl("url"), kMethod("method"), kHeaders("headers"), kForm("form"), kBody("body"),
      kOptions("options");
  engine::Runtime* rt = object.runtime();
  // A value without a runtime has no properties to read, so it gets the missing url error; the
  // check must precede the lock, which dereferences rt.
  if (rt == nullptr) return base::Error("未提供 url 字段");
  engine::Runtime::Lock lock(*rt);
  CommandSender out;

  engine::JsValue url = object.Get(kUrl);
  if (url.missing()) return base::Error("未提供 url 字段");
  if (!url.IsString()) return base::Error("url 字段类型不正确, 必须为字符串");
  out.url = url.ToString();

  engine::JsValue method = object.Get(kMethod);
  if (method.missing()) return base::Error("未提供 method 字段");
  if (!method.IsString()) return base::Error("method 字段类型不正确, 必须为字符串");
  out.method = method.ToString();
  // ASCII only: 'p' (112) becomes 'P' (80), and other bytes stay as they are.
  for (char& c : out.method) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (out.method != "GET" && out.method != "PUT" && out.method != "POST" && out.method != "PATCH") {
    return base::Errorf("不支持的请求请求方式 %s, 只支持 GET, POST, PUT, PATCH", out.method);
  }

  engine::JsValue headers = object.Get(kHeaders);
  if (!headers.missing()) {
    ASSIGN_OR_RETURN(out.headers, ingest::ConvertToHeaders(headers));
  }

  engine::JsValue form = object.Get(kForm);
  if (!form.missing()) {
    // No truthiness here: 1 or "true" is an error. An explicit false also overrides a form
    // Content-Type.
    if (!form.IsBool()) return base::Error("form 字段类型不正确, 必须为布尔值. 用于表示是否发送 form 请求");
    out.is_form = form.ToBool();
  } else {
    out.is_form = NamesForm(out.headers);
  }

  engine::JsValue body = object.Get(kBody);
  if (!body.missing()) {
    ASSIGN_OR_RETURN(out.body, out.is_form ? FormBody(body) : JsonBody(body));
  }

  engine::JsValue options = object.Get(kOptions);
  if (!options.missing()) {
    base::Value host = options.ToHost();
    const base::Value* src = host.is_null() ? nullptr : &host;  // undefined and null have no JSON object
    if (base::Status st = json::CopyByJson(&out.options, src); !st.ok()) {
      return base::Errorf("解析 options 失败, %+v", st.error());
    }
  }
  // Outside the block above so that it also covers a script without options, where timeout is
  // still 0.
  if (out.options.timeout <= 0) out.options.timeout = kDefaultCommandTimeoutMs;
  return out;
}

std::optional<std::string> CommandSender::EncodeBody() const {
  if (const std::string* text = body.string()) return *text;
  if (const base::Value::Map* fields = body.map()) return EncodeForm(*fields);
  // Empty bytes mean no body, whereas an empty form string or map still yields a present body of
  // length zero.
  if (const base::Bytes* bytes = body.bytes(); bytes != nullptr && !bytes->data.empty()) return bytes->data;
  return std::nullopt;
}

base::Result<CommandResponse> CommandSender::Send(CommandTransport& transport, const base::Context& ctx) const {
  std::optional<std::string> wire = EncodeBody();
  // The request points at this object's headers instead of owning them, so the sender must stay
  // alive and unchanged until RoundTrip returns.
  CommandTransport::Request req{.method = method,
                                .url = url,
                                .headers = headers.empty() ? nullptr : &headers,
                                .timeout = std::chrono::milliseconds(options.timeout)};
  if (wire) req.body = *wire;
  return transport.RoundTrip(ctx, req);
}

void TmFormat(std::string& out, const CommandSender& s, const base::FormatSpec& style) {
  auto name = [&](std::string_view n) { FieldName(out, n, style); };
  out += '{';
  name("Url");
  out += ingest::UrlForLog(s.url);
  out += ' ';
  name("Method");
  out += s.method;
  out += ' ';
  name("Headers");
  base::FormatValue(out, ingest::HeadersForLog(s.headers), style);
  out += ' ';
  name("Options");
  base::FormatValue(out, s.options, style);
  out += ' ';
  name("IsForm");
  out += s.is_form ? "true" : "false";
  out += ' ';
  name("Body");
  if (const base::Bytes* json = s.body.bytes()) {
    out += ingest::BodyForLog(json->data);  // JSON is text: readable in a log, unlike its bytes
  } else {
    // Formatted into a scratch string first, because BodyForLog has to see the whole text to cut
    // it.
    std::string body;
    base::FormatValue(body, s.body, style);
    out += ingest::BodyForLog(body);
  }
  out += '}';
}

engine::JsValue CommandResponse::ToObject(engine::Runtime& rt) const {
  static const engine::Name kStatusCode("statusCode"), kHeaders("headers"), kBody("body");
  engine::Runtime::Lock lock(rt);
  engine::JsValue obj = rt.MakeObject();
  (void)obj.Set(kStatusCode, rt.MakeNumber(static_cast<double>(status_code)).ref());
  base::Value::Map fields;
  for (const auto& [name, values] : headers) {
    // Values stay a list even when there is just one, so a callback reads
    // headers['Content-Type'][0].
    fields.emplace(name, base::Value::List(values.begin(), values.end()));
  }
  engine::JsValue header_obj = rt.FromHost(base::Value(std::move(fields)));
  (void)obj.Set(kHeaders, header_obj.ref());
  engine::JsValue body_str = rt.MakeString(body);
  (void)obj.Set(kBody, body_str.ref());
  return obj;
}

// With %+v the result reads {statusCode:200 headers:... body:...}; with plain %v FieldName writes
// nothing and only the values remain.
void TmFormat(std::string& out, const CommandResponse& r, const base::FormatSpec& style) {
  auto name = [&](std::string_view n) { FieldName(out, n, style); };
  out += '{';
  name("statusCode");
  base::AppendInt(out, r.status_code);
  out += ' ';
  name("headers");
  base::FormatValue(out, ingest::HeadersForLog(r.headers), style);
  out += ' ';
  name("body");
  out += ingest::BodyForLog(r.body);
  out += '}';
}

}  // namespace trel::internal::service
