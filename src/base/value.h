// The host form of a script value and of a point's field value.
//
// A Value is no value (null), a boolean, a signed or unsigned 64-bit
// integer, a double, a float, a text, a byte string, a list or a map with
// text keys. Values are plain values: copying one copies the whole tree.
//
//   Value v = Value::Map{{"id", "dev1"}, {"values", Value::Map{{"t", 21.5}}}};
//   if (const auto* m = v.map()) ...
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/format.h"

namespace trel::base {

// A byte string, kept apart from text so that it can be told from one.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kFloat, kString, kBytes, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}                                   // NOLINT
  Value(bool b) : v_(b) {}                                   // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}                // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Value(I i) : v_(static_cast<uint64_t>(i)) {}               // NOLINT
  Value(double d) : v_(d) {}                                 // NOLINT
  Value(float f) : v_(f) {}                                  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                 // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}          // NOLINT
  Value(const char* s) : v_(std::string(s)) {}               // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}                       // NOLINT
  Value(List l) : v_(std::move(l)) {}                        // NOLINT
  Value(Map m) : v_(std::move(m)) {}                         // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_number() const {
    auto k = kind();
    return k == Kind::kInt || k == Kind::kUint || k == Kind::kDouble || k == Kind::kFloat;
  }

  // Typed access; nullptr when the value is of another kind.
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const int64_t* int64() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* uint64() const { return std::get_if<uint64_t>(&v_); }
  const double* float64() const { return std::get_if<double>(&v_); }
  const float* float32() const { return std::get_if<float>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&v_); }
  const List* list() const { return std::get_if<List>(&v_); }
  const Map* map() const { return std::get_if<Map>(&v_); }
  List* list() { return std::get_if<List>(&v_); }
  Map* map() { return std::get_if<Map>(&v_); }

  // A number as a double (integers converted); 0 for other kinds.
  double AsDouble() const;

  // The name of the kind as the platform's messages print it
  // (string, bool, int64, uint64, float64, float32, []uint8, []interface {},
  // map[string]interface {}, <nil>).
  std::string_view TypeName() const;

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, float, std::string, Bytes, List, Map> v_;
};

// Default text forms: <nil>, true, 42, 1.5, text, [1 2 3] for bytes,
// [a b] for lists, map[a:1 b:2] for maps.
// (A template, so that the many implicit conversions to Value do not make
// every type printable as a Value.)
void FormatHostValue(std::string& out, const Value& v, const FormatSpec& style);
template <std::same_as<Value> T>
void TmFormat(std::string& out, const T& v, const FormatSpec& style) {
  FormatHostValue(out, v, style);
}
void TmFormat(std::string& out, const Bytes& v, const FormatSpec& style);

}  // namespace trel::base
