/*
 * Stores header lists, converts paths and queries between encoded and decoded form, and names
 * status codes. Names are brought to one spelling when added, while lookups and removal ignore
 * letter case. Removed or cleared entries stay behind the live ones, where later additions reuse
 * their strings. HttpRequest::URL joins the path helpers: it keeps the path as sent while that
 * still matches the decoded one, and otherwise encodes the decoded path anew.
 */
#include "base/text.h"
#include "http/message.h"

#include <algorithm>
#include <array>

namespace trel::http {
namespace {

constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Whether a byte must be percent-encoded inside a path.
constexpr bool ShouldEscapeInPath(unsigned char c) {
  // '/' is left alone so that a whole path can be escaped at once; '?', '#' and '%' fall to the
  // default, because bare they would end the path or start an escape.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

// Whether `raw` is an acceptable encoded form of a path as sent.
bool ValidEncodedPath(std::string_view raw) {
  // Looser than ShouldEscapeInPath: '!' or '(' may come bare, and '%' passes without a look at its
  // digits, which URL checks by decoding.
  for (unsigned char c : raw) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscapeInPath(c)) return false;
    }
  }
  return true;
}

}  // namespace

void CanonicalizeHeaderKey(std::string& name) {
  // The whole name is checked before a byte changes, so a refused name is never left half
  // converted.
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return;
  }
  // The flag is set at the start and after each hyphen: "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : name) {
    c = upper ? ToUpper(c) : ToLower(c);
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderKey(out);
  return out;
}

// Assigns into a spare entry when there is one, which keeps the capacity of its strings. Neither
// argument may view text held by this list: growing moves the entries, and reuse overwrites them.
HttpHeader::Entry& HttpHeader::Append(std::string_view canonical_name, std::string_view value) {
  if (size_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[size_++];
  e.name.assign(canonical_name);
  e.value.assign(value);
  return e;
}

void HttpHeader::Add(std::string_view name, std::string_view value) {
  Entry& e = Append(name, value);
  CanonicalizeHeaderKey(e.name);
}

// The new value goes to the end of the list, not to the place of the old one.
void HttpHeader::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HttpHeader::Del(std::string_view name) {
  std::size_t kept = 0;
  // Swapping moves dropped entries behind the live ones and keeps the order of the rest. Removing
  // A from A, B, A, C leaves B and C live, with two spare A entries.
  for (std::size_t i = 0; i < size_; ++i) {
    if (base::EqualFold(entries_[i].name, name)) continue;
    if (kept != i) std::swap(entries_[kept], entries_[i]);
    ++kept;
  }
  size_ = kept;
}

std::size_t HttpHeader::storage() const {
  std::size_t held = entries_.capacity() * sizeof(Entry);
  for (const Entry& e : entries_) held += e.name.capacity() + e.value.capacity();
  return held;
}

void HttpHeader::Release() {
  size_ = 0;
  // clear() would keep the vector's capacity; the swap hands it to a temporary that frees it.
  std::vector<Entry>().swap(entries_);
}

// The view points into the entry, so it must be used before the list changes.
std::optional<std::string_view> HttpHeader::Get(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (base::EqualFold(entries_[i].name, name)) return std::string_view(entries_[i].value);
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeader::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < size_; ++i) {
    if (base::EqualFold(entries_[i].name, name)) out.push_back(entries_[i].value);
  }
  return out;
}

bool UnescapePath(std::string_view in, std::string& out) { return base::PercentDecode(in, false, out); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Read as unsigned so that a byte above 127 still gives indexes 0 to 15 into kHex: 0xC3 becomes
  // "%C3".
  for (unsigned char c : path) {
    if (ShouldEscapeInPath(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HttpRequest::URL() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += "://";
    out += host;
  }
  std::string decoded;
  // The decoded text is compared with path so that a changed path is not hidden by the old raw
  // one. Keeping the raw form saves what encoding anew would lose: "/a%2Fb" decodes to "/a/b",
  // which EscapePath would leave as "/a/b".
  if (ValidEncodedPath(raw_path) && UnescapePath(raw_path, decoded) && decoded == path) {
    out += raw_path;
  } else if (path == "*") {
    // EscapePath would turn the asterisk into "%2A".
    out += path;
  } else {
    out += EscapePath(path);
  }
  // A target such as "/a?" has an empty query, yet its question mark is kept.
  if (!raw_query.empty() || target.find('?') != std::string::npos) {
    out += '?';
    out += raw_query;
  }
  return out;
}

// "a=1&b&a=2&c;d=3" gives a the values 1 and 2 and b one empty value; the pair with the semicolon
// is dropped. Only the first '=' splits a pair, so "a=b=c" has the value "b=c".
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  std::string key;
  std::string value;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!base::PercentDecode(k, true, key) || !base::PercentDecode(v, true, value)) continue;
    out[key].push_back(value);
  }
  return out;
}

// The views point at literals and so stay valid. An unlisted code such as 299 gives an empty view,
// for which ReplyWriter writes "status code 299".
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace trel::http
