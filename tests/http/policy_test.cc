// The serving policy: time-outs on an injected clock, size limits, the
// connection cap and running out of descriptors, over real loopback
// connections with a handler of the test's own.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "http/listener.h"
#include "http/test_client.h"
#include "net/cpus.h"

namespace trel::http {
namespace {

using namespace std::chrono_literals;
using testing::FuncHandler;
using testing::MakeRequest;
using testing::RawHttpClient;

// A clock that moves only when told to.
class FakeClock {
 public:
  base::Clock::time_point Now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  const base::Clock::time_point start_ = base::Clock::now();
  std::atomic<int64_t> offset_{0};
};

constexpr std::size_t kBigReply = 8u << 20;  // far more than a socket holds

class ServingPolicyTest : public ::testing::Test {
 protected:
  // Serves with `handle`; by default "/big" with kBigReply bytes, anything
  // else with its path.
  void Start(HttpListenerOptions opts, std::function<void(ResponseWriter&, HttpRequest&)> handle = nullptr) {
    if (!handle) {
      handle = [](ResponseWriter& w, HttpRequest& r) {
        (void)w.Write(r.path == "/big" ? std::string(kBigReply, 'x') : r.path);
      };
    }
    auto handler = std::make_shared<FuncHandler>(std::move(handle));
    auto listener = HttpListener::Listen(0, std::move(handler), base::Context::Background(), std::move(opts));
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
    serving_ = std::thread([this] { (void)listener_->Serve(); });
  }

  // The options with every time-out on the fake clock.
  HttpListenerOptions OnFakeClock() {
    HttpListenerOptions opts;
    opts.clock = [this] { return clock_.Now(); };
    return opts;
  }

  void TearDown() override {
    if (!listener_) return;
    (void)listener_->Shutdown(base::Context::Background().WithTimeout(5s));
    if (serving_.joinable()) serving_.join();
  }

  uint16_t port() const { return listener_->port(); }

  // Waits until the server has `n` connections open.
  bool WaitConnections(std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (listener_->connections() != n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // A round trip on a connection of its own works.
  void ExpectServed() {
    RawHttpClient other(port(), 5);
    auto resp = other.RoundTrip(MakeRequest("GET", "/other"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "/other");
  }

  // A round trip on each event loop (connections go round them): each has
  // done what was before it, the replies of its batch sent.
  void ExpectServedByEveryLoop() {
    for (int i = 0; i < net::UsableCpus(); ++i) ExpectServed();
  }

  FakeClock clock_;
  std::unique_ptr<HttpListener> listener_;
  std::thread serving_;
};

// Each time-out: a peer is still served 1 ms before the clock reaches it,
// and cut once the clock has passed it, while other peers are served.
TEST_F(ServingPolicyTest, EachTimeOutCutsItsPeerOnlyOnceTheClockPassesIt) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    std::string begin;       // sent first
    bool answered_first;     // `begin` is a whole request whose reply is read first
    int receive_buffer;      // small: a peer that reads nothing until told to
    std::string within;      // completes a request inside the limit
    std::size_t reply_size;  // body size of that reply
    int answer;              // the status a peer past the limit is answered with; 0: cut without one
  };
  const std::string get = MakeRequest("GET", "/x");
  const std::vector<Case> cases = {
      {"header read, request begun", 10s, "GET /x HTTP/1.1\r\nHost: t\r\n", false, 0, "\r\n", 2, 0},
      {"header read, nothing sent yet", 10s, "", false, 0, get, 2, 0},
      {"request read, body begun", 60s, "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab", false, 0,
       "cd", 2, 408},
      {"idle keep-alive", 120s, get, true, 0, get, 2, 0},
      {"write to a peer that does not read", 60s, MakeRequest("GET", "/big"), false, 4096, "", kBigReply, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(OnFakeClock());

    RawHttpClient within(port(), 10, c.receive_buffer);
    ASSERT_TRUE(within.Send(c.begin));
    if (c.answered_first) {
      ASSERT_TRUE(within.Read());
    }
    clock_.Advance(c.limit - 1ms);
    ASSERT_TRUE(within.Send(c.within));
    auto resp = within.Read();
    ASSERT_TRUE(resp) << "cut before its limit";
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.reply_size);
    within.Close();
    ASSERT_TRUE(WaitConnections(0));

    RawHttpClient beyond(port(), 10, c.receive_buffer);
    ASSERT_TRUE(WaitConnections(1));
    ASSERT_TRUE(beyond.Send(c.begin));
    if (c.answered_first) {
      ASSERT_TRUE(beyond.Read());
    }
    // The server notes the peer's progress on its own threads: the clock
    // moves past the limit until the server has answered or closed the
    // connection (the peer that reads nothing could not tell).
    bool cut = false;
    for (int i = 0; i < 20 && !cut; ++i) {
      clock_.Advance(c.limit + 1ms);
      cut = c.answer != 0 ? beyond.WaitReadable(500ms) : WaitConnections(0, 500ms);
    }
    ASSERT_TRUE(cut) << "not cut past its limit";
    if (c.answer != 0) {
      auto answer = beyond.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.answer);
      EXPECT_EQ(answer->Header("Connection"), "close");
      EXPECT_TRUE(beyond.WaitClosed());
    } else {
      auto dropped = beyond.DrainUntilClosed(5s);
      ASSERT_TRUE(dropped);
      EXPECT_LT(*dropped, c.reply_size);  // never the whole reply
    }
    ExpectServed();

    TearDown();
    listener_.reset();
  }
}

// The header time-out measures the peer, not the server: a request that
// lies unread because every thread of its event loop is busy in a handler
// is served once one comes back, however long that took.
TEST_F(ServingPolicyTest, RequestsLeftUnreadByABusyServerOutliveTheHeaderTimeOut) {
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool done = false;
    void Open() {
      if (!std::exchange(done, true)) open.set_value();
    }
    ~Gate() { Open(); }
  } gate;
  HttpListenerOptions opts = OnFakeClock();
  opts.max_threads = 1;  // one thread a loop: a handler that waits stalls its loop
  Start(std::move(opts), [opened = gate.opened](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/wait") opened.wait();
    (void)w.Write(r.path);
  });
  constexpr int kWaiters = 8;  // connections go round the loops: each gets one
  std::vector<std::unique_ptr<RawHttpClient>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<RawHttpClient>(port(), 10));
    ASSERT_TRUE(waiters.back()->Send(MakeRequest("GET", "/wait")));
  }
  RawHttpClient queued(port(), 10);
  ASSERT_TRUE(queued.Send(MakeRequest("GET", "/queued")));
  ASSERT_TRUE(WaitConnections(kWaiters + 1));
  std::this_thread::sleep_for(100ms);  // the loops have taken their first waiters
  clock_.Advance(HttpListenerOptions().read_header_timeout + 1ms);
  std::this_thread::sleep_for(300ms);  // monitor rounds past the deadline
  gate.Open();
  auto resp = queued.Read();
  ASSERT_TRUE(resp) << "cut while its request lay unread";
  EXPECT_EQ(resp->body, "/queued");
  for (auto& w : waiters) {
    auto waited = w->Read();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->body, "/wait");
  }
}

// A zero time-out is none: the clock moving a day cuts nobody.
TEST_F(ServingPolicyTest, ZeroTimeOutsCutNobody) {
  HttpListenerOptions opts = OnFakeClock();
  opts.read_header_timeout = opts.read_timeout = opts.idle_timeout = opts.write_timeout = 0s;
  Start(std::move(opts));
  RawHttpClient begun(port());
  ASSERT_TRUE(begun.Send("GET /x HTTP/1.1\r\n"));
  RawHttpClient idle(port());
  ASSERT_TRUE(idle.RoundTrip(MakeRequest("GET", "/x")));
  clock_.Advance(24h);
  // Nothing is to happen: a short look, long enough for the monitor to go
  // round (every 50 ms) a few times.
  std::this_thread::sleep_for(200ms);
  ExpectServed();
  ASSERT_TRUE(begun.Send("Host: t\r\n\r\n"));
  auto resp = begun.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "/x");
  EXPECT_TRUE(idle.RoundTrip(MakeRequest("GET", "/y")));
}

// Size limits: a request at the limit is served, one past it refused with
// its status and its connection closed.
TEST_F(ServingPolicyTest, SizeLimitsRefuseOnlyWhatIsPastThem) {
  struct Case {
    const char* name;
    std::function<void(HttpListenerOptions&)> set;
    std::string at_limit;
    std::string past_limit;
    int status;
  };
  const std::string line = "POST /x HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Case> cases = {
      {"body bytes", [](HttpListenerOptions& o) { o.max_body_bytes = 10; },
       MakeRequest("POST", "/x", std::string(10, 'b')), MakeRequest("POST", "/x", std::string(11, 'b')), 413},
      {"chunked body bytes", [](HttpListenerOptions& o) { o.max_body_bytes = 10; },
       line + "Transfer-Encoding: chunked\r\n\r\na\r\nbbbbbbbbbb\r\n0\r\n\r\n",
       line + "Transfer-Encoding: chunked\r\n\r\na\r\nbbbbbbbbbb\r\n1\r\nb\r\n0\r\n\r\n", 413},
      {"header bytes", [](HttpListenerOptions& o) { o.max_header_bytes = 200; },
       MakeRequest("GET", "/x", "", "X-Pad: " + std::string(100, 'p') + "\r\n"),
       MakeRequest("GET", "/x", "", "X-Pad: " + std::string(200, 'p') + "\r\n"), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpListenerOptions opts;
    c.set(opts);
    Start(std::move(opts));
    RawHttpClient ok(port());
    auto resp = ok.RoundTrip(c.at_limit);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    RawHttpClient refused(port());
    resp = refused.RoundTrip(c.past_limit);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->Header("Connection"), "close");
    TearDown();
    listener_.reset();
  }
}

// At the cap a connection is accepted and closed at once; thousands of
// them leave the connections within the cap served, and a place freed
// below the cap is taken by the next peer.
TEST_F(ServingPolicyTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  constexpr int kCap = 8;
  constexpr int kBeyond = 3000;
  HttpListenerOptions opts;
  opts.max_connections = kCap;
  Start(std::move(opts));
  std::vector<std::unique_ptr<RawHttpClient>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<RawHttpClient>(port()));
    ASSERT_TRUE(held.back()->RoundTrip(MakeRequest("GET", "/held")));
  }
  int closed = 0;
  for (int i = 0; i < kBeyond; ++i) {
    RawHttpClient extra(port(), 5);
    ASSERT_TRUE(extra.connected()) << i;
    if (extra.DrainUntilClosed(5s) == std::optional<std::size_t>(0)) ++closed;
  }
  EXPECT_EQ(closed, kBeyond);
  for (auto& c : held) {
    auto resp = c->RoundTrip(MakeRequest("GET", "/still"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "/still");
  }
  held.pop_back();
  ASSERT_TRUE(WaitConnections(kCap - 1));
  ExpectServed();
}

// Out of descriptors, the server still takes waiting connections off its
// backlog (and closes them) instead of leaving them hanging; once
// descriptors are free again it serves as before.
TEST_F(ServingPolicyTest, RunningOutOfDescriptorsClosesNewConnectionsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks (UBSan's vptr check opens a pipe) fail
  // without free descriptors and report the server's logging as faulty.
  GTEST_SKIP() << "needs descriptors the sanitizers take";
#endif
  Start(HttpListenerOptions{});
  ExpectServed();  // the loops and their threads are up
  ASSERT_TRUE(WaitConnections(0));  // its descriptor is given back too

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The peers' sockets are made before the table fills up.
  constexpr int kPeers = 4;
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A little room above every descriptor open now (the server's spare one
  // among them), all of it then taken.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The accept already waiting holds a descriptor of its own: the first
  // peer takes it and is served as usual.
  ASSERT_EQ(::connect(peers[0], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_TRUE(WaitConnections(1));
  int ended = 0;
  for (int i = 1; i < kPeers; ++i) {
    ASSERT_EQ(::connect(peers[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    pollfd p{peers[i], POLLIN, 0};
    char c;
    if (::poll(&p, 1, 5000) == 1 && ::recv(peers[i], &c, 1, 0) == 0) ++ended;
  }
  EXPECT_EQ(ended, kPeers - 1);
  const std::string req = MakeRequest("GET", "/first");
  EXPECT_EQ(::send(peers[0], req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  pollfd p{peers[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the connection it had is no longer served";

  for (int fd : fillers) ::close(fd);
  for (int fd : peers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ExpectServed();
}

// Real time, short limits: a slow-loris peer (its header one byte a
// second), an idle keep-alive peer and a peer that reads nothing are each
// cut at their limit, while another peer keeps being served throughout.
TEST_F(ServingPolicyTest, SlowPeersAreCutAtTheirLimitWhileOthersAreServed) {
  constexpr auto kLimit = 2s;
  HttpListenerOptions opts;
  opts.read_header_timeout = opts.idle_timeout = opts.write_timeout = kLimit;
  Start(std::move(opts));

  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::thread good([&] {
    RawHttpClient c(port(), 5);
    while (!done.load()) {
      // Each request inside every limit: the good peer is never cut.
      auto resp = c.RoundTrip(MakeRequest("GET", "/good"));
      if (resp && resp->body == "/good") {
        ++served;
      } else {
        ++failed;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  using Elapsed = std::chrono::duration<double>;
  auto measure = [&](const char* name, std::function<void(RawHttpClient&)> behave, int receive_buffer,
                     Elapsed& took) {
    RawHttpClient c(port(), 10, receive_buffer);
    const auto start = std::chrono::steady_clock::now();
    behave(c);
    ASSERT_TRUE(c.DrainUntilClosed(10s)) << name << " not cut";
    took = std::chrono::steady_clock::now() - start;
  };
  Elapsed loris{}, idle{}, reader{};
  std::thread t1([&] {
    // One byte a second on a thread of its own, which the cut ends too.
    RawHttpClient c(port(), 10);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string req = MakeRequest("GET", "/loris");
      for (char ch : req) {
        if (stop.load() || !c.Send(std::string_view(&ch, 1))) return;
        std::this_thread::sleep_for(1s);
      }
    });
    EXPECT_TRUE(c.DrainUntilClosed(10s)) << "slow loris not cut";
    loris = std::chrono::steady_clock::now() - start;
    stop.store(true);
    sender.join();
  });
  std::thread t2([&] {
    measure("idle", [](RawHttpClient& c) { (void)c.RoundTrip(MakeRequest("GET", "/once")); }, 0, idle);
  });
  std::thread t3([&] {
    measure("no reader", [](RawHttpClient& c) { (void)c.Send(MakeRequest("GET", "/big")); }, 4096, reader);
  });
  t1.join();
  t2.join();
  t3.join();
  done.store(true);
  good.join();

  std::printf("cut after: slow loris %.2f s, idle %.2f s, non-reader %.2f s (limit %.0f s); good peer served %d\n",
              loris.count(), idle.count(), reader.count(), Elapsed(kLimit).count(), served.load());
  for (Elapsed took : {loris, idle, reader}) {
    EXPECT_GE(took, Elapsed(kLimit) - 100ms);
    EXPECT_LT(took, Elapsed(kLimit) + 3s);
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(served.load(), 10);
}

// A reply larger than the peer's socket takes waits with its connection,
// and the loop sends the rest as the peer reads. Peers that read slowly or
// not at all hold no thread and stop nobody; only one that has not taken
// its reply when the write limit passes is cut.
TEST_F(ServingPolicyTest, RepliesLargerThanTheSocketWaitInTheLoopNotInAThread) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a slow but steady reader" : "a reader that never reads");
    HttpListenerOptions opts = OnFakeClock();
    opts.max_threads = 2;
    Start(std::move(opts));
    ExpectServed();
    const std::size_t threads = listener_->threads();

    constexpr int kPeers = 6;  // more than the threads
    std::vector<std::unique_ptr<RawHttpClient>> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<RawHttpClient>(port(), 10, 4096));
      ASSERT_TRUE(peers.back()->Send(MakeRequest("GET", "/big")));
    }
    for (auto& p : peers) ASSERT_TRUE(p->WaitReadable(5s));  // each reply has begun
    ExpectServedByEveryLoop();  // each waits for room now
    EXPECT_LE(listener_->threads(), threads);

    clock_.Advance(HttpListenerOptions().write_timeout - 1ms);
    if (reads) {
      // A few KiB per turn of the loop: hundreds of turns each.
      for (auto& p : peers) {
        auto resp = p->Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->body.size(), kBigReply);
      }
    } else {
      ExpectServed();
      clock_.Advance(2ms);
      ASSERT_TRUE(WaitConnections(0));
      for (auto& p : peers) {
        auto dropped = p->DrainUntilClosed(5s);
        ASSERT_TRUE(dropped);
        EXPECT_LT(*dropped, kBigReply);
      }
    }
    EXPECT_LE(listener_->threads(), threads);
    peers.clear();
    TearDown();
    listener_.reset();
  }
}

// A peer holds at most one reply: the request it sent behind one that
// waits for it to read is neither read nor run until that reply is out.
TEST_F(ServingPolicyTest, ARequestBehindAWaitingReplyRunsOnlyOnceThatReplyIsOut) {
  std::atomic<int> runs{0};
  Start(HttpListenerOptions{}, [&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/second") ++runs;
    (void)w.Write(r.path == "/big" ? std::string(kBigReply, 'x') : r.path);
  });
  RawHttpClient peer(port(), 10, 4096);
  ASSERT_TRUE(peer.Send(MakeRequest("GET", "/big") + MakeRequest("GET", "/second")));
  ASSERT_TRUE(peer.WaitReadable(5s));
  // The loops go on serving others meanwhile; the second request still
  // waits (a short look, as nothing is to happen).
  ExpectServedByEveryLoop();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 0);
  auto big = peer.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), kBigReply);
  auto second = peer.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "/second");
  EXPECT_EQ(runs.load(), 1);
}

// Requests answered before the server has read them whole: the peer still
// sending gets its answer (the server reads and drops what follows for a
// while instead of resetting the connection), then the connection closes.
// Lines that never end are cut at the header limit, bodies at the body
// limit.
TEST_F(ServingPolicyTest, EarlyAnswersReachPeersThatAreStillSending) {
  struct Case {
    const char* name;
    std::string head;
    std::string rest;  // sent whole before the peer reads
    int status;
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string chunks;
  for (int i = 0; i < 48; ++i) chunks += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";  // 3 MiB
  const std::string flood(1u << 20, 'e');
  const std::vector<Case> cases = {
      {"declared body too large", post + "Content-Length: 3145728\r\n\r\n", std::string(3u << 20, 'b'), 413},
      {"chunked body grown too large", chunked, chunks + "0\r\n\r\n", 413},
      {"chunk size line that never ends", chunked, "1;ext=" + flood, 400},
      {"chunk size line after a chunk", chunked, "1\r\nb\r\n1;ext=" + flood, 400},
      {"trailer that never ends", chunked, "1\r\nb\r\n0\r\nX-Trailer: " + flood, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpListenerOptions opts;
    opts.max_body_bytes = 1u << 20;
    opts.max_header_bytes = 64u << 10;
    Start(std::move(opts));
    RawHttpClient peer(port(), 10);
    ASSERT_TRUE(peer.Send(c.head));
    ASSERT_TRUE(peer.Send(c.rest)) << "reset while sending";
    auto resp = peer.Read();
    ASSERT_TRUE(resp) << "no answer";
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->Header("Connection"), "close");
    EXPECT_TRUE(peer.WaitClosed());
    peer.Close();
    ASSERT_TRUE(WaitConnections(0));
    EXPECT_EQ(listener_->buffered_bytes(), 0u);
    TearDown();
    listener_.reset();
  }
}

// The bytes all requests hold together are bounded: while half-sent bodies
// take the budget, a request that would pass it is answered 503 with
// Retry-After; small ones still fit, and what a connection held is given
// back when it goes.
TEST_F(ServingPolicyTest, RequestsThatWouldPassTheBufferBudgetAreRefused) {
  HttpListenerOptions opts;
  opts.max_buffered_bytes = 1u << 20;
  Start(std::move(opts));
  auto wait_buffered = [&](auto holds) {
    for (int i = 0; i < 500 && !holds(listener_->buffered_bytes()); ++i) std::this_thread::sleep_for(2ms);
    return holds(listener_->buffered_bytes());
  };

  auto holder = std::make_unique<RawHttpClient>(port());
  ASSERT_TRUE(holder->Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 786432\r\n\r\n" +
                           std::string(100000, 'h')));
  // The declared length counts whole from the head on.
  ASSERT_TRUE(wait_buffered([](uint64_t n) { return n >= 786432; }));

  const std::string big = MakeRequest("POST", "/x", std::string(300000, 'b'));
  RawHttpClient refused(port());
  auto resp = refused.RoundTrip(big);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->Header("Retry-After"), "1");
  EXPECT_EQ(resp->Header("Connection"), "close");
  ExpectServed();

  holder.reset();
  ASSERT_TRUE(wait_buffered([](uint64_t n) { return n == 0; }));
  RawHttpClient later(port());
  resp = later.RoundTrip(big);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(wait_buffered([](uint64_t n) { return n == 0; }));
}

// What peers get is counted: answers by their handler's label and status
// (a deferred one once it is made, the server's refusals unlabelled), the
// refusals and cuts by reason, the connections open.
TEST_F(ServingPolicyTest, WhatPeersGetIsCountedByLabelStatusAndReason) {
  metrics::Registry reg;
  metrics::Gauge& open = reg.AddGauge("open", "Open.").Get();
  metrics::CounterFamily& rejected = reg.AddCounter("rejected", "Rejected.", {"reason"});
  metrics::CounterFamily& requests = reg.AddCounter("requests", "Requests.", {"label", "code"});
  metrics::HistogramFamily& took = reg.AddHistogram("took", "Took.", {"label"});
  HttpListenerOptions opts = OnFakeClock();
  opts.max_connections = 3;
  opts.max_body_bytes = 10;
  opts.max_header_bytes = 200;
  opts.metrics = {.open_connections = &open,
                  .rejected_connections = &rejected,
                  .requests = &requests,
                  .request_duration = &took};
  static const std::string kTable = "table-1";
  Start(std::move(opts), [](ResponseWriter& w, HttpRequest& r) {
    if (!r.path.starts_with("/t/")) {
      (void)w.WriteHeader(404);
      return;
    }
    r.metrics_label = kTable;
    if (r.path == "/t/created") (void)w.WriteHeader(201);
    if (r.path == "/t/later") {
      std::thread([later = w.Defer()] { later->Finish([](ResponseWriter& out) { (void)out.WriteHeader(202); }); })
          .join();
    }
  });

  {
    RawHttpClient keep(port());
    for (const char* path : {"/t/a", "/t/b", "/t/created", "/t/later", "/t/c", "/elsewhere"}) {
      ASSERT_TRUE(keep.RoundTrip(MakeRequest("GET", path))) << path;
    }
    EXPECT_EQ(open.value(), 1);
  }
  const std::vector<std::pair<std::string, int>> refused = {
      {MakeRequest("POST", "/t/a", std::string(11, 'b')), 413},
      {MakeRequest("GET", "/t/a", "", "X-Pad: " + std::string(200, 'p') + "\r\n"), 431},
      {"BLAH\r\n\r\n", 400},
  };
  for (const auto& [request, status] : refused) {
    RawHttpClient peer(port());
    auto resp = peer.RoundTrip(request);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, status);
  }
  {
    RawHttpClient slow(port(), 10);
    ASSERT_TRUE(slow.Send("GET /t/a HTTP/1.1\r\n"));
    ASSERT_TRUE(WaitConnections(1));
    bool cut = false;
    for (int i = 0; i < 20 && !cut; ++i) {
      clock_.Advance(HttpListenerOptions().read_header_timeout + 1ms);
      cut = WaitConnections(0, 500ms);
    }
    ASSERT_TRUE(cut);
  }
  std::vector<std::unique_ptr<RawHttpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawHttpClient>(port()));
    ASSERT_TRUE(held.back()->RoundTrip(MakeRequest("GET", "/t/a")));
  }
  {
    RawHttpClient extra(port(), 5);
    EXPECT_EQ(extra.DrainUntilClosed(5s), std::optional<std::size_t>(0));
  }
  EXPECT_EQ(open.value(), 3);
  held.clear();
  ASSERT_TRUE(WaitConnections(0));
  EXPECT_EQ(open.value(), 0);

  const std::vector<std::tuple<std::string, std::string, uint64_t>> answers = {
      {kTable, "200", 6}, {kTable, "201", 1}, {kTable, "202", 1}, {"", "404", 1},
      {"", "413", 1},     {"", "431", 1},     {"", "400", 1},
  };
  for (const auto& [label, code, n] : answers) {
    EXPECT_EQ(requests.With({label, code}).value(), n) << label << " " << code;
  }
  EXPECT_EQ(took.With({kTable}).Read().count, 8u);
  const std::vector<std::pair<std::string, uint64_t>> reasons = {
      {"connection_limit", 1}, {"header_timeout", 1}, {"read_timeout", 0}, {"write_timeout", 0},
      {"header_too_large", 1}, {"body_too_large", 1}, {"buffer_full", 0},  {"malformed", 1},
  };
  for (const auto& [reason, n] : reasons) EXPECT_EQ(rejected.With({reason}).value(), n) << reason;
  EXPECT_EQ(reg.Render().find("__overflow__"), std::string::npos);
}

}  // namespace
}  // namespace trel::http
