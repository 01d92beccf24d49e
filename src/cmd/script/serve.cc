/*
 * Runs the driver's HTTP server until a stop signal comes. RunServe turns flags and configuration
 * into a ServeOptions and rejects bad ones; Serve then brings up the broker queue, the application
 * object, the operators' endpoints and the driver, and waits. The order matters: signals are
 * blocked first, the driver stops before the queue is cleaned, and the totals are printed last.
 * Messages go to standard error, which keeps standard output for the points.
 */
#include "cmd/script/serve.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cmd/script/printing_app.h"
#include "internal/service/http_server.h"
#include "internal/service/server_settings.h"
#include "metrics/ingestor.h"
#include "http/diagnostics.h"
#include "sdk/driver/operator_endpoints.h"

namespace trel::cmd::script {

namespace {

using namespace std::chrono_literals;
using internal::service::HttpServerDriver;

// An unset variable reads as an empty string, so callers cannot tell the two apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct ServeOptions {
  int port = 0;
  PointOutput output = PointOutput::kPrinted;
  std::optional<sdk::conn::mq::Config> broker;
  std::optional<std::string> operators_address;
};

int Serve(const std::string& instance, const ServeOptions& opts, const internal::service::ServerSettings& settings) {
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask. A thread without it could receive SIGINT with its default
  // action, which ends the process before the driver is stopped.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const std::optional<sdk::conn::mq::Config>& broker = opts.broker;
  std::optional<sdk::conn::mq::Queue> queue;
  if (broker) {
    auto q = sdk::conn::mq::NewMQ(*broker);
    if (!q.ok()) return Fail(q.error().message());
    queue = std::move(*q);
  }
  internal::service::PrepareOpenFiles(settings);
  PrintingApp app(std::cout, opts.output, queue ? queue->mq.get() : nullptr,
                  broker ? broker->timeout : std::chrono::nanoseconds{});
  HttpServerDriver driver(nullptr, opts.port, HttpServerDriver::Options{.start_wait = 200ms, .server = settings});
  // The operators' endpoints: ready once the routes serve and the broker,
  // when there is one, is connected.
  sdk::driver::Readiness readiness;
  readiness.Add("routes", [&driver] { return driver.Serving(); });
  if (queue) readiness.Add("queue", [&queue] { return queue->mq->Connected(); });
  // Declared after the queue, driver and readiness its handlers refer to, so it is destroyed
  // before them.
  std::unique_ptr<http::DiagnosticsServer> operators;
  if (opts.operators_address) {
    // The gauge is set at each rendering, so it shows the connection as it is at that moment.
    auto render = [&queue, &broker] {
      if (queue) {
        metrics::Ingestor()
            .queue_up.With({sdk::conn::mq::QueueTypeName(broker->type)})
            .Set(queue->mq->Connected() ? 1 : 0);
      }
      return metrics::Default().Render();
    };
    auto started = http::DiagnosticsServer::Start(
        *opts.operators_address, nullptr, http::DiagnosticsPolicy(),
        sdk::driver::NewOperatorHandler(sdk::driver::OperatorEndpoints{.metrics = render, .readiness = &readiness}));
    if (!started.ok()) return Fail("--metrics: " + started.error().message());
    operators = std::move(*started);
    std::cerr << "trelmovan-script: operators' endpoints on :" << operators->port() << std::endl;
  }
  const base::Context ctx = base::Context::Background();
  // Called after the driver's Stop, so the queue is still there for anything published while the
  // driver is stopping.
  auto finish = [&] {
    if (queue && queue->clean) queue->clean();
  };
  if (base::Status st = driver.Start(ctx, app, instance); !st.ok()) return Fail(st.error().message());
  // Start can succeed with no table registered; ending here with status 1 avoids waiting for
  // requests that no route would take.
  if (driver.srv() == nullptr || driver.srv()->handlers().empty()) {
    std::cerr << "trelmovan-script: no table was registered (see the log)\n";
    (void)driver.Stop(ctx, app);
    finish();
    return 1;
  }
  // With port 0 the system picks the port, so the number printed is read back from the server.
  std::cerr << "trelmovan-script: listening on :" << driver.srv()->port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (void)driver.Stop(ctx, app);
  finish();
  std::cerr << "trelmovan-script: points written " << app.points() << ", failed " << app.failed() << std::endl;
  return 0;
}

}  // namespace

int RunServe(const Invocation& inv) {
  const Args& args = inv.args;
  const std::string* port = args.Value("port");
  if (port == nullptr) return Usage("--port is required");
  ServeOptions opts;
  try {
    opts.port = std::stoi(*port);
  } catch (const std::exception&) {
    // A value that is no number, or too large for an int, joins the range check below as -1.
    opts.port = -1;
  }
  if (opts.port < 0 || opts.port > 65535) return Usage("--port must be 0..65535");
  // --drop-points wins when both switches are given.
  if (args.Switch("drop-points")) {
    opts.output = PointOutput::kDropped;
  } else if (args.Switch("quiet")) {
    opts.output = PointOutput::kCounted;
  }
  // The broker flags pick the broker and its address; the rest of its
  // settings come from the configuration.
  const bool configured_file = args.Value("config") != nullptr;
  std::optional<sdk::conn::mq::Config>& broker = opts.broker;
  // Replaces the broker settings as a whole, so the address has to be set after this call.
  auto configured = [&](const char* type) -> sdk::conn::mq::Config& {
    broker = configured_file ? inv.settings.mq : sdk::conn::mq::Config{};
    broker->type = type;
    return *broker;
  };
  // Each comparison adds 0 or 1: --mqtt with --kafka gives 2 and is refused, while none gives 0
  // and means no broker.
  if ((args.Value("mqtt") != nullptr) + (args.Value("kafka") != nullptr) + (args.Value("rabbit") != nullptr) > 1) {
    return Usage("--mqtt, --kafka and --rabbit exclude each other");
  }
  if (const std::string* mqtt = args.Value("mqtt")) {
    auto address = HostPort(*mqtt);
    if (!address) return Usage("--mqtt takes HOST:PORT");
    configured("mqtt");
    broker->mqtt.host = address->first;
    broker->mqtt.port = address->second;
  } else if (const std::string* kafka = args.Value("kafka")) {
    auto brokers = KafkaBrokers(*kafka);
    if (!brokers) return Usage("--kafka takes HOST:PORT,...");
    configured("kafka").kafka.brokers = std::move(*brokers);
  } else if (const std::string* rabbit = args.Value("rabbit")) {
    auto address = HostPort(*rabbit);
    if (!address) return Usage("--rabbit takes HOST:PORT");
    configured("rabbit");
    broker->rabbit.host = address->first;
    broker->rabbit.port = address->second;
    // The environment's credentials win over the configuration's.
    if (std::string user = Env("RABBIT_USER"); !user.empty() || !configured_file) broker->rabbit.username = user;
    // With --config an empty variable leaves the configured password in place; without it the
    // variable's value is taken even when empty.
    if (std::string password = Env("RABBIT_PASSWORD"); !password.empty() || !configured_file) {
      broker->rabbit.password = password;
    }
    // The flag wins, then an exchange already in the settings, then the name below.
    if (const std::string* exchange = args.Value("exchange")) {
      broker->rabbit.exchange = *exchange;
    } else if (broker->rabbit.exchange.empty()) {
      broker->rabbit.exchange = "trelmovan";
    }
  }
  if (const std::string* address = args.Value("metrics")) {
    // ":PORT" listens on every local address.
    if (!HostPort(address->starts_with(':') ? "0.0.0.0" + *address : *address)) {
      return Usage("--metrics takes HOST:PORT");
    }
    opts.operators_address = *address;
  }
  return Serve(inv.instance, opts, inv.settings.server);
}

}  // namespace trel::cmd::script
