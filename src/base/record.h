// Field lists for plain records.
//
// A record declares its fields once, in declared order, with the name that
// "%+v" prints and the key that JSON uses:
//
//   struct Log {
//     std::string serial_no;
//     int64_t time = 0;
//     static constexpr auto Fields() {
//       return std::tuple{base::Field("SerialNo", "serialNo", &Log::serial_no),
//                         base::Field("UnixTime", "time", &Log::time)};
//     }
//   };
//
// The formatting helper prints such a record as {SerialNo:1 UnixTime:2} for
// "%+v" and {1 2} for "%v"; the json module encodes and decodes it by the
// JSON keys.
#pragma once

#include <string_view>
#include <tuple>
#include <utility>

namespace trel::base {

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view name;  // as "%+v" prints it
  std::string_view json;  // JSON key; empty: not part of the JSON form
  M C::*ptr;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, std::string_view json, M C::*ptr) {
  return FieldDesc<C, M>{name, json, ptr};
}

template <class T>
concept Record = requires { T::Fields(); };

// Calls fn(desc) for every field of the record type T, in declared order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... desc) { (fn(desc), ...); }, T::Fields());
}

}  // namespace trel::base
