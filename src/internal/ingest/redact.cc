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

// A map of names to values (or lists of values) with the values of secret
// names as "***"; anything else as it is.
base::Value SecretsRedacted(const base::Value& named) {
  const base::Value::Map* map = named.map();
  if (map == nullptr) return named;
  base::Value::Map out;
  for (const auto& [name, values] : *map) out.emplace(name, logger::IsSecretName(name) ? RedactedLike(values) : values);
  return base::Value(std::move(out));
}

}  // namespace

std::string TargetForLog(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  const std::size_t hash = target.find('#', q);
  std::string out(target.substr(0, q + 1));
  out += logger::RedactQuery(target.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1));
  if (hash != std::string_view::npos) out += target.substr(hash);
  return out;
}

std::string UrlForLog(std::string_view url) {
  std::string out;
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out += url.substr(0, start + colon + 1);
      out += kRedacted;
      url.remove_prefix(start + at);
    }
  }
  out += TargetForLog(url);
  return out;
}

sdk::driver::Headers HeadersForLog(const sdk::driver::Headers& headers) {
  sdk::driver::Headers out = headers;
  for (auto& [name, values] : out) {
    if (logger::IsSecretName(name)) std::fill(values.begin(), values.end(), std::string(kRedacted));
  }
  return out;
}

base::Value HeadersForLog(const base::Value& headers) { return SecretsRedacted(headers); }

std::string BodyForLog(std::string_view body) {
  std::string out;
  base::AppendLimited(out, body, kLogBodyLimit);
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
    if (key == "url" && item.IsString()) return UrlForLog(item.ToString());
    if (key == "rawQuery" && item.IsString()) return logger::RedactQuery(item.ToString());
    if (key == "query") return SecretsRedacted(item.ToHost());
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
    if (body->second.map() != nullptr) {
      // Form fields.
      body->second = SecretsRedacted(body->second);
    } else if (const std::string* text = body->second.string()) {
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
