/*
 * Brings the driver process up in a fixed order: configuration, listening port, etcd client,
 * platform client, script libraries, then the HTTP driver handed to the application object. Each
 * step uses the results of earlier ones, and a required step that fails ends the process through
 * log.Fatalf. The lines after such a check dereference the result, so they rely on Fatalf not
 * returning. The profiling listener is the exception: its failure is only logged.
 */
#include "cmd/entry.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/config.h"
#include "apiclient/etcd.h"
#include "base/context.h"
#include "base/error.h"
#include "http/diagnostics.h"
#include "internal/service/http_server.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "scriptlib/vm.h"

namespace trel::cmd {

namespace {

// Everything the entry logs carries this module name.
constexpr const char* kModule = "执行指令";

// The profiling listener's address when the key "pprof" is true.
constexpr const char* kProfilingAddress = ":10042";

logger::Logger EntryLogger() {
  return logger::Default().WithContext(logger::NewModuleContext(base::Context::Background(), kModule));
}

}  // namespace

// Trims, takes one optional sign, then reads digits one by one: " 8080\n" gives 8080 and "-5"
// gives -5, which Run treats as no port. The limit applies to the magnitude, so "-70000" is out of
// range too.
base::Result<int> ParsePort(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  // For blank text b is npos, which substr would reject with an exception, so that case becomes an
  // empty view.
  std::string_view t = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  auto syntax = [&](const char* why) {
    return base::Errorf("strconv.Atoi: parsing %q: %s", std::string(t), why);
  };
  if (t.empty()) return syntax("invalid syntax");
  size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  // A sign with no digit after it is refused here; the loop below would not run and would yield 0.
  if (i == t.size()) return syntax("invalid syntax");
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return syntax("invalid syntax");
    v = v * 10 + (t[i] - '0');
    // Checking after every digit keeps v at 655359 or less, so a digit string of any length cannot
    // overflow it.
    if (v > 65535) return syntax("value out of range");
  }
  return static_cast<int>(negative ? -v : v);
}

void Run(int argc, char** argv) {
  sdk::driver::LoadConfigOrExit(argc, argv);
  // A peer that goes away must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const logger::Logger log = EntryLogger();
  log.Infoln("版本: ", Version());

  config::Store& store = config::ProcessStore();

  int port = 0;
  // The environment wins over the configuration file. A variable that is set but empty still
  // counts as given, fails to parse and ends the start-up, whereas "0" or a negative number parses
  // and falls through to server.port.
  if (const char* env = std::getenv("CONFIG_PORT"); env != nullptr) {
    log.Infof("从环境变量读取到监听端口: %s", env);
    base::Result<int> parsed = ParsePort(env);
    if (!parsed.ok()) log.Fatalf("解析环境变量监听端口 [CONFIG_PORT=%s] 失败, %+v", env, parsed.error());
    port = *parsed;
  }
  if (port < 1) {
    // A value that is not a port counts as missing.
    uint16_t configured = 0;
    // A failed decode is not reported here: port stays below 1 and the check that follows ends the
    // process. Decoding into 16 bits leaves no room for a number above 65535.
    if (store.Decode("server.port", configured).ok()) port = configured;
  }
  if (port < 1) log.Fatalf("未找到驱动监听端口配置");
  log.Infof("监听端口: %d", port);
  base::Result<internal::service::ServerSettings> limits = internal::service::ReadServerSettings(store);
  if (!limits.ok()) log.Fatalf("%s", limits.error());
  internal::service::PrepareOpenFiles(*limits);

  apiclient::EtcdConfig etcd_config;
  if (base::Status st = store.Decode("etcd", etcd_config); !st.ok()) {
    log.Fatalf("读取 etcd 配置失败, %+v", st.error());
  }
  // The configuration is logged through WithoutPassword, here and in the failure message below,
  // rather than as it stands.
  log.Infof("etcd config: %+v", etcd_config.WithoutPassword());
  base::Result<std::shared_ptr<apiclient::EtcdClient>> etcd = apiclient::EtcdClient::New(etcd_config);
  if (!etcd.ok()) log.Fatalf("创建 etcd 客户端失败, config = %+v, %+v", etcd_config.WithoutPassword(), etcd.error());

  apiclient::Config client_config;
  if (base::Status st = store.Decode("grpcClient", client_config); !st.ok()) {
    log.Fatalf("读取 grpc 客户端配置失败, %+v", st.error());
  }
  base::Result<apiclient::ClientHandle> client = apiclient::NewClient(*etcd, client_config);
  if (!client.ok()) {
    log.Fatalf("创建 grpc 客户端失败, config = %+v, %+v", client_config.WithoutSK(), client.error());
  }

  // The script libraries are read and checked once, before any table is served.
  if (base::Status st = scriptlib::Init(scriptlib::DefaultPackagesDir()); !st.ok()) log.Fatalf("%s", st.error());

  internal::service::HttpServerDriver::Options options;
  base::Result<internal::service::CommandLimits> command_limits = internal::service::ReadCommandLimits(store);
  if (!command_limits.ok()) log.Fatalf("读取指令请求配置失败, %+v", command_limits.error());
  options.command_limits = *command_limits;

  std::unique_ptr<sdk::driver::Application> app =
      sdk::driver::NewApp({.shutdown_timeout = limits->shutdown_timeout});
  options.server = *limits;
  // Cfg() is read each time the placement is asked for, not once here, so a group id that changes
  // later is picked up.
  options.placement = [] {
    const sdk::driver::Config& cfg = sdk::driver::Cfg();
    return internal::model::Placement{.group = cfg.group_id.Get(), .project = cfg.project};
  };
  // The driver lives in this stack frame and the readiness check holds a reference to it. That
  // holds up because Run never returns.
  internal::service::HttpServerDriver driver(client->client, port, std::move(options));
  app->readiness().Add("routes", [&driver] { return driver.Serving(); });

  // Served until the process ends; without it the driver runs on.
  std::unique_ptr<http::DiagnosticsServer> diagnostics;
  if (store.GetBool("pprof")) {
    // The logger is captured by value, so the callback does not depend on this block's variables.
    // It serves both the running listener and a failed start.
    auto failed = [log](const base::Error& err) { log.Errorf("%v", err); };
    auto started = http::DiagnosticsServer::Start(
        kProfilingAddress, failed, http::DiagnosticsPolicy(),
        sdk::driver::NewOperatorHandler(app->operator_endpoints(), http::NewDiagnosticsHandler()));
    if (started.ok()) {
      // Ownership moves to the outer pointer; left in started, the server would be destroyed at
      // the end of this block.
      diagnostics = std::move(*started);
    } else {
      failed(started.error());
    }
  }
  // This has to stay last: the call keeps the process running until it ends, so a step placed
  // after it would not take effect.
  app->Start(driver);
}

}  // namespace trel::cmd
