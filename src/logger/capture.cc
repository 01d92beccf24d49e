#include "logger/capture.h"

#include <cstdint>

namespace trel::logger {
namespace {

// For example 0x6ce8 takes the three-byte branch and gives e6 b3 a8.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at s[i]; -1 when malformed.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The JSON string starting at s[i] (the opening quote), unescaped.
std::string ReadJsonString(std::string_view s, size_t i) {
  std::string out;
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        int32_t r = Hex4(s, i + 1);
        // A malformed escape ends the decoding; the text read so far is returned.
        if (r < 0) return out;
        // i stood on the 'u'; this moves it to the last hex digit, and the loop's ++i steps past
        // that.
        i += 4;
        if (r >= 0xd800 && r < 0xdc00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          int32_t lo = Hex4(s, i + 3);
          if (lo >= 0xdc00 && lo < 0xe000) {
            r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
            i += 6;
          }
        }
        AppendUtf8(out, static_cast<uint32_t>(r));
        break;
      }
      default: out += e; break;  // \" \\ \/
    }
  }
  return out;
}

}  // namespace

// previous_ has to be taken before ExchangeDefault: the new config copies its syslog and the
// destructor restores it.
LogCapture::LogCapture() : sink_(std::make_shared<MemorySink>()), previous_(Default()) {
  Config cfg;
  cfg.level = kDebugLevel;
  cfg.format = "json";
  cfg.syslog = previous_.core_->syslog;
  internal::ExchangeDefault(NewLogger(cfg, sink_));
}

LogCapture::~LogCapture() { internal::ExchangeDefault(previous_); }

std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }

// Searches the encoded JSON, so a quote inside a message must be given in its escaped form, \".
bool LogCapture::Contains(std::string_view substring) const {
  for (const auto& line : sink_->Lines()) {
    if (line.find(substring) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  // "msg" is the third key; "time" and "level" hold no quotes.
  static constexpr std::string_view kMsgKey = "\"msg\":";
  for (const auto& line : sink_->Lines()) {
    size_t at = line.find(kMsgKey);
    if (at == std::string::npos) continue;
    out.push_back(ReadJsonString(line, at + kMsgKey.size()));
  }
  return out;
}

std::string LogCapture::Text() const {
  std::vector<std::string> lines = sink_->Lines();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace trel::logger
