// How a log record is laid out: levels, the two layouts and the encoding of
// attribute values. Used by Logger's templates; not for other modules.
//
// JSON layout, one object per line, keys in this order:
//   {"time":"2024-05-01T08:30:00.123456789+08:00","level":"INFO","msg":"...","table":"t1","focus":1}
// Text layout, key=value pairs separated by single blanks:
//   time=2024-05-01T08:30:00.123+08:00 level=INFO msg="a b" table=t1 focus=1
// In text, a key or value is quoted (with escapes) when it is empty or holds
// blanks, quotes, '=' or control characters.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/record.h"
#include "base/value.h"

namespace trel::logger::internal {

// Record levels, ordered; a record is written when its level is at or above
// the threshold.
enum class Level : int32_t { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level level);

enum class Layout : uint8_t { kText, kJson };

// "time" value: RFC 3339 local time, nanoseconds without trailing zeros
// (JSON) or exactly milliseconds (text).
void AppendTime(std::string& out, Layout layout, std::chrono::system_clock::time_point t);

// The separator and key of one attribute: ,"key": (JSON) or ' key=' (text).
void AppendKey(std::string& out, Layout layout, std::string_view key);

// Values.
void AppendJsonString(std::string& out, std::string_view s);
void AppendTextString(std::string& out, std::string_view s);
inline void AppendString(std::string& out, Layout layout, std::string_view s) {
  layout == Layout::kJson ? AppendJsonString(out, s) : AppendTextString(out, s);
}
// Shortest form that reads back the same; NaN and infinities as strings.
void AppendJsonFloat(std::string& out, double v, int bits);
void AppendJsonBytes(std::string& out, std::string_view bytes);  // Base64
void AppendJsonValue(std::string& out, const base::Value& v);
void AppendHostValue(std::string& out, Layout layout, const base::Value& v);

// The JSON form of a value: records by their JSON keys in declared order,
// maps with sorted keys, lists as arrays, errors as their message; anything
// else as the JSON string of its "%+v" text.
template <class T>
void AppendJson(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  namespace bi = base::internal;
  if constexpr (std::is_same_v<U, base::Value>) {
    AppendJsonValue(out, v);
  } else if constexpr (std::is_same_v<U, base::Bytes>) {
    AppendJsonBytes(out, v.data);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    AppendJsonString(out, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    base::AppendInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    base::AppendUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendJsonFloat(out, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendJsonString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, base::Error>) {
    AppendJsonString(out, v.message());
  } else if constexpr (std::is_same_v<U, base::Status>) {
    if (v.ok()) {
      out += "null";
    } else {
      AppendJsonString(out, v.error().message());
    }
  } else if constexpr (bi::IsOptional<U>::value || bi::IsSharedPtr<U>::value) {
    if (!v) {
      out += "null";
    } else {
      AppendJson(out, *v);
    }
  } else if constexpr (bi::IsDuration<U>::value) {
    base::AppendInt(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (bi::IsMap<U>::value) {
    std::vector<std::pair<std::string, const typename U::mapped_type*>> items;
    for (const auto& [k, val] : v) items.emplace_back(base::ToString(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, items[i].first);
      out += ':';
      AppendJson(out, *items[i].second);
    }
    out += '}';
  } else if constexpr (bi::IsVector<U>::value || bi::IsSet<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      AppendJson(out, item);
    }
    out += ']';
  } else if constexpr (base::Record<U>) {
    out += '{';
    bool first = true;
    base::ForEachField<U>([&](const auto& desc) {
      if (desc.json.empty()) return;
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, desc.json);
      out += ':';
      AppendJson(out, v.*(desc.ptr));
    });
    out += '}';
  } else {
    AppendJsonString(out, base::ToString(v, true));
  }
}

// One attribute value in the given layout. Text: strings as they are,
// numbers and booleans in their default form, errors as their message,
// anything else in its "%+v" form; quoted when needed.
template <class T>
void AppendValue(std::string& out, Layout layout, const T& v) {
  using U = std::remove_cvref_t<T>;
  if (layout == Layout::kJson) {
    AppendJson(out, v);
  } else if constexpr (std::is_same_v<U, base::Value>) {
    AppendHostValue(out, layout, v);
  } else if constexpr (std::is_same_v<U, bool> || (std::is_integral_v<U> && !std::is_same_v<U, char>) ||
                       std::is_floating_point_v<U>) {
    base::FormatValue(out, v, base::FormatSpec{});
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendTextString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, base::Error>) {
    AppendTextString(out, v.message());
  } else {
    AppendTextString(out, base::ToString(v, true));
  }
}

// Alternating keys and values; an argument where a key should be that is
// not text, or a key without a value, is written under "!BADKEY".
inline void AppendPairs(std::string&, Layout) {}

template <class K>
void AppendPairs(std::string& out, Layout layout, const K& k) {
  AppendKey(out, layout, "!BADKEY");
  AppendValue(out, layout, k);
}

template <class K, class V, class... Rest>
void AppendPairs(std::string& out, Layout layout, const K& k, const V& v, const Rest&... rest) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    AppendKey(out, layout, std::string_view(k));
    AppendValue(out, layout, v);
    AppendPairs(out, layout, rest...);
  } else {
    AppendKey(out, layout, "!BADKEY");
    AppendValue(out, layout, k);
    AppendPairs(out, layout, v, rest...);
  }
}

}  // namespace trel::logger::internal
