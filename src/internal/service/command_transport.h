// The HTTP client that command requests go out through (libcurl).
//
//   CommandTransport transport(CommandLimits{.max_response_bytes = 1 << 20});
//   sdk::driver::Headers headers{{"Content-Type", {"application/json"}}};
//   ASSIGN_OR_RETURN(CommandResponse r,
//                    transport.RoundTrip(ctx, {.method = "POST", .url = url, .headers = &headers,
//                                              .body = R"({"on":true})", .timeout = 5s}));
//
// What goes out: the method, the URL, the caller's headers with their names
// as given, the body, and the client's own Host, Content-Length and
// "Accept: */*". Content-Length and Transfer-Encoding describe the body and
// belong to the client: the caller's values for them are not sent. libcurl's
// default Content-Type for request bodies and its "Expect: 100-continue"
// for large ones are not sent either (a caller that wants them sets them).
// Only http and https; redirects are not followed (a 3xx is the answer);
// proxy settings in the environment are ignored; https peers are verified
// against the system's certificates.
//
// The time limit covers the whole exchange: connecting, sending, waiting
// and reading the body. What the peer sends is bounded by CommandLimits.
//
// Connections are kept for later requests: a pool of the HTTP client
// (httpclient::Pool) with up to kCommandIdleHandles idle transfer handles,
// each with the connections it opened, and one DNS cache shared by all.
// Thread-safe: any number of threads send at once; no lock is held during
// a transfer. A transport must outlive the transfers it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "config/store.h"
#include "httpclient/pool.h"
#include "internal/service/command_request.h"
#include "sdk/driver/types.h"

namespace trel::internal::service {

// Idle transfer handles the command transport keeps for their connections.
inline constexpr size_t kCommandIdleHandles = 8;

// Bounds on what a command's peer may send back; 0 or less: no bound.
// Configuration keys "server.command.maxResponseBytes" and friends.
struct CommandLimits {
  int64_t max_response_bytes = 8 << 20;  // body
  int64_t max_header_bytes = 64 << 10;   // all header lines, interim answers included
  int64_t max_headers = 100;             // header fields of the answer
  static constexpr auto Fields() {
    return std::tuple{base::Field("MaxResponseBytes", "maxResponseBytes", &CommandLimits::max_response_bytes),
                      base::Field("MaxHeaderBytes", "maxHeaderBytes", &CommandLimits::max_header_bytes),
                      base::Field("MaxHeaders", "maxHeaders", &CommandLimits::max_headers)};
  }
};

// The limits under "server.command" in `store`, each key read on its own
// (the file, then the environment: SERVER.COMMAND.MAXRESPONSEBYTES=1048576),
// an absent key at its default. The error names the key.
base::Result<CommandLimits> ReadCommandLimits(const config::Store& store);

class CommandTransport {
 public:
  struct Request {
    std::string_view method;  // upper case
    std::string_view url;
    const sdk::driver::Headers* headers = nullptr;  // none when null
    std::optional<std::string_view> body;          // no body when absent
    std::chrono::milliseconds timeout{kDefaultCommandTimeoutMs};
  };

  explicit CommandTransport(CommandLimits limits = {});
  CommandTransport(const CommandTransport&) = delete;
  CommandTransport& operator=(const CommandTransport&) = delete;

  // One exchange; ends early when `ctx` is done. Errors:
  //   "构建指令请求失败, %+v"   the URL does not parse
  //   "请求失败, %+v"          no whole answer head: refused, unreachable, time
  //                           limit, unsupported scheme, an invalid header name
  //                           or value, an answer past a limit; the cause reads
  //                           `Post "<url>": <reason>`
  //   "读取请求响应内容失败, statusCode = %d, body = %s, %+v"
  //                           the body broke off (closed early, time limit)
  base::Result<CommandResponse> RoundTrip(const base::Context& ctx, const Request& req);

  const CommandLimits& limits() const { return limits_; }

 private:
  const CommandLimits limits_;
  httpclient::Pool pool_;
};

}  // namespace trel::internal::service
