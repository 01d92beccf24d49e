#include "internal/service/command_transport.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "http/message.h"
#include "internal/ingest/redact.h"

namespace trel::internal::service {

namespace {

// "POST" -> "Post", as the error texts of HTTP clients name the operation.
std::string Operation(std::string_view method) {
  std::string op = base::ToLowerAscii(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
  return op;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return http::IsTokenByte(c); });
}

// No control characters but the tab: a line break would end the field and
// let the value write fields (or a request) of its own.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace

base::Result<CommandLimits> ReadCommandLimits(const config::Store& store) {
  CommandLimits limits;
  RETURN_IF_ERROR(config::DecodeKeys(store, "server.command", limits, [](std::string_view key, std::string_view problem) {
    return base::Errorf("%s: %s", key, problem);
  }));
  return limits;
}

CommandTransport::CommandTransport(CommandLimits limits)
    : limits_(limits),
      pool_(httpclient::PoolOptions{
          .max_idle_handles = kCommandIdleHandles, .share_dns_cache = true, .http_only = true}) {}

base::Result<CommandResponse> CommandTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  const std::string op = Operation(req.method);
  // Errors are logged and reported: a password in the URL stays out of them.
  const std::string shown_url = ingest::UrlForLog(req.url);
  auto failed = [&](std::string_view reason) {
    return base::Errorf("请求失败, %+v", base::Errorf("%s %q: %s", op, shown_url, std::string(reason)));
  };

  // Blanks and bytes beyond ASCII (a device name in the path) go out
  // percent-encoded; what is encoded already stays as it is.
  base::Result<httpclient::Url> url = httpclient::Url::Parse(req.url, /*lenient=*/true);
  if (!url.ok()) {
    return base::Errorf("构建指令请求失败, %+v", base::Errorf("parse %q: %s", shown_url, url.error().message()));
  }
  const std::string scheme = url->scheme();
  if (scheme != "http" && scheme != "https") return failed(base::Sprintf("unsupported protocol scheme %q", scheme));

  httpclient::Request out{.method = req.method, .url = std::move(*url), .body = req.body};
  bool has_content_type = false;
  bool has_expect = false;
  if (req.headers != nullptr) {
    for (const auto& [name, values] : *req.headers) {
      if (!ValidHeaderName(name)) return failed(base::Sprintf("net/http: invalid header field name %q", name));
      for (const std::string& v : values) {
        if (!ValidHeaderValue(v)) return failed(base::Sprintf("net/http: invalid header field value for %q", name));
      }
      if (values.empty()) continue;
      if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) continue;
      has_content_type = has_content_type || base::EqualFold(name, "Content-Type");
      has_expect = has_expect || base::EqualFold(name, "Expect");
      for (const std::string& v : values) {
        // "Name;" is libcurl's way to send a field with an empty value.
        out.header_lines.push_back(v.empty() ? name + ";" : name + ": " + v);
      }
    }
  }
  // "Name:" removes a field libcurl would add by itself.
  if (!has_content_type) out.header_lines.emplace_back("Content-Type:");
  if (!has_expect) out.header_lines.emplace_back("Expect:");
  out.timeout = std::max(req.timeout, std::chrono::milliseconds(1));
  out.limits = {.max_body_bytes = limits_.max_response_bytes,
                .max_header_bytes = limits_.max_header_bytes,
                .max_headers = limits_.max_headers};

  base::Result<httpclient::Response> answer = pool_.Do(ctx, out);
  if (answer.ok()) {
    CommandResponse resp;
    resp.status_code = answer->status;
    for (auto& [name, value] : answer->headers) resp.headers[http::CanonicalHeaderKey(name)].push_back(std::move(value));
    resp.body = std::move(answer->body);
    return resp;
  }
  const auto* why = answer.error().As<httpclient::TransferError>();
  using Kind = httpclient::TransferError::Kind;
  if (why != nullptr && why->head_received && (why->kind == Kind::kTransport || why->kind == Kind::kCancelled)) {
    return base::Errorf("读取请求响应内容失败, statusCode = %d, body = %s, %+v", static_cast<int64_t>(why->status),
                        ingest::BodyForLog(why->partial_body), base::Error(answer.error().message()));
  }
  return failed(answer.error().message());
}

}  // namespace trel::internal::service
