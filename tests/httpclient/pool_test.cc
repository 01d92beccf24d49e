/*
 * Checks the HTTP client pool against a simulated device that answers over real connections. Each
 * transfer test sets the peer's answer, sends a request with Pool::Do, and inspects either the
 * response or the TransferError carried inside the returned error. The peer must be started before
 * a URL can be taken from it. TimeLimit is a plain calculation and is tested with a fixed time
 * instead of the clock.
 */
#include "httpclient/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device-sim/device_sim.h"

namespace trel::httpclient {
namespace {

using namespace std::chrono_literals;
using tools::device_sim::Answer;
using tools::device_sim::DeviceSim;
using Kind = TransferError::Kind;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Start().ok()); }

  // A URL that does not parse is recorded as a failure, but the test goes on with an empty Url,
  // because a function that returns a value cannot use ASSERT.
  Request To(std::string_view path) {
    auto url = Url::Parse(peer_.url(path));
    EXPECT_TRUE(url.ok());
    return Request{.url = url.ok() ? *url : Url()};
  }

  DeviceSim peer_;
};

TEST(TimeLimitTest, TheEarlierOfTheTimeoutAndTheDeadlineAtLeastOneMillisecond) {
  // With a fixed "now" the expected limits are exact and do not depend on how fast the test runs.
  const base::Clock::time_point now{std::chrono::seconds(1000)};
  struct Case {
    const char* what;
    std::chrono::nanoseconds timeout;
    std::optional<std::chrono::nanoseconds> deadline_in;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"neither", 0ns, std::nullopt, std::nullopt},
      {"timeout only, rounded up", 1500us, std::nullopt, 2ms},
      {"deadline only", 0ns, 250ms, 250ms},
      {"deadline earlier", 5s, 250ms, 250ms},
      {"timeout earlier", 100ms, 5s, 100ms},
      {"deadline passed", 5s, -3s, 1ms},
      {"deadline now", 0ns, 0ns, 1ms},
  };
  for (const Case& c : cases) {
    std::optional<base::Clock::time_point> deadline;
    if (c.deadline_in) deadline = now + std::chrono::duration_cast<base::Clock::duration>(*c.deadline_in);
    // A zero timeout sets no limit. 1500us is rounded up to 2ms, and a deadline 3s in the past
    // still gives 1ms, so a passed deadline is not mistaken for no limit.
    EXPECT_EQ(TimeLimit(c.timeout, deadline, now), c.want) << c.what;
  }
}

TEST_F(PoolTest, ResponseBoundsEndTheTransferWithTheBoundInTheError) {
  struct Case {
    ResponseLimits limits;
    Answer answer;
    std::optional<Kind> error;  // none: the answer comes whole
    std::string message;
  };
  const Case cases[] = {
      {{.max_body_bytes = 16}, {.body = std::string(16, 'x')}, std::nullopt, ""},
      {{.max_body_bytes = 16}, {.body = std::string(17, 'x')}, Kind::kBodyTooLarge, "响应内容超过 16 字节的上限"},
      {{.max_body_bytes = 0}, {.body = std::string(1 << 20, 'x')}, std::nullopt, ""},
      {{.max_headers = 2}, {.headers = {{"A", "1"}, {"B", "2"}}}, Kind::kTooManyHeaders, "响应头超过 2 个字段的上限"},
      {{.max_header_bytes = 64}, {.headers = {{"A", std::string(64, 'a')}}}, Kind::kHeadTooLarge,
       "响应头超过 64 字节的上限"},
  };
  Pool pool;
  for (const Case& c : cases) {
    peer_.SetAnswer([&](const auto&) { return c.answer; });
    Request req = To("/b");
    req.limits = c.limits;
    auto r = pool.Do(base::Context::Background(), req);
    // The bound itself is allowed: 16 bytes pass a limit of 16 and 17 do not. A limit of 0 lets 1
    // MiB through, so it means no bound.
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.message << r.error().message();
      EXPECT_EQ(r->body, c.answer.body);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(r.error().As<TransferError>(), nullptr);
    EXPECT_EQ(r.error().As<TransferError>()->kind, *c.error) << c.message;
  }
}

TEST_F(PoolTest, AnAnswerCutShortKeepsItsHeadAndWhatCame) {
  // The peer announces a ten-byte body and stops after 4, so the error must still carry status 201
  // and "0123".
  peer_.SetAnswer([](const auto&) { return Answer{.status = 201, .body = "0123456789", .cut_body_after = 4}; });
  Pool pool;
  auto r = pool.Do(base::Context::Background(), To("/cut"));
  ASSERT_FALSE(r.ok());
  const auto* why = r.error().As<TransferError>();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->kind, Kind::kTransport);
  EXPECT_TRUE(why->head_received);
  EXPECT_EQ(why->status, 201);
  EXPECT_EQ(why->partial_body, "0123");
}

TEST_F(PoolTest, ACancelledContextEndsAWaitingTransfer) {
  peer_.SetAnswer([](const auto&) { return Answer{.hang = true}; });
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancelling from the peer's request callback ensures that the request has already arrived and
  // the transfer is waiting for its answer.
  peer_.OnRequest([cancel = cancel](const auto&) { cancel(); });
  Pool pool;
  Request req = To("/hang");
  req.timeout = 30s;  // only so that a transfer the cancellation misses still ends
  auto r = pool.Do(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  ASSERT_NE(r.error().As<TransferError>(), nullptr);
  EXPECT_EQ(r.error().As<TransferError>()->kind, Kind::kCancelled);
  // Lets go of the answer the peer is still holding back.
  peer_.Release();
}

TEST_F(PoolTest, ThePoolKeepsAtMostItsIdleLimitAndReusesTheirConnections) {
  struct Case {
    size_t max_idle;
    size_t at_once;
  };
  for (const Case c : {Case{2, 4}, Case{0, 2}, Case{4, 3}}) {
    // Each case has its own peer, so connections of an earlier case do not enter the count.
    DeviceSim peer;
    ASSERT_TRUE(peer.Start().ok());
    // Every request waits until all have arrived, so each needs a handle.
    peer.SetAnswer([](const auto&) { return Answer{.hang = true}; });
    Pool pool({.max_idle_handles = c.max_idle});
    auto url = Url::Parse(peer.url("/x"));
    ASSERT_TRUE(url.ok());
    std::vector<std::thread> senders;
    std::vector<bool> ok(c.at_once);
    for (size_t i = 0; i < c.at_once; ++i) {
      senders.emplace_back([&, i] { ok[i] = pool.Do(base::Context::Background(), {.url = *url}).ok(); });
    }
    // Only when all requests have arrived are the answers released; otherwise an early finisher
    // could hand its handle to a later sender.
    ASSERT_EQ(peer.WaitRequests(c.at_once, 10s).size(), c.at_once);
    peer.Release();
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < c.at_once; ++i) EXPECT_TRUE(ok[i]) << i;
    // The three cases keep 2 of 4, 0 of 2 and 3 of 3 handles.
    const size_t kept = std::min(c.max_idle, c.at_once);
    EXPECT_EQ(pool.idle_handles(), kept) << c.max_idle;

    // A later request goes out on a kept connection, if there is one.
    peer.SetAnswer([](const auto&) { return Answer{}; });
    // The count is taken before the extra request. With a kept handle it must stay the same; with
    // none it must grow by one.
    const int before = peer.Connections();
    ASSERT_TRUE(pool.Do(base::Context::Background(), {.url = *url}).ok());
    EXPECT_EQ(peer.Connections(), before + (kept > 0 ? 0 : 1)) << c.max_idle;
  }
}

}  // namespace
}  // namespace trel::httpclient
