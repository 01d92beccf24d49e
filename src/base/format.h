// printf-style formatting with the verbs of the system's message texts.
//
//   Sprintf("执行指令: 设备表=%s,设备=%s. %+v", table, id, err)
//   Errorf("解析驱动配置失败, %+v", err)   // keeps err as the cause
//
// Verbs: %s and %v print a value in its default form, %+v prints records with
// their field names and errors with their call stack, %d a decimal integer,
// %f a float with six decimals, %q a double-quoted, escaped text, %w an
// error's message (and Errorf keeps that error as the cause), %% a percent.
//
// Default forms follow the conventions users of the platform know from its
// other services: lists print as [a b], maps as map[k:v] with sorted keys,
// records as {a b} or {Name:a Other:b}, absent values as <nil>, durations as
// 1m30s, floats in the shortest form that reads back the same (%g style:
// exponent form below 1e-4 and from 1e6 up, as in 1e+06).
//
// A type gets a default form by a free function found by argument-dependent
// lookup:  void TmFormat(std::string& out, const T& v, const FormatSpec& style);
//
// Lines that carry values from outside (log lines) use SprintfLimited, which
// cuts every text and every argument at a limit and notes the full length.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace trel::base {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;
  // Texts longer than this (strings, errors, byte strings, also inside
  // lists, maps and records) are cut, see AppendLimited; 0: never.
  std::size_t limit = 0;
};

// Appends `s`, or when it is longer than `limit` (and `limit` is not 0) its
// first `limit` bytes cut back to a character boundary, followed by
// "...(共 N 字节)" with its full length. A text cut that way once is not cut
// again: the note's room is allowed for.
void AppendLimited(std::string& out, std::string_view s, std::size_t limit);
// %q of `s` cut like AppendLimited: the quoted start, then the note.
void AppendQuotedLimited(std::string& out, std::string_view s, std::size_t limit);
// Cuts what `out` holds from `from` on as AppendLimited would have.
void CutFrom(std::string& out, std::size_t from, std::size_t limit);

// Appends text forms of primitive values.
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Default (%v) form of a float: shortest text that reads back the same.
void AppendFloat(std::string& out, double v, int bits = 64);
// %f: six decimals.
void AppendFixed(std::string& out, double v);
// %q: double quotes with escapes.
void AppendQuoted(std::string& out, std::string_view s);
// Duration as 1h2m3.5s.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
std::string DurationString(std::chrono::nanoseconds d);

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& style);

namespace internal {

template <class T>
concept HasTmFormat = requires(std::string& out, const T& v, const FormatSpec& style) {
  TmFormat(out, v, style);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace internal

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& style) {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::HasTmFormat<U>) {
    TmFormat(out, v, style);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    if (style.verb == 'f') {
      AppendFixed(out, static_cast<double>(v));
    } else {
      AppendFloat(out, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if (style.verb == 'q') {
      AppendQuotedLimited(out, std::string_view(v), style.limit);
    } else {
      AppendLimited(out, std::string_view(v), style.limit);
    }
  } else if constexpr (std::is_same_v<U, Error>) {
    AppendLimited(out, style.plus && style.verb == 'v' ? v.Verbose() : v.message(), style.limit);
  } else if constexpr (std::is_same_v<U, Status>) {
    if (v.ok()) {
      out += "<nil>";
    } else {
      FormatValue(out, v.error(), style);
    }
  } else if constexpr (internal::IsOptional<U>::value || internal::IsSharedPtr<U>::value) {
    if (!v) {
      out += "<nil>";
    } else {
      FormatValue(out, *v, style);
    }
  } else if constexpr (internal::IsDuration<U>::value) {
    AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (internal::IsMap<U>::value) {
    // Keys print in sorted order, whatever the container.
    std::vector<std::pair<std::string, const typename U::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) {
      std::string key;
      FormatValue(key, k, style);
      items.emplace_back(std::move(key), &val);
    }
    if constexpr (!std::is_same_v<U, std::map<typename U::key_type, typename U::mapped_type>>) {
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      FormatValue(out, *val, style);
    }
    out += ']';
  } else if constexpr (internal::IsVector<U>::value || internal::IsSet<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, item, style);
    }
    out += ']';
  } else if constexpr (Record<U>) {
    out += '{';
    bool first = true;
    ForEachField<U>([&](const auto& desc) {
      if (!first) out += ' ';
      first = false;
      if (style.plus) {
        out += desc.name;
        out += ':';
      }
      FormatValue(out, v.*(desc.ptr), style);
    });
    out += '}';
  } else {
    static_assert(sizeof(U) == 0, "no default text form for this type: declare TmFormat");
  }
}

namespace internal {

struct FmtArg {
  const void* value;
  void (*format)(std::string& out, const void* value, const FormatSpec& style);
  const Error* error;  // non-null when the argument is an Error
};

template <class T>
FmtArg MakeArg(const T& v) {
  const Error* err = nullptr;
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) err = &v;
  return FmtArg{&v,
                [](std::string& out, const void* p, const FormatSpec& style) {
                  FormatValue(out, *static_cast<const T*>(p), style);
                },
                err};
}

// `text_limit` goes into each argument's FormatSpec; `value_limit` cuts
// each argument's whole text (0: neither).
std::string Format(std::string_view fmt, std::span<const FmtArg> args, std::size_t text_limit = 0,
                   std::size_t value_limit = 0);
Error MakeError(std::string_view fmt, std::span<const FmtArg> args);

}  // namespace internal

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const internal::FmtArg list[] = {internal::MakeArg(args)..., internal::FmtArg{nullptr, nullptr, nullptr}};
  return internal::Format(fmt, std::span<const internal::FmtArg>(list, sizeof...(Args)));
}

// Sprintf for lines that take values from outside, so that none makes the
// line grow with it: every text in an argument (FormatSpec::limit) is cut
// at `text_limit` bytes and every argument as a whole at `value_limit`, each
// followed by "...(共 N 字节)" with its full length.
template <class... Args>
std::string SprintfLimited(std::size_t text_limit, std::size_t value_limit, std::string_view fmt,
                           const Args&... args) {
  const internal::FmtArg list[] = {internal::MakeArg(args)..., internal::FmtArg{nullptr, nullptr, nullptr}};
  return internal::Format(fmt, std::span<const internal::FmtArg>(list, sizeof...(Args)), text_limit, value_limit);
}

// An error whose message is Sprintf(fmt, args...). The first Error among the
// arguments becomes the cause, so its detail and stack stay reachable.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const internal::FmtArg list[] = {internal::MakeArg(args)..., internal::FmtArg{nullptr, nullptr, nullptr}};
  return internal::MakeError(fmt, std::span<const internal::FmtArg>(list, sizeof...(Args)));
}

// The default text form of one value ("%v"), or with field names ("%+v").
template <class T>
std::string ToString(const T& v, bool plus = false) {
  std::string out;
  FormatValue(out, v, FormatSpec{'v', plus});
  return out;
}

}  // namespace trel::base
