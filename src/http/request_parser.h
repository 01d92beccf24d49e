// Reads requests into an HttpRequest with Beast's incremental parser: the
// head's fields under canonical names, the body de-chunked, the limits on
// header size, header fields and body size applied as the bytes come.
// Part of the listener's insides.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Beast's optional content length trips a false "maybe uninitialized" in
// some builds (sanitizers); the warning concerns its own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop

#include "http/message.h"

namespace trel::http {

// What one request may take.
struct RequestLimits {
  uint32_t max_header_bytes = 1 << 20;
  uint32_t max_header_fields = 0;          // 0: no limit
  std::optional<uint64_t> max_body_bytes;  // unset: no limit
};

// Splits the request target into the request's URL parts; false when it is
// not a form a server accepts (origin, absolute, authority for CONNECT, "*").
bool ParseTarget(HttpRequest& r);

// Fills an HttpRequest from Beast's incremental parser. Past a limit, put()
// fails with header_limit (header bytes or fields, trailers included) or
// body_limit.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(HttpRequest& req, const RequestLimits& limits);

  int host_count = 0;
  std::string_view expect;  // points into req_.headers; valid until the next request

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_str, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  HttpRequest& req_;
  const uint32_t max_fields_;
  uint32_t fields_ = 0;
};

}  // namespace trel::http
