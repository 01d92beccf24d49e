// What operators and container platforms ask the driver: its metrics for
// Prometheus, whether it lives, and whether it is ready for traffic.
//
//   /metrics  the exposition in Prometheus's text format 0.0.4;
//   /healthz  200 "ok" while the process serves;
//   /readyz   200 {"ready":true} when every readiness check passes, else
//             503 {"ready":false,"notReady":["queue",...]} naming those
//             that do not, in the order they were added.
//
//   Readiness ready;
//   ready.Add("queue", [&] { return queue.mq->Connected(); });
//   auto handler = NewOperatorHandler({.metrics = render, .readiness = &ready});
//
// Neither answer waits: the checks and the rendering read what is already
// known (a flag, a counter) and never call a script or a broker. GET and
// HEAD only (405 otherwise); other paths go to `fallback` (the diagnostics
// endpoints, http::NewDiagnosticsHandler), else 404. Every answer closes its
// connection: probes and scrapes come now and then.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace trel::sdk::driver {

// Named checks of readiness. Thread-safe; checks must be cheap and must
// not block.
class Readiness {
 public:
  // Adds a check; a later one of the same name replaces it.
  void Add(std::string name, std::function<bool()> ready);
  // The names of the checks that fail now, in the order they were added.
  std::vector<std::string> NotReady() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::function<bool()>>> checks_;  // guarded by mu_
};

struct OperatorEndpoints {
  // Renders the metrics; null: /metrics answers 404.
  std::function<std::string()> metrics;
  // The checks of /readyz; null: always ready. Must outlive the handler.
  const Readiness* readiness = nullptr;
};

std::shared_ptr<http::HttpHandler> NewOperatorHandler(OperatorEndpoints endpoints,
                                                      std::shared_ptr<http::HttpHandler> fallback = nullptr);

}  // namespace trel::sdk::driver
