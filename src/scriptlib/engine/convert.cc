// Conversion between script values and host values, and between UTF-8 and
// the engine's UTF-16 strings.
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "scriptlib/engine/runtime.h"

namespace trel::scriptlib::engine {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Nesting deeper than this converts to null: it protects the host's stack
// from scripts that build absurdly deep structures.
constexpr int kMaxDepth = 256;

// One conversion makes at most this many host values; the rest becomes
// null (arrays and objects are cut short). Guards against scripts that
// return arrays with a huge length, which would exhaust the host's memory.
constexpr size_t kMaxValues = size_t{1} << 20;

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-8 into UTF-16; each invalid sequence (or, by `invalid`, each
// byte of one) becomes U+FFFD.
void DecodeUtf8(std::string_view in, std::u16string& out, InvalidUtf8 invalid) {
  out.clear();
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = 0;
    uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F, len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F, len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07, len = 4, min = 0x10000;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = p[i + j];
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (j < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += kReplacement;
      // Past the lead byte and the continuation bytes that were valid, or
      // only the lead byte, the rest standing for themselves.
      i += invalid == InvalidUtf8::kPerSequence ? j : 1;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
}

bool IsPlainAscii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0 || u >= 0x80) return false;
  }
  return true;
}

std::string DateToIso(double ms) {
  if (!std::isfinite(ms)) return {};
  double secs = std::floor(ms / 1000);
  auto millis = static_cast<int>(ms - secs * 1000);
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

}  // namespace

base::Value NumberToHost(double d) {
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
      !(d == 0 && std::signbit(d))) {
    return static_cast<int64_t>(d);
  }
  return d;
}

int64_t NumberToInteger(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

JSStringRef MakeJSString(std::string_view utf8, InvalidUtf8 invalid) {
  const bool ascii = IsPlainAscii(utf8);
  if (ascii && utf8.size() < 128) {
    // The engine keeps short ASCII as an 8-bit string; the C function wants
    // a terminated text.
    char text[128];
    std::memcpy(text, utf8.data(), utf8.size());
    text[utf8.size()] = '\0';
    return JSStringCreateWithUTF8CString(text);
  }
  thread_local std::u16string buf;
  if (ascii) {
    // Longer texts (request objects, bodies): the engine's UTF-8 reader
    // decodes them a byte at a time; widening ASCII here is several times
    // faster, at the price of a 16-bit string.
    buf.resize(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) buf[i] = static_cast<unsigned char>(utf8[i]);
  } else {
    DecodeUtf8(utf8, buf, invalid);
  }
  JSStringRef s = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(buf.data()), buf.size());
  if (buf.capacity() > (1 << 20)) std::u16string().swap(buf);
  return s;
}

namespace {

// UTF-16 code units that the UTF-8 text stands for.
size_t Utf16Units(std::string_view utf8) {
  size_t units = 0;
  for (char c : utf8) {
    auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;  // a supplementary character is a surrogate pair
  }
  return units;
}

}  // namespace

std::string FromJSString(JSStringRef s) {
  size_t n = JSStringGetLength(s);
  std::string out;
  if (n == 0) return out;
  // The engine's own conversion is the fast one, but it stops at a lone
  // surrogate; a short result shows that, and FromJSChars replaces such
  // surrogates instead.
  out.resize(3 * n + 1);
  size_t written = JSStringGetUTF8CString(s, out.data(), out.size());
  out.resize(written > 0 ? written - 1 : 0);
  if (Utf16Units(out) == n) return out;
  return FromJSChars(JSStringGetCharactersPtr(s), n);
}

std::string FromJSChars(const JSChar* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- script -> host

namespace {

struct ToHostState {
  JSContextRef ctx;
  JSObjectRef object_proto;
  JSObjectRef object_keys;
  JSValueRef null_value;
  HostOptions options;
  std::vector<JSObjectRef> ancestors;
  size_t budget = kMaxValues;
};

std::string StringOf(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
  if (s == nullptr) return {};
  std::string out = exc == nullptr ? FromJSString(s) : std::string();
  JSStringRelease(s);
  return out;
}

// Own enumerable string keys of `obj`. For plain objects and arrays (whose
// prototype is Object.prototype, Array.prototype or null) the engine's
// enumeration, which walks the prototype chain, gives exactly those, as
// their prototypes hold nothing enumerable; other objects ask Object.keys.
template <class Fn>
void ForEachKey(JSContextRef ctx, JSObjectRef obj, bool plain, JSObjectRef object_keys, Fn&& fn) {
  if (plain) {
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, obj);
    size_t n = JSPropertyNameArrayGetCount(names);
    for (size_t i = 0; i < n; ++i) fn(JSPropertyNameArrayGetNameAtIndex(names, i));
    JSPropertyNameArrayRelease(names);
    return;
  }
  JSValueRef exc = nullptr;
  JSValueRef arg = obj;
  JSValueRef keys = JSObjectCallAsFunction(ctx, object_keys, nullptr, 1, &arg, &exc);
  if (exc != nullptr || keys == nullptr || !JSValueIsObject(ctx, keys)) return;
  auto arr = const_cast<JSObjectRef>(keys);
  static const Name kLength("length");
  auto n = static_cast<unsigned>(JSValueToNumber(ctx, JSObjectGetProperty(ctx, arr, kLength.ref(), nullptr), nullptr));
  for (unsigned i = 0; i < n; ++i) {
    JSValueRef k = JSObjectGetPropertyAtIndex(ctx, arr, i, nullptr);
    JSStringRef ks = JSValueToStringCopy(ctx, k, nullptr);
    if (ks == nullptr) continue;
    fn(ks);
    JSStringRelease(ks);
  }
}

base::Value ToHostImpl(ToHostState& st, JSValueRef v, int depth);

// Arrays longer than this are checked for holes first.
constexpr size_t kSparseCheck = 1 << 16;

// A long array with few elements (a = []; a.length = 1e9) converts by its
// elements instead of by every index; holes become null. Returns false for
// dense arrays, which the caller converts index by index.
bool SparseArrayToHost(ToHostState& st, JSObjectRef obj, size_t n, int depth, base::Value::List& list) {
  JSContextRef ctx = st.ctx;
  JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, obj);
  size_t count = JSPropertyNameArrayGetCount(names);
  if (count >= n / 2) {
    JSPropertyNameArrayRelease(names);
    return false;
  }
  size_t size = std::min(n, st.budget);
  list.assign(size, base::Value());
  for (size_t i = 0; i < count; ++i) {
    JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
    std::string key = FromJSString(name);
    if (key.empty() || key.size() > 10 || key.find_first_not_of("0123456789") != std::string::npos) continue;
    size_t index = std::stoul(key);
    if (index >= size) continue;
    JSValueRef exc = nullptr;
    JSValueRef item = JSObjectGetProperty(ctx, obj, name, &exc);
    if (item != nullptr && exc == nullptr) list[index] = ToHostImpl(st, item, depth + 1);
  }
  JSPropertyNameArrayRelease(names);
  st.budget -= std::min(st.budget, size);  // the holes count too
  return true;
}

// Typed arrays, ArrayBuffers, functions and Dates; nullopt for any other
// object, which converts by its properties.
std::optional<base::Value> SpecialObjectToHost(ToHostState& st, JSObjectRef obj, int depth) {
  JSContextRef ctx = st.ctx;
  JSTypedArrayType ta = JSValueGetTypedArrayType(ctx, obj, nullptr);
  if (ta != kJSTypedArrayTypeNone) {
    if (st.options.bytes) {
      if (ta == kJSTypedArrayTypeUint8Array || ta == kJSTypedArrayTypeUint8ClampedArray) {
        // The pointer is the start of the whole ArrayBuffer, not of the view.
        auto* p = static_cast<const char*>(JSObjectGetTypedArrayBytesPtr(ctx, obj, nullptr));
        size_t off = JSObjectGetTypedArrayByteOffset(ctx, obj, nullptr);
        size_t n = JSObjectGetTypedArrayByteLength(ctx, obj, nullptr);
        return base::Bytes{p == nullptr ? std::string() : std::string(p + off, n)};
      }
      if (ta == kJSTypedArrayTypeArrayBuffer) {
        auto* p = static_cast<const char*>(JSObjectGetArrayBufferBytesPtr(ctx, obj, nullptr));
        size_t n = JSObjectGetArrayBufferByteLength(ctx, obj, nullptr);
        return base::Bytes{p == nullptr ? std::string() : std::string(p, n)};
      }
    }
    if (ta == kJSTypedArrayTypeArrayBuffer) return base::Value::Map{};
    size_t n = JSObjectGetTypedArrayLength(ctx, obj, nullptr);
    base::Value::List list;
    list.reserve(std::min<size_t>(n, 1 << 12));
    for (size_t i = 0; i < n && st.budget > 0; ++i) {
      JSValueRef item = JSObjectGetPropertyAtIndex(ctx, obj, static_cast<unsigned>(i), nullptr);
      list.push_back(item == nullptr ? base::Value() : ToHostImpl(st, item, depth + 1));
    }
    return list;
  }
  if (JSObjectIsFunction(ctx, obj)) return base::Value();
  if (JSValueIsDate(ctx, obj)) {
    std::string iso = DateToIso(JSValueToNumber(ctx, obj, nullptr));
    if (iso.empty()) return base::Value();
    return iso;
  }
  return std::nullopt;
}

base::Value ToHostImpl(ToHostState& st, JSValueRef v, int depth) {
  JSContextRef ctx = st.ctx;
  if (st.budget == 0) return nullptr;
  --st.budget;
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
    case kJSTypeSymbol:
      return nullptr;
    case kJSTypeBoolean:
      return JSValueToBoolean(ctx, v);
    case kJSTypeNumber:
      return NumberToHost(JSValueToNumber(ctx, v, nullptr));
    case kJSTypeString:
      return StringOf(ctx, v);
    case kJSTypeBigInt: {
      // Within int64 the exact integer, else the nearest double.
      double d = JSValueToNumber(ctx, v, nullptr);
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return JSValueToInt64(ctx, v, nullptr);
      return d;
    }
    case kJSTypeObject:
      break;
  }
  if (depth >= kMaxDepth) return nullptr;
  // An object value is its object reference.
  auto obj = const_cast<JSObjectRef>(v);
  // Plain objects and arrays are by far the most common: test for them
  // first, with as few calls into the engine as possible.
  bool is_array = JSValueIsArray(ctx, v);
  bool plain = true;
  if (!is_array) {
    JSValueRef proto = JSObjectGetPrototype(ctx, obj);
    plain = proto == st.object_proto || proto == st.null_value;
    if (!plain) {
      if (auto special = SpecialObjectToHost(st, obj, depth)) return std::move(*special);
    }
  }
  // A reference back to an enclosing object cannot be represented.
  for (JSObjectRef a : st.ancestors) {
    if (a == obj) return nullptr;
  }
  st.ancestors.push_back(obj);
  base::Value out;
  if (is_array) {
    static const Name kLength("length");
    double len = JSValueToNumber(ctx, JSObjectGetProperty(ctx, obj, kLength.ref(), nullptr), nullptr);
    auto n = static_cast<size_t>(std::isfinite(len) && len > 0 ? len : 0);
    base::Value::List list;
    if (n > kSparseCheck && SparseArrayToHost(st, obj, n, depth, list)) {
      out = std::move(list);
    } else {
      list.reserve(std::min<size_t>(n, 1 << 12));
      for (size_t i = 0; i < n && st.budget > 0; ++i) {
        JSValueRef exc = nullptr;
        JSValueRef item = JSObjectGetPropertyAtIndex(ctx, obj, static_cast<unsigned>(i), &exc);
        list.push_back(item == nullptr || exc != nullptr ? base::Value() : ToHostImpl(st, item, depth + 1));
      }
      out = std::move(list);
    }
  } else {
    base::Value::Map map;
    ForEachKey(ctx, obj, plain, st.object_keys, [&](JSStringRef name) {
      if (st.budget == 0) return;
      JSValueRef exc = nullptr;
      JSValueRef item = JSObjectGetProperty(ctx, obj, name, &exc);
      base::Value host = item == nullptr || exc != nullptr ? base::Value() : ToHostImpl(st, item, depth + 1);
      map.insert_or_assign(FromJSString(name), std::move(host));
    });
    out = std::move(map);
  }
  st.ancestors.pop_back();
  return out;
}

}  // namespace

base::Value JsValue::ToHost(HostOptions options) const {
  if (v_ == nullptr) return nullptr;
  Runtime::Lock lock(*rt_);
  ToHostState st{rt_->ctx_, rt_->object_proto_, rt_->object_keys_, JSValueMakeNull(rt_->ctx_), options, {}};
  return ToHostImpl(st, v_, 0);
}

std::vector<std::string> JsValue::Keys() const {
  std::vector<std::string> out;
  if (!IsObject()) return out;
  Runtime::Lock lock(*rt_);
  auto obj = const_cast<JSObjectRef>(v_);
  JSValueRef proto = JSObjectGetPrototype(rt_->ctx_, obj);
  bool plain = proto == rt_->object_proto_ || proto == rt_->array_proto_ || JSValueIsNull(rt_->ctx_, proto);
  ForEachKey(rt_->ctx_, obj, plain, rt_->object_keys_,
             [&](JSStringRef name) { out.push_back(FromJSString(name)); });
  return out;
}

// ---------------------------------------------------------------- host -> script

JSValueRef Runtime::FromHostRaw(const base::Value& v) {
  using K = base::Value::Kind;
  Lock lock(*this);
  switch (v.kind()) {
    case K::kNull:
      return JSValueMakeNull(ctx_);
    case K::kBool:
      return JSValueMakeBoolean(ctx_, *v.boolean());
    case K::kInt:
      return JSValueMakeNumber(ctx_, static_cast<double>(*v.int64()));
    case K::kUint:
      return JSValueMakeNumber(ctx_, static_cast<double>(*v.uint64()));
    case K::kDouble:
      return JSValueMakeNumber(ctx_, *v.float64());
    case K::kFloat:
      return JSValueMakeNumber(ctx_, static_cast<double>(*v.float32()));
    case K::kString: {
      JSStringRef s = MakeJSString(*v.string());
      JSValueRef r = JSValueMakeString(ctx_, s);
      JSStringRelease(s);
      return r;
    }
    case K::kBytes: {
      if (bytes_maker_) {
        auto r = bytes_maker_(v.bytes()->data);
        if (r.ok()) return r->ref();  // kept alive by the caller's stack from here on
      }
      return MakeUint8Array(v.bytes()->data).ref();
    }
    case K::kList: {
      // Items go into the array one by one, so every value made so far is
      // reachable from the array (itself on the stack).
      JSObjectRef arr = JSObjectMakeArray(ctx_, 0, nullptr, nullptr);
      unsigned i = 0;
      for (const base::Value& item : *v.list()) {
        JSValueRef x = FromHostRaw(item);
        JSObjectSetPropertyAtIndex(ctx_, arr, i++, x, nullptr);
      }
      return arr;
    }
    case K::kMap: {
      JSObjectRef obj = JSObjectMake(ctx_, nullptr, nullptr);
      for (const auto& [key, item] : *v.map()) {
        JSValueRef x = FromHostRaw(item);
        JSStringRef name = MakeJSString(key);
        JSObjectSetProperty(ctx_, obj, name, x, kJSPropertyAttributeNone, nullptr);
        JSStringRelease(name);
      }
      return obj;
    }
  }
  return JSValueMakeUndefined(ctx_);
}

}  // namespace trel::scriptlib::engine
