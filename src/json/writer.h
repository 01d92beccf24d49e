// JSON encoding, straight into a std::string (no intermediate document).
//
// Every byte the system writes as JSON goes through here, so that all of it
// follows one set of rules:
//   - record members in declared order (the JSON key is the second name of
//     base::Field; a field with an empty key is left out), map members sorted
//     by key in byte order, no blanks between tokens;
//   - base::Bytes as standard Base64 text with padding;
//   - strings: '"' and '\' escaped, \n \r \t as such, other control
//     characters as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
//     U+2029 as \u2028 \u2029, every byte of invalid UTF-8 as \ufffd;
//   - numbers: integers exactly; floats in the shortest form that reads back
//     as the same double (a float as the same float), plain decimals except
//     below 1e-6 and from 1e21 up (then 1e-7, 1.5e+21); -0 as -0;
//     NaN and infinities fail with "json: unsupported value: NaN" (+Inf, -Inf).
//
//   ASSIGN_OR_RETURN(std::string text, json::Marshal(point));
//
// Supported types: bool, integer types (not plain char), float, double,
// std::string, std::string_view, const char* (nullptr as null), base::Bytes,
// base::Value, json::Raw, std::vector<T> (always an array, [] when empty:
// use std::optional<std::vector<T>> where an absent list must read null),
// std::map and std::unordered_map with text keys, std::optional<T> (null
// when empty), std::chrono::nanoseconds (the count of nanoseconds), records
// (base/record.h) and any type with an encoding hook found by
// argument-dependent lookup in the type's namespace:
//
//   void TmJsonEncode(json::Writer& w, const MyType& v) {
//     w.String(v.text());         // or w.BeginObject(); w.Key("a"); w.Write(v.a); ...
//   }
//
// A hook takes precedence over the built-in forms. A hook reports a value
// that has no JSON form with w.Fail(error); Marshal then returns that error.
//
// Writer and the functions here are not synchronised: one writer per thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"

namespace trel::json {

// A JSON text kept as it is: written verbatim (an empty text as null), and
// filled on decoding with the member's JSON text.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// Low-level appenders: each writes one JSON token at the end of `out`.
// A quoted, escaped string (rules above).
void AppendString(std::string& out, std::string_view s);
// Standard Base64 of `data` in quotes.
void AppendBase64(std::string& out, std::string_view data);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// A number; `bits` 32 writes the shortest form of the float `v` holds.
// NaN and infinities append nothing and return the "unsupported value" error.
base::Status AppendFloat(std::string& out, double v, int bits = 64);

// Standard Base64 decoding (padding required, line breaks ignored), as JSON
// byte strings are read. Fails with "illegal base64 data at input byte N".
base::Result<std::string> DecodeBase64(std::string_view text);

class Writer;

namespace internal {
template <class T>
concept HasEncodeHook = requires(Writer& w, const T& v) { TmJsonEncode(w, v); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// A std::map whose iteration order is already the byte order of its keys.
template <class T>
struct IsByteOrderedMap : std::false_type {};
template <class K, class V, class A>
struct IsByteOrderedMap<std::map<K, V, std::less<K>, A>> : std::true_type {};
template <class K, class V, class A>
struct IsByteOrderedMap<std::map<K, V, std::less<>, A>> : std::true_type {};

template <class T>
struct IsUnorderedMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsUnorderedMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace internal

// Writes JSON tokens into a string the caller owns; commas are placed by the
// writer. The caller keeps the token sequence well formed (a Key before each
// object member, Begin/End paired); a broken sequence is a programming error.
// The first failure (Fail, or a float without JSON form) is kept and later
// output is meaningless: check ok() / error() at the end.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null() { Sep(); out_ += "null"; }
  void Bool(bool b) { Sep(); out_ += b ? "true" : "false"; }
  void Int(int64_t v) { Sep(); AppendInt(out_, v); }
  void Uint(uint64_t v) { Sep(); AppendUint(out_, v); }
  void Double(double v) { Number(v, 64); }
  void Float(float v) { Number(v, 32); }
  void String(std::string_view s) { Sep(); AppendString(out_, s); }
  void Base64(std::string_view data) { Sep(); AppendBase64(out_, data); }
  // A complete JSON text, written as it is (an empty text as null).
  void RawValue(std::string_view json);

  void BeginObject() { Sep(); out_ += '{'; comma_ = false; }
  void Key(std::string_view key) {
    Sep();
    AppendString(out_, key);
    out_ += ':';
    comma_ = false;
  }
  void EndObject() { out_ += '}'; comma_ = true; }
  void BeginArray() { Sep(); out_ += '['; comma_ = false; }
  void EndArray() { out_ += ']'; comma_ = true; }

  // Any supported value (see the top of this file).
  template <class T>
  void Write(const T& v);
  void WriteHostValue(const base::Value& v);

  void Fail(base::Error error) {
    if (!error_) error_ = std::move(error);
  }
  bool ok() const { return !error_.has_value(); }
  const std::optional<base::Error>& error() const { return error_; }
  std::string& out() { return out_; }

 private:
  void Sep() {
    if (comma_) out_ += ',';
    comma_ = true;
  }
  void Number(double v, int bits);
  template <class U, size_t... I>
  void WriteFields(const U& v, std::index_sequence<I...>);

  std::string& out_;
  bool comma_ = false;
  std::optional<base::Error> error_;
};

template <class T>
void Writer::Write(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::HasEncodeHook<U>) {
    TmJsonEncode(*this, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    Bool(v);
  } else if constexpr (std::is_same_v<U, char>) {
    static_assert(sizeof(U) == 0, "char has no JSON form: use a string or an int8_t");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<U, double>) {
    Double(v);
  } else if constexpr (std::is_same_v<U, float>) {
    Float(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    Null();
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      Null();
    } else {
      String(v);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    String(std::string_view(v));
  } else if constexpr (std::is_same_v<U, base::Bytes>) {
    Base64(v.data);
  } else if constexpr (std::is_same_v<U, base::Value>) {
    WriteHostValue(v);
  } else if constexpr (std::is_same_v<U, Raw>) {
    RawValue(v.text);
  } else if constexpr (internal::IsOptional<U>::value) {
    if (v.has_value()) {
      Write(*v);
    } else {
      Null();
    }
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    Int(v.count());
  } else if constexpr (internal::IsMap<U>::value || internal::IsUnorderedMap<U>::value) {
    static_assert(std::is_convertible_v<const typename U::key_type&, std::string_view>,
                  "JSON objects need text keys");
    BeginObject();
    if constexpr (internal::IsByteOrderedMap<U>::value) {
      // std::less on text keys already iterates in byte order.
      for (const auto& [key, value] : v) {
        Key(key);
        Write(value);
      }
    } else {
      std::vector<std::pair<std::string_view, const typename U::mapped_type*>> items;
      items.reserve(v.size());
      for (const auto& [key, value] : v) items.emplace_back(std::string_view(key), &value);
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, value] : items) {
        Key(key);
        Write(*value);
      }
    }
    EndObject();
  } else if constexpr (internal::IsVector<U>::value) {
    BeginArray();
    for (const auto& item : v) Write<typename U::value_type>(item);
    EndArray();
  } else if constexpr (base::Record<U>) {
    BeginObject();
    WriteFields(v, std::make_index_sequence<std::tuple_size_v<decltype(U::Fields())>>{});
    EndObject();
  } else {
    static_assert(sizeof(U) == 0, "no JSON form for this type: declare TmJsonEncode");
  }
}

template <class U, size_t... I>
void Writer::WriteFields(const U& v, std::index_sequence<I...>) {
  // Field descriptors are compile-time values, so fields left out of the JSON
  // form (empty key) need no JSON form of their own.
  (
      [&] {
        constexpr auto desc = std::get<I>(U::Fields());
        if constexpr (!desc.json.empty()) {
          Key(desc.json);
          Write(v.*(desc.ptr));
        }
      }(),
      ...);
}

// The JSON text of `v`, or the first encoding failure.
template <class T>
base::Result<std::string> Marshal(const T& v) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.Write(v);
  if (!w.ok()) return *w.error();
  return out;
}

// Appends the JSON text of `v` to `out`; on failure `out` is restored.
template <class T>
base::Status AppendJson(std::string& out, const T& v) {
  size_t size = out.size();
  Writer w(out);
  w.Write(v);
  if (!w.ok()) {
    out.resize(size);
    return *w.error();
  }
  return base::Ok();
}

}  // namespace trel::json
