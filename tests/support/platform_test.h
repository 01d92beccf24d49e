// The suite fixture of tests against the platform: one etcd server per
// suite, emptied before every test, platform-sim instances and API clients
// on it (cleaned up after each test).
#pragma once

#include <gtest/gtest.h>

#include "support/platform_env.h"

namespace trel::testsupport {

// Shares one environment between the tests of a suite through the static env_, while clients
// belong to the single test that made them. Sims are handed to the test, which owns them.
class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = PlatformEnv::Start();
    ASSERT_TRUE(env.ok()) << env.error().message();
    // Held as a raw pointer so that TearDownTestSuite decides when the server goes, not static
    // destruction at exit.
    env_ = std::move(*env).release();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // A failed assertion in SetUpTestSuite leaves env_ null; this turns it into a test failure
    // instead of a null dereference.
    ASSERT_NE(env_, nullptr);
    ASSERT_TRUE(env_->Reset().ok());
  }
  void TearDown() override {
    for (auto& h : handles_) h.cleanup();
  }

  PlatformEnv& env() { return *env_; }
  base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::seconds(10)); }

  std::unique_ptr<platformsim::PlatformSim> Sim(const std::string& id,
                                                const std::map<std::string, std::string>& md = {},
                                                std::chrono::seconds ttl = std::chrono::seconds(3600)) {
    auto sim = env_->StartSim(id, md, ttl);
    EXPECT_TRUE(sim.ok()) << sim.error().message();
    // Failure is recorded without ending the test, so callers have to expect null, as with
    // NewClient.
    return sim.ok() ? std::move(*sim) : nullptr;
  }
  std::shared_ptr<apiclient::Client> NewClient(apiclient::Config c = TenantConfig(),
                                    std::vector<std::pair<std::string, std::string>> environ = {}) {
    auto h = env_->NewClient(std::move(c), std::move(environ));
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h.ok()) return nullptr;
    // Kept so that TearDown can run its cleanup.
    handles_.push_back(*h);
    return h->client;
  }

  static PlatformEnv* env_;
  std::vector<apiclient::ClientHandle> handles_;
};

inline PlatformEnv* PlatformTest::env_ = nullptr;

}  // namespace trel::testsupport
