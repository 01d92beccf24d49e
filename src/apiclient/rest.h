// The HTTP client of one platform service: requests go round-robin to the
// http endpoints of the service's instances in the registry (after the same
// instance filter as the gRPC side), pass through middlewares (the token
// step, HttpToken), and answers outside 200..299 come back as platform API
// errors read from their body.
//
//   ASSIGN_OR_RETURN(auto rest, RestConnection::Dial("algorithm", registry, settings));
//   RestRequest req{.method = "POST", .path = "/v1/run", .body = R"({"x":1})"};
//   req.SetHeader("Content-Type", "application/json");
//   ASSIGN_OR_RETURN(RestResponse resp, rest->Do(ctx, std::move(req)));
//
// Headers the caller wants on every request of a call chain travel in the
// context (WithClientHeaders); middlewares find them with FromClientContext.
//
// Threads: a RestConnection is shared by any number of calling threads; it follows
// the registry with one etcd watch until Close.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "apiclient/discovery.h"
#include "apiclient/etcd.h"
#include "base/context.h"
#include "base/error.h"
#include "httpclient/pool.h"

namespace trel::apiclient {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
static_assert(std::is_same_v<HttpHeaders, decltype(httpclient::Response::headers)>);

// The value of header `name` (letter case ignored), or nullptr.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name);
// Replaces every header `name` (letter case ignored) by one with `value`.
void SetHeader(HttpHeaders& headers, std::string_view name, std::string value);

struct RestRequest {
  std::string method = "GET";
  std::string path = "/";  // with the query, if any
  HttpHeaders headers;
  std::string body;

  void SetHeader(std::string_view name, std::string value) { apiclient::SetHeader(headers, name, std::move(value)); }
  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct RestResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// What an HTTP call looks like to its middlewares.
struct ClientTransport {
  std::string service;    // the service name
  std::string operation;  // the request's path
  HttpHeaders headers;    // what the caller asked to send (WithClientHeaders)
};

// A context whose HTTP calls carry `headers` (added to what the context
// already carries).
base::Context WithClientHeaders(const base::Context& ctx, HttpHeaders headers);
// The transport of the HTTP call running under `ctx`, or nullptr outside one.
const ClientTransport* FromClientContext(const base::Context& ctx);

// A step every request passes before it is sent; an error ends the call.
using RestMiddleware = std::function<base::Status(const base::Context& ctx, RestRequest& req)>;

// The token step: copies the transport's headers into the request, sets
// "Request-Type: service" and, when the request has no "Authorization",
// "Authorization: Bearer <token>". Outside an HTTP call: "客户端上下文错误".
RestMiddleware HttpToken(std::function<base::Result<std::string>()> token);

// Idle transfer handles a RestConnection keeps for their connections.
inline constexpr size_t kRestIdleHandles = 16;

struct RestSettings {
  std::map<std::string, std::string> filter;  // instance filter (see Eligible)
  std::chrono::nanoseconds timeout{0};        // per request, unless the caller's deadline is earlier
  bool debug = false;
  std::vector<RestMiddleware> middlewares;  // run in order
};

class RestConnection {
 public:
  // Reads the registry once and starts following it. Zero instances is not a
  // failure (requests fail until one appears); a registry that cannot be
  // read is.
  static base::Result<std::unique_ptr<RestConnection>> Dial(std::string service, std::shared_ptr<Registry> registry,
                                                      RestSettings settings);
  ~RestConnection();
  RestConnection(const RestConnection&) = delete;
  RestConnection& operator=(const RestConnection&) = delete;

  // Stops following the registry; requests after it fail.
  void Close();

  // Sends `req` to the next instance. Errors: a middleware's error;
  // "no instance of service <name>"; the transfer's failure; for an answer
  // outside 200..299, the platform API error its body holds (ParseBody).
  base::Result<RestResponse> Do(const base::Context& ctx, RestRequest req);

  // Base URLs ("http://127.0.0.1:8000") of the instances that receive requests.
  std::vector<std::string> Endpoints() const;
  const std::string& service() const { return service_; }

 private:
  RestConnection(std::string service, std::shared_ptr<Registry> registry, RestSettings settings);
  void Reconcile(const std::vector<ServiceInstance>& instances);
  void Refresh();
  base::Result<std::string> Pick();

  const std::string service_;
  const std::shared_ptr<Registry> registry_;
  const RestSettings settings_;

  mutable std::mutex mu_;
  std::vector<std::string> endpoints_;  // guarded by mu_
  uint64_t next_ = 0;                   // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  httpclient::Pool pool_{{.max_idle_handles = kRestIdleHandles}};
  std::unique_ptr<EtcdWatch> watch_;
};

}  // namespace trel::apiclient
