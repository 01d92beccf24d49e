// JSON decoding into typed values (nlohmann-json underneath).
//
//   ASSIGN_OR_RETURN(auto inst, json::Unmarshal<DriverInstance>(text));
//
// Rules, as the platform's other services read JSON:
//   - object members match record fields by JSON key (the second name of
//     base::Field), an exact match first, else ignoring ASCII letter case;
//     members without a field are ignored; fields without a member keep
//     their value;
//   - JSON null leaves the destination as it is, except std::optional (made
//     empty) and base::Value (made null);
//   - a value of the wrong JSON type, a fraction for an integer and a number
//     out of the destination's range fail the whole decode, naming the field
//     path and the expected type in the style of the platform's services:
//       json: cannot unmarshal string into Go struct field Table.devices.id of type int64
//       json: cannot unmarshal number 1.5 into Go value of type int32
//     (the struct named is the innermost record, the path is the JSON keys
//     from the outermost one; list indices are not part of the path);
//   - std::vector is replaced by the array, maps get the members merged in,
//     std::optional becomes present when its member is present and not null,
//     base::Bytes reads Base64 text, std::chrono::nanoseconds an integer;
//   - base::Value takes any JSON: integers that fit int64 as int64, other
//     numbers as double, text, booleans, arrays as List, objects as Map.
// After a failed Decode the destination may be partly written; Unmarshal and
// CopyByJson never expose such a value.
//
// A type decodes itself with a hook found by argument-dependent lookup in its
// namespace (it takes precedence over the built-in forms):
//
//   base::Status TmJsonDecode(json::Decoder& d, const nlohmann::json& j, MyType& out) {
//     std::string text;
//     RETURN_IF_ERROR(d.Decode(j, text));   // keeps the field path in messages
//     out = MyType(text);
//     return base::Ok();
//   }
//
// A hook that rejects a value returns d.TypeError(Decoder::Kind(j), "MyType").
#pragma once

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"
#include "json/writer.h"

namespace trel::json {

// Parses one JSON text (nothing but blanks may follow it). Failures read
// "json: " followed by the parser's account of the syntax error; nesting
// deeper than 1000 levels fails with "json: exceeded max depth".
base::Result<nlohmann::json> Parse(std::string_view text);

// The host form of any JSON text (see the rules above).
base::Result<base::Value> ParseValue(std::string_view text);

class Decoder;

namespace internal {

template <class T>
concept HasDecodeHook = requires(Decoder& d, const nlohmann::json& j, T& out) {
  { TmJsonDecode(d, j, out) } -> std::same_as<base::Status>;
};

// The unqualified name of T ("CommandResult" for trel::x::CommandResult).
template <class T>
constexpr std::string_view ShortTypeName() {
  std::string_view f = __PRETTY_FUNCTION__;
  size_t start = f.find("T = ") + 4;
  size_t end = f.find_first_of(";]", start);
  std::string_view full = f.substr(start, end - start);
  size_t tmpl = full.find('<');
  size_t colon = full.substr(0, tmpl).rfind("::");
  return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

}  // namespace internal

// The destination type as decoding errors name it: Go-style names (int64,
// float64, string, []uint8 for bytes, []T, map[string]T, interface {} for
// base::Value, time.Duration) and the unqualified name of records.
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::HasDecodeHook<U> || base::Record<U>) {
    return std::string(internal::ShortTypeName<U>());
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<U, base::Bytes>) {
    return "[]uint8";
  } else if constexpr (std::is_same_v<U, base::Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<U, Raw>) {
    return "json.RawMessage";
  } else if constexpr (internal::IsOptional<U>::value) {
    return TypeName<typename U::value_type>();
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    return "time.Duration";
  } else if constexpr (internal::IsVector<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (internal::IsMap<U>::value || internal::IsUnorderedMap<U>::value) {
    return "map[string]" + TypeName<typename U::mapped_type>();
  } else {
    return std::string(internal::ShortTypeName<U>());
  }
}

// Decodes one document into typed values, keeping track of the field path
// for error messages. Cheap to make; not shared between threads.
class Decoder {
 public:
  template <class T>
  base::Status Decode(const nlohmann::json& j, T& out);

  // The JSON type as the error messages name it: string, number, bool,
  // array, object, null.
  static std::string_view Kind(const nlohmann::json& j);
  // "json: cannot unmarshal <what> into Go struct field <S>.<path> of type
  // <type>" inside a record, "... into Go value of type <type>" outside.
  base::Error TypeError(std::string_view what, std::string_view type) const;

 private:
  template <class I>
  base::Status DecodeInteger(const nlohmann::json& j, I& out);
  template <class U, size_t... I>
  base::Status DecodeFields(const nlohmann::json& j, U& out, std::index_sequence<I...>);
  base::Status DecodeFloat(const nlohmann::json& j, double& out, int bits);
  base::Status DecodeHostValue(const nlohmann::json& j, base::Value& out);
  // "number 1.5", "number 300": the number as the messages quote it.
  static std::string NumberText(const nlohmann::json& j);
  // The member for a field key: exact match first, else ignoring case.
  static const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

  std::vector<std::string_view> path_;
  std::string_view struct_;
};

template <class T>
base::Status Decoder::Decode(const nlohmann::json& j, T& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::HasDecodeHook<U>) {
    return TmJsonDecode(*this, j, out);
  } else if constexpr (std::is_same_v<U, base::Value>) {
    return DecodeHostValue(j, out);
  } else if constexpr (std::is_same_v<U, Raw>) {
    out.text = j.dump();
    return base::Ok();
  } else if constexpr (internal::IsOptional<U>::value) {
    if (j.is_null()) {
      out.reset();
      return base::Ok();
    }
    if (!out.has_value()) out.emplace();
    return Decode(j, *out);
  } else {
    if (j.is_null()) return base::Ok();
    if constexpr (std::is_same_v<U, bool>) {
      if (!j.is_boolean()) return TypeError(Kind(j), "bool");
      out = j.template get<bool>();
      return base::Ok();
    } else if constexpr (std::is_same_v<U, char>) {
      static_assert(sizeof(U) == 0, "char has no JSON form: use a string or an int8_t");
    } else if constexpr (std::is_integral_v<U>) {
      return DecodeInteger(j, out);
    } else if constexpr (std::is_same_v<U, double>) {
      return DecodeFloat(j, out, 64);
    } else if constexpr (std::is_same_v<U, float>) {
      double d = 0;
      RETURN_IF_ERROR(DecodeFloat(j, d, 32));
      out = static_cast<float>(d);
      return base::Ok();
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (!j.is_string()) return TypeError(Kind(j), "string");
      out = j.template get_ref<const std::string&>();
      return base::Ok();
    } else if constexpr (std::is_same_v<U, base::Bytes>) {
      if (!j.is_string()) return TypeError(Kind(j), "[]uint8");
      ASSIGN_OR_RETURN(out.data, DecodeBase64(j.template get_ref<const std::string&>()));
      return base::Ok();
    } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
      int64_t n = 0;
      if (!j.is_number()) return TypeError(Kind(j), "time.Duration");
      base::Status st = DecodeInteger(j, n);
      if (!st.ok()) return TypeError(NumberText(j), "time.Duration");
      out = std::chrono::nanoseconds(n);
      return base::Ok();
    } else if constexpr (internal::IsVector<U>::value) {
      if (!j.is_array()) return TypeError(Kind(j), TypeName<U>());
      out.clear();
      out.reserve(j.size());
      for (const nlohmann::json& item : j) {
        typename U::value_type elem{};
        RETURN_IF_ERROR(Decode(item, elem));
        out.push_back(std::move(elem));
      }
      return base::Ok();
    } else if constexpr (internal::IsMap<U>::value || internal::IsUnorderedMap<U>::value) {
      static_assert(std::is_constructible_v<typename U::key_type, const std::string&>,
                    "JSON objects need text keys");
      if (!j.is_object()) return TypeError(Kind(j), TypeName<U>());
      for (const auto& [key, item] : j.template get_ref<const nlohmann::json::object_t&>()) {
        typename U::mapped_type elem{};
        RETURN_IF_ERROR(Decode(item, elem));
        out.insert_or_assign(typename U::key_type(key), std::move(elem));
      }
      return base::Ok();
    } else if constexpr (base::Record<U>) {
      if (!j.is_object()) return TypeError(Kind(j), internal::ShortTypeName<U>());
      return DecodeFields(j, out, std::make_index_sequence<std::tuple_size_v<decltype(U::Fields())>>{});
    } else {
      static_assert(sizeof(U) == 0, "this type cannot be read from JSON: declare TmJsonDecode");
    }
  }
}

template <class I>
base::Status Decoder::DecodeInteger(const nlohmann::json& j, I& out) {
  using Limits = std::numeric_limits<I>;
  if (j.is_number_unsigned()) {
    uint64_t u = j.template get<uint64_t>();
    if (u > static_cast<uint64_t>(Limits::max())) return TypeError(NumberText(j), TypeName<I>());
    out = static_cast<I>(u);
    return base::Ok();
  }
  if (j.is_number_integer()) {
    int64_t s = j.template get<int64_t>();
    bool fits = std::is_signed_v<I> ? s >= static_cast<int64_t>(Limits::min()) && s <= static_cast<int64_t>(Limits::max())
                                    : s >= 0 && static_cast<uint64_t>(s) <= static_cast<uint64_t>(Limits::max());
    if (!fits) return TypeError(NumberText(j), TypeName<I>());
    out = static_cast<I>(s);
    return base::Ok();
  }
  if (j.is_number()) return TypeError(NumberText(j), TypeName<I>());
  return TypeError(Kind(j), TypeName<I>());
}

template <class U, size_t... I>
base::Status Decoder::DecodeFields(const nlohmann::json& j, U& out, std::index_sequence<I...>) {
  const std::string_view outer = struct_;
  base::Status st;
  (
      [&] {
        constexpr auto desc = std::get<I>(U::Fields());
        if constexpr (!desc.json.empty()) {
          if (!st.ok()) return;
          const nlohmann::json* member = FindMember(j, desc.json);
          if (member == nullptr) return;
          struct_ = internal::ShortTypeName<U>();
          path_.push_back(desc.json);
          st = Decode(*member, out.*(desc.ptr));
          path_.pop_back();
        }
      }(),
      ...);
  struct_ = outer;
  return st;
}

// Decodes a document already parsed.
template <class T>
base::Status Decode(const nlohmann::json& j, T& out) {
  Decoder d;
  return d.Decode(j, out);
}

// Decodes `text` into `out` (members merged into what `out` holds).
template <class T>
base::Status Unmarshal(std::string_view text, T& out) {
  ASSIGN_OR_RETURN(nlohmann::json doc, Parse(text));
  return Decode(doc, out);
}

// Decodes `text` into a new T.
template <class T>
base::Result<T> Unmarshal(std::string_view text) {
  T out{};
  RETURN_IF_ERROR(Unmarshal(text, out));
  return out;
}

}  // namespace trel::json
