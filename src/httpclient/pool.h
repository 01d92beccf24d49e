// The HTTP client of the driver: a pool of reusable libcurl transfer
// handles that the platform's REST calls, the outbound requests of commands
// and the workbench send through.
//
//   httpclient::Pool pool({.max_idle_handles = 8});
//   ASSIGN_OR_RETURN(httpclient::Url url, httpclient::Url::Parse("http://127.0.0.1:8080/v1/run"));
//   ASSIGN_OR_RETURN(httpclient::Response r,
//                    pool.Do(ctx, {.method = "POST", .url = url,
//                                  .header_lines = {"Content-Type: application/json"},
//                                  .body = R"({"x":1})", .timeout = 5s,
//                                  .limits = {.max_body_bytes = 1 << 20}}));
//
// What it offers:
//   - connections kept for later requests: a handle goes back to the pool
//     after its transfer with the connections it opened, up to
//     PoolOptions::max_idle_handles idle handles; beyond that it is closed;
//   - one process-wide curl_global_init (GlobalInit), whichever pool or URL
//     comes first;
//   - the time limit of an exchange: the earlier of the request's time-out
//     and the context's deadline; a cancelled context ends the transfer;
//   - bounds on what the peer sends back (ResponseLimits), checked while
//     it arrives, so an over-long answer is never held whole.
//
// What goes out is the request as given plus what libcurl adds (Host,
// Content-Length, "Accept: */*", a Content-Type for bodies and "Expect:
// 100-continue" for large ones); a header line "Name:" removes one of them.
// Redirects are not followed (a 3xx is the answer).
//
// Threads: any number of threads send at once; no lock is held during a
// transfer. A pool must outlive the transfers it runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/url.h"

namespace trel::httpclient {

// Initialises libcurl for the process, once; later calls do nothing. Every
// pool and URL parse calls it, so callers need not.
void GlobalInit();

struct PoolOptions {
  // Idle handles kept for their open connections; 0 keeps none.
  size_t max_idle_handles = 8;
  // One DNS cache shared by the pool's handles (connections are not shared:
  // libcurl does not use a connection from concurrent threads).
  bool share_dns_cache = false;
  // Only http and https, and no proxy from the environment (http_proxy...).
  bool http_only = false;
};

// Bounds on what a peer may send back; 0 or less: no bound.
struct ResponseLimits {
  int64_t max_body_bytes = 0;
  int64_t max_header_bytes = 0;  // all head lines, interim (1xx) answers included
  int64_t max_headers = 0;       // header fields of one head
};

struct Request {
  std::string_view method = "GET";  // sent as given
  Url url;
  // Header lines in libcurl's form: "Name: value"; "Name;" sends the field
  // with an empty value; "Name:" removes a field libcurl would add.
  std::vector<std::string> header_lines;
  // The body; POST, PUT and PATCH without one still send Content-Length: 0.
  std::optional<std::string_view> body;
  // The answer has no body whatever its head says (a HEAD request).
  bool no_body = false;
  // The whole exchange: connecting, sending, waiting and reading the body;
  // 0: only the context's deadline bounds it.
  std::chrono::nanoseconds timeout{0};
  ResponseLimits limits;
};

struct Response {
  int status = 0;
  // The final answer's head as received: its status line and header lines,
  // each ending in CRLF, without the blank line.
  std::string head;
  // Its header fields in order, names as sent, values without surrounding
  // blanks; an obsolete folded line continues the previous value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Why an exchange ended without a whole answer: the detail every error of
// Pool::Do carries (error.As<TransferError>()).
struct TransferError final : base::ErrorDetail {
  enum class Kind {
    kCancelled,       // the context was done (cancelled or past its deadline)
    kBodyTooLarge,    // past ResponseLimits::max_body_bytes
    kHeadTooLarge,    // past ResponseLimits::max_header_bytes
    kTooManyHeaders,  // past ResponseLimits::max_headers
    kTransport,       // anything else: refused, time limit, reset, bad URL...
  };
  Kind kind = Kind::kTransport;
  // libcurl's short text for the failure ("Couldn't connect to server");
  // the error's message is the longer account when libcurl gives one.
  std::string summary;
  // The final answer's head had arrived when the body broke off: its
  // status and the part of the body that came.
  bool head_received = false;
  int status = 0;
  std::string partial_body;
};

// The time limit of one exchange at `now`: the earlier of `timeout` (0:
// none) and what is left until `deadline`, at least 1 ms; nullopt when
// neither bounds it.
std::optional<std::chrono::milliseconds> TimeLimit(std::chrono::nanoseconds timeout,
                                                   std::optional<base::Clock::time_point> deadline,
                                                   base::Clock::time_point now);

class Pool {
 public:
  explicit Pool(PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One exchange on a pooled handle; blocks until the answer is in, the
  // time limit passes or `ctx` is done. Any status is an answer. Errors
  // carry a TransferError; their message is the reason: the context's
  // error, "响应内容超过 N 字节的上限", "响应头超过 N 字节的上限", "响应头超过 N
  // 个字段的上限" or libcurl's account of the failure.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // Idle handles held now.
  size_t idle_handles() const;
  const PoolOptions& options() const { return options_; }

 private:
  void* TakeHandle();
  void GiveHandle(void* handle);
  static void LockShared(void* handle, int data, int access, void* self);
  static void UnlockShared(void* handle, int data, void* self);

  const PoolOptions options_;
  void* share_ = nullptr;                  // CURLSH: the DNS cache, with share_dns_cache
  std::array<std::mutex, 8> share_locks_;  // one per kind of shared data
  mutable std::mutex mu_;
  std::vector<void*> idle_;  // CURL handles; guarded by mu_
};

}  // namespace trel::httpclient
