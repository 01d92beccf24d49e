/*
 * Turns JSON text into a document tree, then into host values, and holds the parts of Decoder that
 * need no template. Parse scans the text for depth before the library builds a tree; ParseValue
 * passes that tree to Decode, which for a base::Value ends in DecodeHostValue. Failures come back
 * as a base::Error starting with "json: ". TypeError reads path_ and struct_, which DecodeFields
 * sets around each member, so it must be called while the offending member is still being decoded.
 */
#include "json/decode.h"

#include "base/format.h"
#include "base/text.h"

namespace trel::json {

namespace {

constexpr int kMaxDepth = 1000;

// Decoding recurses once per nesting level: bound the depth before parsing.
bool TooDeep(std::string_view text) {
  // Brackets are counted, not matched: a stray "]" takes this to -1, and the parser rejects the
  // text afterwards.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string and later
        // brackets are not miscounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // The 1000th open bracket passes, the 1001st fails.
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

}  // namespace

base::Result<nlohmann::json> Parse(std::string_view text) {
  if (TooDeep(text)) return base::Error("json: exceeded max depth");
  try {
    // Only the library's own exceptions become errors below; others, such as std::bad_alloc, pass
    // through to the caller.
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": drop the id.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return base::Error("json: " + std::string(what));
  }
}

base::Result<base::Value> ParseValue(std::string_view text) {
  ASSIGN_OR_RETURN(nlohmann::json doc, Parse(text));
  base::Value out;
  RETURN_IF_ERROR(Decode(doc, out));
  return out;
}

std::string_view Decoder::Kind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

base::Error Decoder::TypeError(std::string_view what, std::string_view type) const {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (path_.empty()) {
    msg += " into Go value of type ";
  } else {
    msg += " into Go struct field ";
    msg += struct_;
    for (std::string_view key : path_) {
      msg += '.';
      msg += key;
    }
    msg += " of type ";
  }
  msg += type;
  return base::Error(std::move(msg));
}

std::string Decoder::NumberText(const nlohmann::json& j) {
  std::string out = "number ";
  // Must come first: is_number_integer() is also true for unsigned numbers, and reading
  // 18446744073709551615 as int64_t would print -1.
  if (j.is_number_unsigned()) {
    AppendUint(out, j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    AppendInt(out, j.get<int64_t>());
  } else if (!AppendFloat(out, j.get<double>()).ok()) {
    // A literal beyond the double range (1e400) reads as infinity.
    out += "out of range";
  }
  return out;
}

base::Status Decoder::DecodeFloat(const nlohmann::json& j, double& out, int bits) {
  if (!j.is_number()) return TypeError(Kind(j), bits == 32 ? "float32" : "float64");
  double d = j.get<double>();
  if (!std::isfinite(d)) return TypeError(NumberText(j), bits == 32 ? "float32" : "float64");
  // 1e39 is a finite double but past FLT_MAX; Decode narrows the result to float, which is
  // undefined for such a value. Mere loss of precision, as with 0.1, is accepted.
  if (bits == 32 && std::fabs(d) > static_cast<double>(FLT_MAX)) return TypeError(NumberText(j), "float32");
  out = d;
  return base::Ok();
}

// Lists and maps are built aside and moved into `out` once complete, so a failing item leaves
// `out` as it was.
base::Status Decoder::DecodeHostValue(const nlohmann::json& j, base::Value& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: out = j.get<bool>(); break;
    case nlohmann::json::value_t::number_integer: out = j.get<int64_t>(); break;
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // The parser stores non-negative integers as unsigned, so a plain 5 arrives here and becomes
      // int64 5. 9223372036854775808 is one past the limit and becomes a double, which may round.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(u);
      } else {
        out = static_cast<double>(u);
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(j.get<double>())) return TypeError(NumberText(j), "float64");
      out = j.get<double>();
      break;
    case nlohmann::json::value_t::string: out = j.get_ref<const std::string&>(); break;
    case nlohmann::json::value_t::array: {
      base::Value::List list;
      list.reserve(j.size());
      for (const nlohmann::json& item : j) {
        base::Value v;
        RETURN_IF_ERROR(DecodeHostValue(item, v));
        list.push_back(std::move(v));
      }
      out = std::move(list);
      break;
    }
    case nlohmann::json::value_t::object: {
      base::Value::Map map;
      for (const auto& [key, item] : j.get_ref<const nlohmann::json::object_t&>()) {
        base::Value v;
        RETURN_IF_ERROR(DecodeHostValue(item, v));
        // Members come in key order, so each belongs at the end and the hint saves the search.
        map.emplace_hint(map.end(), key, std::move(v));
      }
      out = std::move(map);
      break;
    }
    case nlohmann::json::value_t::binary: return TypeError("binary", "interface {}");
    default: out = base::Value(); break;
  }
  return base::Ok();
}

// `object` must be a JSON object, or get_ref throws. The result points into it. If only
// case-insensitive matches exist, the first in byte order wins: for "id", "ID" is taken before
// "Id".
const nlohmann::json* Decoder::FindMember(const nlohmann::json& object, std::string_view key) {
  const auto& members = object.get_ref<const nlohmann::json::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& [name, value] : members) {
    if (base::EqualFold(name, key)) return &value;
  }
  return nullptr;
}

}  // namespace trel::json
