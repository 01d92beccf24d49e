/*
 * Sends HTTP requests to the instances of one service, choosing among base URLs that a registry
 * watch keeps current. Dial lists the instances once, and later the watch callback lists them
 * again; both paths end in Reconcile, which swaps in the new list under the mutex that Pick takes.
 * Do puts a ClientTransport into the call's context, runs the middlewares on its own copy of the
 * request, and only then picks an endpoint and hands the transfer to the pool.
 */
#include "apiclient/rest.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "errors/response_error.h"
#include "logger/logger.h"

namespace trel::apiclient {
namespace {

inline constexpr base::ContextKey kClientHeadersKey{"apiclient.client-headers"};
inline constexpr base::ContextKey kClientTransportKey{"apiclient.client-transport"};

// "http://127.0.0.1:8000/x?y" -> "http://127.0.0.1:8000"; empty for other schemes.
std::string HttpBase(std::string_view endpoint) {
  constexpr std::string_view kScheme = "http://";
  if (!endpoint.starts_with(kScheme)) return "";
  std::string_view host = endpoint.substr(kScheme.size());
  host = host.substr(0, host.find_first_of("?/"));
  if (host.empty()) return "";
  return std::string(kScheme) + std::string(host);
}

}  // namespace

const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void SetHeader(HttpHeaders& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

base::Context WithClientHeaders(const base::Context& ctx, HttpHeaders headers) {
  // Appends to the headers already carried, so a name may occur twice; HttpToken sets them in
  // order and the later one wins: X: 1 followed by X: 2 sends X: 2.
  if (const auto* before = ctx.Value<HttpHeaders>(kClientHeadersKey)) {
    HttpHeaders all = *before;
    for (auto& h : headers) all.push_back(std::move(h));
    return ctx.WithValue(kClientHeadersKey, std::move(all));
  }
  return ctx.WithValue(kClientHeadersKey, std::move(headers));
}

const ClientTransport* FromClientContext(const base::Context& ctx) {
  return ctx.Value<ClientTransport>(kClientTransportKey);
}

RestMiddleware HttpToken(std::function<base::Result<std::string>()> token) {
  return [token = std::move(token)](const base::Context& ctx, RestRequest& req) -> base::Status {
    const ClientTransport* tr = FromClientContext(ctx);
    if (tr == nullptr) return errors::NewMsg("客户端上下文错误");
    // Copied before the Authorization check below, so a token the caller put in the context is
    // kept and `token` is not called. Request-Type is set afterwards and overrides the caller's.
    for (const auto& [k, v] : tr->headers) req.SetHeader(k, v);
    req.SetHeader("Request-Type", "service");
    if (req.Header("Authorization") == nullptr) {
      ASSIGN_OR_RETURN(std::string t, token());
      req.SetHeader("Authorization", base::Sprintf("Bearer %s", t));
    }
    return base::Ok();
  };
}

// --- RestConnection ---

RestConnection::RestConnection(std::string service, std::shared_ptr<Registry> registry, RestSettings settings)
    : service_(std::move(service)), registry_(std::move(registry)), settings_(std::move(settings)) {}

base::Result<std::unique_ptr<RestConnection>> RestConnection::Dial(std::string service,
                                                                   std::shared_ptr<Registry> registry,
                                                                   RestSettings settings) {
  std::unique_ptr<RestConnection> conn(
      new RestConnection(std::move(service), std::move(registry), std::move(settings)));
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  ASSIGN_OR_RETURN(auto listed, conn->registry_->List(ctx, conn->service_));
  // The first list goes in before the watch starts, so it cannot overwrite a newer one from the
  // watch thread.
  conn->Reconcile(listed.first);
  RestConnection* self = conn.get();
  // Starting at the listed revision + 1 leaves no gap: a list read at 41 is followed from 42. The
  // raw `self` stays valid because the object lives on the heap and its destructor stops the
  // watch.
  conn->watch_ = conn->registry_->etcd().Watch(conn->registry_->ServiceKey(conn->service_), listed.second + 1,
                                               [self](const std::vector<EtcdEvent>&) { self->Refresh(); });
  return conn;
}

RestConnection::~RestConnection() { Close(); }

void RestConnection::Close() {
  {
    // The lock is released before Stop, which joins the watch thread: that thread may be waiting
    // for mu_ in Reconcile, and holding it here would deadlock.
    std::lock_guard lock(mu_);
    closed_ = true;
    endpoints_.clear();
  }
  if (watch_) {
    watch_->Stop();
    watch_.reset();
  }
}

void RestConnection::Refresh() {
  auto listed = registry_->List(base::Context::Background().WithTimeout(std::chrono::seconds(10)), service_);
  // On failure the previous endpoints stay in use until a later event brings a successful list.
  if (!listed.ok()) {
    logger::Logger().Errorf("discovery: %s: %s", service_, listed.error().message());
    return;
  }
  Reconcile(listed->first);
}

void RestConnection::Reconcile(const std::vector<ServiceInstance>& instances) {
  // The set sorts and drops duplicates, so a base URL shared by two instances gets one turn and
  // the comparison with endpoints_ below does not depend on registry order.
  std::set<std::string> wanted;
  for (const ServiceInstance* inst : FilterInstances(service_, settings_.filter, instances, "http")) {
    for (const auto& ep : inst->endpoints) {
      std::string base = HttpBase(ep);
      if (!base.empty()) wanted.insert(std::move(base));
    }
  }
  std::lock_guard lock(mu_);
  // A Refresh that was under way when Close ran must not refill the emptied list.
  if (closed_) return;
  std::vector<std::string> next(wanted.begin(), wanted.end());
  if (settings_.debug && next != endpoints_) {
    logger::Logger().Infof("discovery: service %s http endpoints %v", service_, next);
  }
  endpoints_ = std::move(next);
}

std::vector<std::string> RestConnection::Endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_;
}

base::Result<std::string> RestConnection::Pick() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Error(base::Sprintf("http client of service %s is closed", service_));
  if (endpoints_.empty()) return base::Error(base::Sprintf("no instance of service %s", service_));
  // The counter runs on across list changes, and the modulo under the same lock keeps the index in
  // range: with 3 endpoints, 4 gives index 1; after a drop to 2, 5 gives index 1.
  return endpoints_[next_++ % endpoints_.size()];
}

base::Result<RestResponse> RestConnection::Do(const base::Context& ctx, RestRequest req) {
  ClientTransport tr;
  tr.service = service_;
  tr.operation = req.path.substr(0, req.path.find('?'));
  if (const auto* headers = ctx.Value<HttpHeaders>(kClientHeadersKey)) tr.headers = *headers;
  base::Context call = ctx.WithValue(kClientTransportKey, std::move(tr));
  for (const auto& step : settings_.middlewares) RETURN_IF_ERROR(step(call, req));
  // A middleware may have used up the time, for instance by fetching a token; stopping here leaves
  // the round-robin position untouched.
  RETURN_IF_ERROR(call.Err());

  ASSIGN_OR_RETURN(std::string base, Pick());
  if (!req.path.starts_with('/')) req.path.insert(req.path.begin(), '/');
  std::string url = base + req.path;

  auto failed = [&](std::string_view reason) {
    return base::Error(base::Sprintf("%s %s: %s", req.method, url, std::string(reason)));
  };
  base::Result<httpclient::Url> parsed = httpclient::Url::Parse(url);
  if (!parsed.ok()) return failed(parsed.error().message());
  // The time limit is the earlier of the caller's deadline and the service's.
  httpclient::Request out{.method = req.method,
                          .url = std::move(*parsed),
                          .no_body = req.method == "HEAD",
                          .timeout = settings_.timeout};
  for (const auto& [k, v] : req.headers) out.header_lines.push_back(k + ": " + v);
  // No "Expect: 100-continue" round trip for large bodies.
  out.header_lines.emplace_back("Expect:");
  if (!req.body.empty()) out.body = req.body;

  base::Result<httpclient::Response> answer = pool_.Do(call, out);
  // Once the context is done, its own error is returned in place of the transfer's, so callers can
  // tell cancellation from a network failure.
  if (!answer.ok() && call.Done()) return call.Err().error();
  if (!answer.ok()) {
    const auto* why = answer.error().As<httpclient::TransferError>();
    return failed(why != nullptr ? why->summary : answer.error().message());
  }
  RestResponse resp{.status = answer->status, .headers = std::move(answer->headers), .body = std::move(answer->body)};
  if (resp.status < 200 || resp.status > 299) return errors::ParseBody(resp.status, resp.body);
  return resp;
}

}  // namespace trel::apiclient
