/*
 * Exercises the etcd client against a real server process: connecting, prefix reads, watches and
 * password login. The EtcdClientTest cases share one server for the whole suite, so each uses its
 * own key prefix to stay clear of the others. The configuration and range-end cases need no
 * server, and the login case starts its own because it switches authentication on.
 */
#include "apiclient/etcd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "support/etcd.h"
#include "support/platform_env.h"

namespace trel::apiclient {
namespace {

using testsupport::EtcdServer;

class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = EtcdServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The suite owns the server through a raw static pointer from here until TearDownTestSuite
    // deletes it.
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; callers must
  // check for null before going on.
  std::shared_ptr<EtcdClient> Connect() {
    EtcdConfig c;
    c.endpoints = {server_->endpoint()};
    auto client = EtcdClient::New(c);
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? *client : nullptr;
  }
  // Each call makes a new context, so the five seconds count per request and not per test.
  base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::seconds(5)); }
  static EtcdServer* server_;
};
EtcdServer* EtcdClientTest::server_ = nullptr;

TEST(EtcdClientConfig, NoEndpointIsRefused) {
  EtcdConfig c;
  // A list that holds just an empty string counts as having no endpoint.
  c.endpoints = {""};
  auto client = EtcdClient::New(c);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "etcdclient: no available endpoints");
}

TEST(EtcdClientConfig, DialTimeoutFailsWhenNothingListens) {
  EtcdConfig c;
  c.endpoints = {"127.0.0.1:1"};
  // Kept short because New waits for the connection and fails once this time has run out.
  c.dial_timeout = std::chrono::milliseconds(300);
  auto client = EtcdClient::New(c);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "context deadline exceeded");
}

TEST(EtcdClientConfig, PrintedWithoutPassword) {
  EtcdConfig c;
  c.endpoints = {"127.0.0.1:2379"};
  c.username = "root";
  c.password = "pa55word";
  std::string text = base::Sprintf("%+v", c.WithoutPassword());
  EXPECT_THAT(text, ::testing::HasSubstr("Username:root"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("pa55word")));
}

TEST(EtcdPrefix, RangeEndIncrementsTheLastByte) {
  // The range end is exclusive: raising the last byte from b to c covers every key that starts
  // with /a/b.
  EXPECT_EQ(PrefixRangeEnd("/a/b"), "/a/c");
  // 0xff cannot be raised, so it is dropped and the byte before it goes from a to b.
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff", 2)), "b");
  // An empty prefix means all keys; etcd reads a range end of one zero byte as no upper bound.
  EXPECT_EQ(PrefixRangeEnd(""), std::string(1, '\0'));
}

TEST_F(EtcdClientTest, PrefixReadReturnsOnlyKeysUnderThePrefixInKeyOrder) {
  auto etcd = Connect();
  ASSERT_NE(etcd, nullptr);
  // b is written before a so that the order of the answer is really tested, and /p10 shares /p1
  // but lacks the slash, so it must stay out.
  for (const char* k : {"/p1/b", "/p1/a", "/p10", "/p2/a"}) ASSERT_TRUE(etcd->Put(Ctx(), k, k).ok());
  auto range = etcd->Get(Ctx(), "/p1/", true);
  ASSERT_TRUE(range.ok()) << range.error().message();
  ASSERT_EQ(range->kvs.size(), 2u);
  EXPECT_EQ(range->kvs[0].key, "/p1/a");
  EXPECT_EQ(range->kvs[1].key, "/p1/b");
  EXPECT_GT(range->revision, 0);
  auto one = etcd->Get(Ctx(), "/p10");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "/p10");
}

TEST_F(EtcdClientTest, WatchSeesPutsAndDeletesUnderThePrefix) {
  auto etcd = Connect();
  ASSERT_NE(etcd, nullptr);
  std::mutex mu;
  std::vector<std::string> seen;
  // The callback takes mu because seen is also read by the test body while events arrive.
  auto watch = etcd->Watch("/w/", 0, [&](const std::vector<EtcdEvent>& events) {
    std::lock_guard lock(mu);
    for (const auto& e : events) seen.push_back((e.type == EtcdEvent::Type::kPut ? "put " : "del ") + e.kv.key);
  });
  auto snapshot = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  // The watch is created asynchronously: write until the first event shows.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    (void)etcd->Put(Ctx(), "/w/a", "1");
    return !snapshot().empty();
  }));
  ASSERT_TRUE(etcd->Put(Ctx(), "/other", "x").ok());
  ASSERT_TRUE(etcd->Delete(Ctx(), "/w/a").ok());
  // The loop above may have put the key several times, so the last event is checked and not the
  // number of events. /other was written before the delete, so a leaked event for it would already
  // be in the list.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return snapshot().back() == "del /w/a"; }));
  for (const auto& s : snapshot()) EXPECT_THAT(s, ::testing::EndsWith("/w/a"));
  // The callback refers to mu and seen, so the watch is stopped while both still exist.
  watch->Stop();
}

}  // namespace
}  // namespace trel::apiclient

namespace trel::apiclient {
namespace {

// With auth enabled on the server, a user name and password give a token
// that every call carries; a wrong password fails New.
TEST(EtcdClientAuth, UserAndPasswordAuthenticate) {
  auto server = EtcdServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::string ep = "--endpoints=" + (*server)->endpoint();
  std::string etcdctl = "ETCDCTL_API=3 /usr/bin/etcdctl " + ep;
  // The root user has to exist first, since etcd refuses to enable authentication without it.
  ASSERT_EQ(std::system((etcdctl + " user add root:rootpw >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((etcdctl + " auth enable >/dev/null 2>&1").c_str()), 0);

  EtcdConfig c;
  c.endpoints = {(*server)->endpoint()};
  c.username = "root";
  c.password = "rootpw";
  auto client = EtcdClient::New(c);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  ASSERT_TRUE((*client)->Put(ctx, "/auth/k", "v").ok());
  auto got = (*client)->Get(ctx, "/auth/", true);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->kvs.size(), 1u);

  EtcdConfig anonymous = c;
  // Without a user name New does not log in and succeeds; the refusal comes with the first read.
  anonymous.username.clear();
  auto anon = EtcdClient::New(anonymous);
  ASSERT_TRUE(anon.ok());
  auto denied = (*anon)->Get(ctx, "/auth/", true);
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().message(), ::testing::StartsWith("rpc error: code = InvalidArgument"));

  c.password = "wrong";
  auto bad = EtcdClient::New(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("authentication failed"));
}

}  // namespace
}  // namespace trel::apiclient
