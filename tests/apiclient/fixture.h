// The suite fixture of the API client tests: one etcd server per suite,
// emptied before every test.
#pragma once

#include <gtest/gtest.h>

#include "support/platform_env.h"

namespace trel::apiclient {

class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = testsupport::PlatformEnv::Start();
    ASSERT_TRUE(env.ok()) << env.error().message();
    // The suite takes ownership here and gives it up in TearDownTestSuite.
    env_ = std::move(*env).release();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // If the suite set-up failed, env_ is still null; stopping here keeps the test body from
    // dereferencing it.
    ASSERT_NE(env_, nullptr);
    ASSERT_TRUE(env_->Reset().ok());
  }
  void TearDown() override {
    // Runs the cleanup of each client made through NewClient, whether or not the test passed.
    for (auto& h : handles_) h.cleanup();
  }

  testsupport::PlatformEnv& env() { return *env_; }
  base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::seconds(10)); }

  // Reports a failed start and returns null; the caller owns the simulator and must keep it for as
  // long as it is needed.
  std::unique_ptr<platformsim::PlatformSim> Sim(const std::string& id,
                                                const std::map<std::string, std::string>& md = {},
                                                std::chrono::seconds ttl = std::chrono::seconds(3600)) {
    auto sim = env_->StartSim(id, md, ttl);
    EXPECT_TRUE(sim.ok()) << sim.error().message();
    return sim.ok() ? std::move(*sim) : nullptr;
  }
  std::shared_ptr<Client> NewClient(Config c = testsupport::TenantConfig(),
                                    std::vector<std::pair<std::string, std::string>> environ = {}) {
    auto h = env_->NewClient(std::move(c), std::move(environ));
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h.ok()) return nullptr;
    // Keeps the handle, so cleanup still happens when the test drops its client pointer.
    handles_.push_back(*h);
    return h->client;
  }

  static testsupport::PlatformEnv* env_;
  std::vector<ClientHandle> handles_;
};

// inline lets several source files include this header and still share one definition.
inline testsupport::PlatformEnv* PlatformTest::env_ = nullptr;

}  // namespace trel::apiclient
