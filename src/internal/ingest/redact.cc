#include "internal/ingest/redact.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "json/json.h"

namespace trel::internal::ingest {

namespace engine = scriptlib::engine;

namespace {

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary of UTF-8.
std::string_view CutAt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A script string for a log line, converting no more of it than is shown.
base::Value StringForLog(const engine::JsValue& v) {
  JSContextRef ctx = v.runtime()->ctx();
  JSStringRef s = JSValueToStringCopy(ctx, v.ref(), nullptr);
  if (s == nullptr) return base::Value(std::string());
  const std::size_t n = JSStringGetLength(s);
  std::string text;
  if (n * 3 <= kLogBodyLimit) {
    text = engine::FromJSString(s);
  } else {
    text.resize(kLogBodyLimit + 1);
    std::size_t written = JSStringGetUTF8CString(s, text.data(), text.size());
    if (written > 0) {
      text.resize(written - 1);
    } else {
      // A lone surrogate stops the engine's conversion; the characters
      // themselves are at hand in a 16-bit string, where those occur.
      text = engine::FromJSChars(JSStringGetCharactersPtr(s), std::min<std::size_t>(n, kLogBodyLimit));
      text.resize(CutAt(text, kLogBodyLimit).size());
    }
    text += base::Sprintf("...(共 %d 个字符)", n);
  }
  JSStringRelease(s);
  return base::Value(std::move(text));
}

base::Value RedactedLike(const base::Value& v) {
  if (const base::Value::List* list = v.list()) return base::Value::List(list->size(), base::Value(kRedacted));
  return base::Value(kRedacted);
}

// A script object's members in host form, `special` deciding for some.
template <class Special>
base::Value ObjectForLog(const engine::JsValue& obj, Special special) {
  if (!obj.IsObject() || obj.IsArray()) return obj.ToHost();
  engine::Runtime::Lock lock(*obj.runtime());
  base::Value::Map out;
  for (const std::string& key : obj.Keys()) {
    engine::JsValue item = obj.Get(key);
    out.insert_or_assign(key, special(key, item));
  }
  return base::Value(std::move(out));
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
  return base::EqualFold(name, "Authorization") || base::EqualFold(name, "Proxy-Authorization") ||
         base::EqualFold(name, "Cookie") || base::EqualFold(name, "Set-Cookie");
}

std::string UrlForLog(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kRedacted;
  out += url.substr(start + at);
  return out;
}

sdk::driver::Headers HeadersForLog(const sdk::driver::Headers& headers) {
  sdk::driver::Headers out = headers;
  for (auto& [name, values] : out) {
    if (IsSecretHeader(name)) std::fill(values.begin(), values.end(), std::string(kRedacted));
  }
  return out;
}

base::Value HeadersForLog(const base::Value& headers) {
  const base::Value::Map* map = headers.map();
  if (map == nullptr) return headers;
  base::Value::Map out;
  for (const auto& [name, values] : *map) out.emplace(name, IsSecretHeader(name) ? RedactedLike(values) : values);
  return base::Value(std::move(out));
}

std::string BodyForLog(std::string_view body) {
  if (body.size() <= kLogBodyLimit) return std::string(body);
  std::string out(CutAt(body, kLogBodyLimit));
  out += base::Sprintf("...(共 %d 字节)", body.size());
  return out;
}

base::Value RequestForLog(const engine::JsValue& request) {
  return ObjectForLog(request, [](const std::string& key, const engine::JsValue& item) -> base::Value {
    if (key == "headers") return HeadersForLog(item.ToHost());
    if (key == "cookies") {
      base::Value host = item.ToHost();
      if (base::Value::Map* cookies = host.map()) {
        for (auto& [name, value] : *cookies) value = base::Value(kRedacted);
      }
      return host;
    }
    if (key == "body" && item.IsString()) return StringForLog(item);
    return item.ToHost();
  });
}

base::Value AnswerForLog(const engine::JsValue& answer) {
  return ObjectForLog(answer, [](const std::string& key, const engine::JsValue& item) -> base::Value {
    if (key == "headers") return HeadersForLog(item.ToHost());
    if (key == "message" && item.IsString()) return StringForLog(item);
    return item.ToHost();
  });
}

ResponseLog ResponseForLog(const Response& resp) {
  return ResponseLog{resp.status_code, HeadersForLog(resp.headers), BodyForLog(resp.message.data), resp.result};
}

base::Value DescriptionForLog(base::Value description) {
  base::Value::Map* map = description.map();
  if (map == nullptr) return description;
  if (auto url = map->find("url"); url != map->end() && url->second.string() != nullptr) {
    url->second = UrlForLog(*url->second.string());
  }
  if (auto headers = map->find("headers"); headers != map->end()) headers->second = HeadersForLog(headers->second);
  if (auto body = map->find("body"); body != map->end()) {
    if (const std::string* text = body->second.string()) {
      if (text->size() > kLogBodyLimit) body->second = BodyForLog(*text);
    } else if (const base::Bytes* bytes = body->second.bytes()) {
      if (bytes->data.size() > kLogBodyLimit) body->second = BodyForLog(bytes->data);
    } else if (!body->second.is_null()) {
      // Only a long one is replaced by its text: a short one keeps its form.
      auto json = json::Marshal(body->second);
      if (json.ok() && json->size() > kLogBodyLimit) body->second = BodyForLog(*json);
    }
  }
  return description;
}

}  // namespace trel::internal::ingest
