// Loose decoding of configuration values into records.
//
// The configuration store (store.h) holds host values as their
// sources gave them: text from flags and the environment, typed scalars,
// lists and maps from the YAML file. DecodeLoose fills a record from such a
// value the way operators expect of a configuration file:
//
//   - a map fills a record (base/record.h) field by field; a key matches a
//     field when it equals the field's "%+v" name ignoring letter case
//     ("serviceId" fills ServiceID); keys that match no field are ignored and
//     fields that no key reaches keep the value they had;
//   - text holding a number fills a number field, a number fills a text
//     field; a boolean takes "true", "false", "1", "0" (also t, T, TRUE,
//     True, f, F, FALSE, False) or a number (0 is false);
//   - a duration (std::chrono::nanoseconds) is text with units ("1m30s",
//     "250ms", units ns us µs ms s m h) or a bare number of nanoseconds;
//     text without a unit ("600") is refused;
//   - a list comes from a list, from text split at commas, or from a single
//     scalar; a map field merges the keys it is given;
//   - std::optional stays absent unless a value is present; a null value
//     never changes a field.
//
//   mq::Config mq;
//   base::Status s = DecodeLoose(value, mq);
//   // s carries every problem with its field path in one line, the value
//   // only by its start and length (it may be a secret):
//   //   error decoding 'Timeout': time: missing unit in duration "6..." (length 3)
//
// A type of its own takes part by declaring, in its namespace,
//   base::Status TmDecodeConfig(const base::Value& v, T& out);
//
// Everything here is a pure function of its arguments; safe from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"

namespace trel::config {

// Reads a duration written as Go writes them: an optional sign, then one or
// more decimal numbers each with a unit ("1h2m3.5s", "-250ms"); "0" alone is
// zero. Errors show the text by its start only: `time: missing unit in duration "6..." (length 3)`.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Reads the boolean spellings listed above; nullopt for anything else.
std::optional<bool> ParseBoolText(std::string_view text);

template <class T>
base::Status DecodeLoose(const base::Value& value, T& out);

namespace config_internal {

// Problems met while decoding one value, each with its field path.
class DecodeErrors {
 public:
  void Add(std::string_view path, std::string_view problem);
  size_t size() const { return items_.size(); }
  base::Status ToStatus() const;

 private:
  std::vector<std::string> items_;
};

// How error texts show a configuration value: never whole (it may be a
// secret), but enough of its start to find it: "\"60...\" (length 5)".
std::string Excerpt(std::string_view value);

base::Result<std::string> LooseText(const base::Value& v);
base::Result<bool> LooseBool(const base::Value& v);
base::Result<int64_t> LooseInt(const base::Value& v, int64_t min, int64_t max);
base::Result<uint64_t> LooseUint(const base::Value& v, uint64_t max);
base::Result<double> LooseFloat(const base::Value& v);
base::Result<std::chrono::nanoseconds> LooseDuration(const base::Value& v);
base::Result<base::Value::List> LooseList(const base::Value& v);
// The problem text for a value of the wrong shape.
std::string Unconvertible(std::string_view want, const base::Value& v);

// The member of `m` for the field `name`: the exact key first, else the
// first key equal to it ignoring letter case; nullptr when there is none.
const base::Value* FindField(const base::Value::Map& m, std::string_view name);
std::string JoinPath(std::string_view path, std::string_view name);

template <class T>
concept HasDecodeHook = requires(const base::Value& v, T& out) {
  { TmDecodeConfig(v, out) } -> std::same_as<base::Status>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsTextMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class R, class T>
void Assign(base::Result<R> r, T& out, const std::string& path, DecodeErrors& errs) {
  if (r.ok()) {
    out = static_cast<T>(*r);
  } else {
    errs.Add(path, r.error().message());
  }
}

template <class T>
void DecodeInto(const base::Value& v, T& out, const std::string& path, DecodeErrors& errs) {
  if (v.is_null()) return;
  if constexpr (HasDecodeHook<T>) {
    base::Status s = TmDecodeConfig(v, out);
    if (!s.ok()) errs.Add(path, s.error().message());
  } else if constexpr (std::is_same_v<T, std::string>) {
    Assign(LooseText(v), out, path, errs);
  } else if constexpr (std::is_same_v<T, bool>) {
    Assign(LooseBool(v), out, path, errs);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Assign(LooseInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()), out, path, errs);
  } else if constexpr (std::is_integral_v<T>) {
    Assign(LooseUint(v, std::numeric_limits<T>::max()), out, path, errs);
  } else if constexpr (std::is_floating_point_v<T>) {
    Assign(LooseFloat(v), out, path, errs);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    Assign(LooseDuration(v), out, path, errs);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type item = out ? *out : typename T::value_type{};
    size_t before = errs.size();
    DecodeInto(v, item, path, errs);
    if (errs.size() == before) out = std::move(item);
  } else if constexpr (IsVector<T>::value) {
    auto list = LooseList(v);
    if (!list.ok()) {
      errs.Add(path, list.error().message());
      return;
    }
    T items(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      DecodeInto((*list)[i], items[i], path + "[" + std::to_string(i) + "]", errs);
    }
    out = std::move(items);
  } else if constexpr (IsTextMap<T>::value) {
    const base::Value::Map* m = v.map();
    if (m == nullptr) {
      errs.Add(path, Unconvertible("a map", v));
      return;
    }
    for (const auto& [key, item] : *m) {
      typename T::mapped_type decoded{};
      if (auto it = out.find(key); it != out.end()) decoded = it->second;
      DecodeInto(item, decoded, JoinPath(path, key), errs);
      out[key] = std::move(decoded);
    }
  } else if constexpr (base::Record<T>) {
    const base::Value::Map* m = v.map();
    if (m == nullptr) {
      errs.Add(path, Unconvertible("a map", v));
      return;
    }
    base::ForEachField<T>([&](const auto& desc) {
      if (const base::Value* field = FindField(*m, desc.name)) {
        DecodeInto(*field, out.*(desc.ptr), JoinPath(path, desc.name), errs);
      }
    });
  } else {
    static_assert(sizeof(T) == 0, "no loose decoding for this type: declare TmDecodeConfig");
  }
}

}  // namespace config_internal

// Fills `out` from `value`; on failure `out` may be partly filled and the
// error names every field that could not be decoded.
template <class T>
base::Status DecodeLoose(const base::Value& value, T& out) {
  config_internal::DecodeErrors errs;
  config_internal::DecodeInto(value, out, std::string(), errs);
  return errs.ToStatus();
}

// Same, with `path` naming the value in error messages ("etcd" gives
// "etcd.Endpoints[0]").
template <class T>
base::Status DecodeLoose(const base::Value& value, T& out, std::string_view path) {
  config_internal::DecodeErrors errs;
  config_internal::DecodeInto(value, out, std::string(path), errs);
  return errs.ToStatus();
}

}  // namespace trel::config
