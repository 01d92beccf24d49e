#include "apiclient/rest.h"

#include <curl/curl.h>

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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<HttpHeaders*>(out);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer (after a 100 Continue, say)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  };
  headers->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

// Ends the transfer when the caller's context is done.
int Progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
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
  GlobalInit();
  std::unique_ptr<RestConnection> conn(
      new RestConnection(std::move(service), std::move(registry), std::move(settings)));
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  ASSIGN_OR_RETURN(auto listed, conn->registry_->List(ctx, conn->service_));
  conn->Reconcile(listed.first);
  RestConnection* self = conn.get();
  conn->watch_ = conn->registry_->etcd().Watch(conn->registry_->ServiceKey(conn->service_), listed.second + 1,
                                               [self](const std::vector<EtcdEvent>&) { self->Refresh(); });
  return conn;
}

RestConnection::~RestConnection() {
  Close();
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void RestConnection::Close() {
  {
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
  if (!listed.ok()) {
    logger::Logger().Errorf("discovery: %s: %s", service_, listed.error().message());
    return;
  }
  Reconcile(listed->first);
}

void RestConnection::Reconcile(const std::vector<ServiceInstance>& instances) {
  std::set<std::string> wanted;
  for (const ServiceInstance* inst : FilterInstances(service_, settings_.filter, instances, "http")) {
    for (const auto& ep : inst->endpoints) {
      std::string base = HttpBase(ep);
      if (!base.empty()) wanted.insert(std::move(base));
    }
  }
  std::lock_guard lock(mu_);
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
  return endpoints_[next_++ % endpoints_.size()];
}

void* RestConnection::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void RestConnection::GiveHandle(void* handle) {
  curl_easy_reset(static_cast<CURL*>(handle));  // keeps its live connections
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= 16) {
    curl_easy_cleanup(static_cast<CURL*>(handle));
    return;
  }
  idle_.push_back(handle);
}

base::Result<RestResponse> RestConnection::Do(const base::Context& ctx, RestRequest req) {
  ClientTransport tr;
  tr.service = service_;
  tr.operation = req.path.substr(0, req.path.find('?'));
  if (const auto* headers = ctx.Value<HttpHeaders>(kClientHeadersKey)) tr.headers = *headers;
  base::Context call = ctx.WithValue(kClientTransportKey, std::move(tr));
  for (const auto& step : settings_.middlewares) RETURN_IF_ERROR(step(call, req));
  RETURN_IF_ERROR(call.Err());

  ASSIGN_OR_RETURN(std::string base, Pick());
  if (!req.path.starts_with('/')) req.path.insert(req.path.begin(), '/');
  std::string url = base + req.path;

  // The earlier of the caller's deadline and the service's time limit.
  std::optional<std::chrono::milliseconds> limit;
  if (settings_.timeout.count() > 0) limit = std::chrono::ceil<std::chrono::milliseconds>(settings_.timeout);
  if (auto d = call.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - base::Clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (!limit || left < *limit) limit = left;
  }

  CURL* h = static_cast<CURL*>(TakeHandle());
  if (h == nullptr) return base::Error("curl_easy_init failed");
  RestResponse resp;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for large bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  GiveHandle(h);

  if (rc != CURLE_OK && call.Done()) return call.Err().error();
  if (rc != CURLE_OK) return base::Error(base::Sprintf("%s %s: %s", req.method, url, curl_easy_strerror(rc)));
  resp.status = static_cast<int>(status);
  if (resp.status < 200 || resp.status > 299) return errors::ParseBody(resp.status, resp.body);
  return resp;
}

}  // namespace trel::apiclient
