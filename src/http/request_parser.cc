#include "http/request_parser.h"

#include <algorithm>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace trel::http {

namespace beast_http = boost::beast::http;

namespace {
// A declared length reserves at most this much up front; the rest grows
// as the bytes arrive (a length is a claim, not a promise).
constexpr uint64_t kMaxBodyReserve = 16 << 20;
}  // namespace

bool ParseTarget(HttpRequest& r) {
  std::string_view t = r.target;
  r.scheme.clear();
  r.raw_query.clear();
  if (t == "*") {
    r.raw_path.assign(t);
    r.path.assign(t);
    return true;
  }
  if (t.empty()) return false;
  if (t.front() != '/') {
    std::size_t sep = t.find("://");
    if (sep != std::string_view::npos && sep > 0) {
      std::string_view scheme = t.substr(0, sep);
      bool ok = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
      for (char c : scheme) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.');
      }
      if (!ok) return false;
      r.scheme.assign(scheme);
      for (char& c : r.scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      t.remove_prefix(sep + 3);
      std::size_t end = t.find_first_of("/?");
      r.host.assign(t.substr(0, end));
      t = end == std::string_view::npos ? std::string_view() : t.substr(end);
    } else if (base::EqualFold(r.method, "CONNECT")) {
      r.host.assign(t);
      r.raw_path.clear();
      r.path.clear();
      return true;
    } else {
      return false;
    }
  }
  std::size_t q = t.find('?');
  r.raw_path.assign(t.substr(0, q));
  if (q != std::string_view::npos) r.raw_query.assign(t.substr(q + 1));
  return UnescapePath(r.raw_path, r.path);
}

RequestParser::RequestParser(HttpRequest& req, const RequestLimits& limits)
    : req_(req), max_fields_(limits.max_header_fields) {
  header_limit(limits.max_header_bytes);
  // Not boost::none: Boost 1.74 compares the length against the empty
  // optional and refuses every body.
  body_limit(limits.max_body_bytes.value_or(std::numeric_limits<std::uint64_t>::max()));
}

void RequestParser::on_request_impl(beast_http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = version;
}

void RequestParser::on_field_impl(beast_http::field name, string_view name_str, string_view value,
                                  error_code& ec) {
  // Trailer fields count against the limit too, but never join the
  // headers: they come after the head was checked, and the handler would
  // take a trailing "Host" or "Authorization" for the peer's.
  if (max_fields_ != 0 && ++fields_ > max_fields_) {
    ec = beast_http::error::header_limit;
    return;
  }
  if (is_header_done()) return;
  req_.headers.Add(std::string_view(name_str.data(), name_str.size()), std::string_view(value.data(), value.size()));
  if (name == beast_http::field::host) {
    ++host_count;
    req_.host.assign(value.data(), value.size());
  }
}

void RequestParser::on_header_impl(error_code&) {
  if (auto e = req_.headers.Get("Expect")) expect = *e;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) req_.body.reserve(static_cast<std::size_t>(std::min<uint64_t>(*length, kMaxBodyReserve)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace trel::http
