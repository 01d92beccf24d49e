/*
 * An HTTP handler answers the probe and metrics paths itself and passes other paths to an optional
 * fallback. Readiness holds the named checks that /readyz runs afresh on each request. The handler
 * keeps its own copy of the renderer but only a pointer to the Readiness, so checks can still be
 * added while it serves.
 */
#include "sdk/driver/operator_endpoints.h"

#include <algorithm>

#include "json/writer.h"

namespace trel::sdk::driver {

void Readiness::Add(std::string name, std::function<bool()> ready) {
  std::lock_guard lk(mu_);
  // Replacing a check in place keeps its original position in the reported order.
  auto same = std::find_if(checks_.begin(), checks_.end(), [&](const auto& c) { return c.first == name; });
  if (same != checks_.end()) {
    same->second = std::move(ready);
  } else {
    checks_.emplace_back(std::move(name), std::move(ready));
  }
}

std::vector<std::string> Readiness::NotReady() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> failing;
  for (const auto& [name, ready] : checks_) {
    // The checks run while mu_ is held. A check that calls Add or NotReady on the same object
    // would deadlock, and a slow one holds up other probes.
    if (!ready()) failing.push_back(name);
  }
  return failing;
}

namespace {

class OperatorHandler final : public http::HttpHandler {
 public:
  OperatorHandler(OperatorEndpoints endpoints, std::shared_ptr<http::HttpHandler> fallback)
      : endpoints_(std::move(endpoints)), fallback_(std::move(fallback)) {}

  void ServeHTTP(http::ResponseWriter& w, http::HttpRequest& r) override {
    // Without a renderer, /metrics is treated like any foreign path: it goes to the fallback if
    // there is one, else gets a 404.
    const bool ours = r.path == "/healthz" || r.path == "/readyz" || (r.path == "/metrics" && endpoints_.metrics);
    if (!ours) {
      if (fallback_) return fallback_->ServeHTTP(w, r);
      return Answer(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
    }
    if (r.method != "GET" && r.method != "HEAD") {
      return Answer(w, 405, "text/plain; charset=utf-8", "method not allowed\n");
    }
    if (r.path == "/healthz") return Answer(w, 200, "text/plain; charset=utf-8", "ok\n");
    if (r.path == "/metrics") return Answer(w, 200, "text/plain; version=0.0.4; charset=utf-8", endpoints_.metrics());
    std::vector<std::string> not_ready;
    // With no Readiness the list stays empty, which reads as ready.
    if (endpoints_.readiness != nullptr) not_ready = endpoints_.readiness->NotReady();
    if (not_ready.empty()) return Answer(w, 200, "application/json", "{\"ready\":true}\n");
    std::string body = "{\"ready\":false,\"notReady\":[";
    for (size_t i = 0; i < not_ready.size(); ++i) {
      if (i > 0) body += ',';
      // Check names are free text, so they are written through the JSON writer instead of being
      // joined in raw.
      json::AppendString(body, not_ready[i]);
    }
    body += "]}\n";
    Answer(w, 503, "application/json", body);
  }

 private:
  static void Answer(http::ResponseWriter& w, int code, std::string_view type, const std::string& body) {
    w.Header().Set("Content-Type", type);
    w.Header().Set("Connection", "close");
    (void)w.WriteHeader(code);
    (void)w.Write(body);  // left out of a HEAD reply by the writer
  }

  const OperatorEndpoints endpoints_;
  const std::shared_ptr<http::HttpHandler> fallback_;
};

}  // namespace

std::shared_ptr<http::HttpHandler> NewOperatorHandler(OperatorEndpoints endpoints,
                                                      std::shared_ptr<http::HttpHandler> fallback) {
  return std::make_shared<OperatorHandler>(std::move(endpoints), std::move(fallback));
}

}  // namespace trel::sdk::driver
