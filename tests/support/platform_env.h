// Test support: a real etcd server plus platform-sim instances registered
// in it, and platform API clients made against them.
//
//   auto env = PlatformEnv::Start();                       // ASSERT_TRUE(env.ok())
//   auto sim = (*env)->StartSim("core-1");                 // registered as core and spm
//   auto h = (*env)->NewClient(TenantConfig());            // ClientHandle
//
// Header-only: link trel::apiclient, trel::platform_sim and trel::test_support.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/etcd.h"
#include "base/error.h"
#include "platform-sim/platform_sim.h"
#include "config/store.h"
#include "support/etcd.h"

namespace trel::testsupport {

inline constexpr const char* kTestAK = "ak-test";
inline constexpr const char* kTestSK = "sk-secret-value";

// A client configuration for "tenant" tokens with the test keys.
inline apiclient::Config TenantConfig() {
  apiclient::Config c;
  c.type = "tenant";
  c.ak = kTestAK;
  c.sk = kTestSK;
  c.timeout = 10;
  return c;
}

class PlatformEnv {
 public:
  static base::Result<std::unique_ptr<PlatformEnv>> Start() {
    std::unique_ptr<PlatformEnv> env(new PlatformEnv());
    ASSIGN_OR_RETURN(env->server_, EtcdServer::Start());
    apiclient::EtcdConfig ec;
    ec.endpoints = {env->server_->endpoint()};
    ec.dial_timeout = std::chrono::seconds(5);
    ASSIGN_OR_RETURN(env->etcd_, apiclient::EtcdClient::New(ec));
    return env;
  }

  apiclient::EtcdClient& etcd() { return *etcd_; }
  std::shared_ptr<apiclient::EtcdClient> etcd_ptr() { return etcd_; }
  EtcdServer& server() { return *server_; }

  // Removes every registry record and configuration-centre key.
  base::Status Reset() {
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
    auto r = etcd_->Delete(ctx, "/", /*prefix=*/true);
    if (!r.ok()) return r.error();
    return base::Ok();
  }

  // A platform-sim registered as "core" and "spm" under `id`.
  base::Result<std::unique_ptr<platformsim::PlatformSim>> StartSim(
      const std::string& id, const std::map<std::string, std::string>& metadata = {},
      std::chrono::seconds token_ttl = std::chrono::seconds(3600)) {
    platformsim::Options o;
    o.ak = kTestAK;
    o.sk = kTestSK;
    o.token_ttl = token_ttl;
    ASSIGN_OR_RETURN(auto sim, platformsim::PlatformSim::Start(o));
    RETURN_IF_ERROR(sim->Register(*etcd_, id, metadata));
    return sim;
  }

  // NewClient with a fresh store of its own (store() afterwards), the given
  // environment and fast health checks.
  base::Result<apiclient::ClientHandle> NewClient(apiclient::Config config,
                                                  std::vector<std::pair<std::string, std::string>> environ = {}) {
    apiclient::ClientOptions o;
    o.environ = [environ] { return environ; };
    stores_.push_back(std::make_unique<config::Store>(
        [](const std::string&) { return std::optional<std::string>(); }));
    o.store = stores_.back().get();
    o.health_interval = std::chrono::milliseconds(200);
    return apiclient::NewClient(etcd_, std::move(config), std::move(o));
  }

  // The store of the last NewClient.
  config::Store& store() { return *stores_.back(); }

 private:
  PlatformEnv() = default;
  std::unique_ptr<EtcdServer> server_;
  std::shared_ptr<apiclient::EtcdClient> etcd_;
  std::vector<std::unique_ptr<config::Store>> stores_;
};

// Polls `cond` until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval
  }
  return cond();
}

}  // namespace trel::testsupport
