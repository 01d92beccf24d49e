/*
 * Turns a Value into a double, a type name or display text, each by a switch on kind(). Since
 * kind() is the index of the active variant member, a case can dereference its own typed accessor
 * without a null check. A new Kind needs a case in each of the three switches.
 */
#include "base/value.h"

namespace trel::base {

// Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 comes back as
// 9007199254740992.
double Value::AsDouble() const {
  switch (kind()) {
    case Kind::kInt: return static_cast<double>(*int64());
    case Kind::kUint: return static_cast<double>(*uint64());
    case Kind::kDouble: return *float64();
    case Kind::kFloat: return static_cast<double>(*float32());
    case Kind::kBool: return *boolean() ? 1 : 0;
    default: return 0;
  }
}

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int64";
    case Kind::kUint: return "uint64";
    case Kind::kDouble: return "float64";
    case Kind::kFloat: return "float32";
    case Kind::kString: return "string";
    case Kind::kBytes: return "[]uint8";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
  }
  return "";
}

void TmFormat(std::string& out, const Bytes& v, const FormatSpec& style) {
  if (style.verb == 's') {
    AppendLimited(out, v.data, style.limit);
    return;
  }
  // Only as many bytes as the limit can show are written out.
  const std::size_t from = out.size();
  out += '[';
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (i > 0) out += ' ';
    AppendUint(out, static_cast<unsigned char>(v.data[i]));
    // A limit of 0 means no limit. The check runs after each byte, so the cut can fall inside a
    // number: with limit 5, the bytes 10 20 30 reach "[10 20", are cut back to "[10 2" and get the
    // marker with the full count, 3.
    if (style.limit != 0 && out.size() - from > style.limit) {
      out.resize(from + style.limit);
      out += "...(共 ";
      AppendUint(out, v.data.size());
      out += " 字节)";
      return;
    }
  }
  out += ']';
}

void FormatHostValue(std::string& out, const Value& v, const FormatSpec& style) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "<nil>"; return;
    case Value::Kind::kBool: FormatValue(out, *v.boolean(), style); return;
    case Value::Kind::kInt: FormatValue(out, *v.int64(), style); return;
    case Value::Kind::kUint: FormatValue(out, *v.uint64(), style); return;
    case Value::Kind::kDouble: FormatValue(out, *v.float64(), style); return;
    case Value::Kind::kFloat: FormatValue(out, *v.float32(), style); return;
    case Value::Kind::kString: FormatValue(out, *v.string(), style); return;
    case Value::Kind::kBytes: TmFormat(out, *v.bytes(), style); return;
    case Value::Kind::kList: FormatValue(out, *v.list(), style); return;
    case Value::Kind::kMap: FormatValue(out, *v.map(), style); return;
  }
}

}  // namespace trel::base
