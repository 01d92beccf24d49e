/*
 * Writes JSON pieces onto the end of a string: quoted text, Base64 and numbers; it also reads
 * Base64 back and writes whole host values. The Append functions add no separators, so the Writer
 * methods call Sep() before using them directly. AppendFloat reports an unsupported number through
 * its status, while Writer::Number records the error with Fail and writes null in its place.
 * WriteHostValue walks a base::Value recursively and hands each leaf to the Writer method for its
 * kind.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/format.h"

namespace trel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are inside a JSON string.
constexpr auto kPlain = [] {
  std::array<bool, 128> t{};
  // Control bytes below 0x20 stay false because JSON forbids them raw; DEL (0x7f) counts as plain.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Length of the well-formed UTF-8 sequence at p (non-ASCII lead byte), or 0.
// Overlong forms, surrogates and code points above U+10FFFF are ill-formed.
size_t Utf8Length(const unsigned char* p, size_t n, uint32_t* cp) {
  unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(1)) return 0;
    *cp = (c & 0x1fu) << 6 | (p[1] & 0x3fu);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    // After 0xe0 a second byte below 0xa0 would be overlong, and after 0xed one above 0x9f would
    // be a surrogate. Example: e2 80 a8 gives 0x2000 | 0 | 0x28 = U+2028.
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    *cp = (c & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one above 0x8f would pass
    // U+10FFFF.
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    *cp = (c & 0x07u) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu);
    return 4;
  }
  return 0;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of kBase64. Bytes outside the alphabet give -1, '=' among them, so DecodeBase64 must
// deal with padding before its lookup.
constexpr auto kBase64Index = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      // Flushes the pending run from `start` up to this byte; each escape does so before writing,
      // or text would be lost or reordered.
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = Utf8Length(p + i, n - i, &cp);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but line terminators in older JavaScript.
      out.append(s.data() + start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + len;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

void AppendBase64(std::string& out, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // Rounds up to whole groups of four characters, plus the quotes: 4 bytes need 6 / 3 * 4 + 2 =
  // 10.
  out.reserve(out.size() + (n + 2) / 3 * 4 + 2);
  out += '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // A single byte fills two characters, the second padded with zero bits: "M" becomes "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

// Line breaks are skipped anywhere, but padding is required: "QQ==" decodes to "A", while "QQ"
// fails at byte 2. Empty text gives empty bytes.
base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three sextets.
      if (have < 2 || have + padding >= 4) return base::Errorf("illegal base64 data at input byte %d", i);
      ++padding;
      continue;
    }
    int v = kBase64Index[c];
    // Nothing but line breaks and padding may follow a '=': "QQ==QQ==" fails at byte 4.
    if (v < 0 || padding > 0) return base::Errorf("illegal base64 data at input byte %d", i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    if (have + padding != 4) return base::Errorf("illegal base64 data at input byte %d", text.size());
    if (have == 2) {
      // Two sextets hold 12 bits, of which the low 4 are dropped unchecked: "QR==" also decodes to
      // "A".
      out += static_cast<char>(acc >> 4);
    } else {
      // Three sextets hold 18 bits: two bytes and 2 dropped bits. The casts keep the low 8 bits of
      // each shift.
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>(acc >> 2);
    }
  } else if (have != 0) {
    return base::Errorf("illegal base64 data at input byte %d", text.size());
  }
  return out;
}

void AppendInt(std::string& out, int64_t v) { base::AppendInt(out, v); }

void AppendUint(std::string& out, uint64_t v) { base::AppendUint(out, v); }

base::Status AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v)) return base::Error("json: unsupported value: NaN");
  if (std::isinf(v)) return base::Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double abs = std::fabs(v);
  bool exponent = false;
  // Zero would otherwise pass the "< 1e-6" test and be written as 0e+00.
  if (abs != 0) {
    if (bits == 32) {
      // Compared as floats because 1e-6f widened to double is slightly below 1e-6 and would
      // wrongly take the exponent form.
      auto f = static_cast<float>(abs);
      exponent = f < 1e-6f || f >= 1e21f;
    } else {
      exponent = abs < 1e-6 || abs >= 1e21;
    }
  }
  // Enough for either form: fixed notation is used only below 1e21, so it has at most 21 integer
  // digits.
  char buf[64];
  auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), fmt)
                                      : std::to_chars(buf, buf + sizeof(buf), v, fmt);
  char* end = r.ptr;
  // 1e-07 -> 1e-7, as the platform's other services write it.
  if (exponent && end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    // Only exponents from -7 to -9 get here; 1e-10 and 1e+21 keep both digits.
    end[-2] = end[-1];
    --end;
  }
  out.append(buf, end);
  return base::Ok();
}

void Writer::Number(double v, int bits) {
  Sep();
  base::Status st = AppendFloat(out_, v, bits);
  if (!st.ok()) {
    Fail(st.error());
    // AppendFloat appends nothing when it fails, so this null stands alone as the value.
    out_ += "null";
  }
}

// The text is copied unchecked, so the caller must pass one complete JSON value.
void Writer::RawValue(std::string_view json) {
  Sep();
  if (json.empty()) {
    out_ += "null";
  } else {
    out_ += json;
  }
}

void Writer::WriteHostValue(const base::Value& v) {
  using Kind = base::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull: Null(); return;
    case Kind::kBool: Bool(*v.boolean()); return;
    case Kind::kInt: Int(*v.int64()); return;
    case Kind::kUint: Uint(*v.uint64()); return;
    case Kind::kDouble: Double(*v.float64()); return;
    case Kind::kFloat: Float(*v.float32()); return;
    case Kind::kString: String(*v.string()); return;
    // Bytes turn into text here: ParseValue reads them back as a string, not as bytes.
    case Kind::kBytes: Base64(v.bytes()->data); return;
    case Kind::kList:
      BeginArray();
      for (const base::Value& item : *v.list()) WriteHostValue(item);
      EndArray();
      return;
    case Kind::kMap:
      // Value::Map is ordered by std::less on text: byte order already.
      BeginObject();
      for (const auto& [key, item] : *v.map()) {
        Key(key);
        WriteHostValue(item);
      }
      EndObject();
      return;
  }
}

}  // namespace trel::json
