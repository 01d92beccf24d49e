// The HTTP server over real loopback connections.
#include "http/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/flush.h"
#include "http/test_client.h"
#include "logger/capture.h"
#include "net/cpus.h"
#include "support/latch.h"

namespace trel::http {
namespace {

using namespace std::chrono_literals;
using testing::FuncHandler;
using testing::MakeRequest;
using testing::RawHttpClient;
using testsupport::Latch;

// Each test hands Start a handler, talks raw HTTP to port() and leaves the stop to TearDown.
// serving_ runs Serve and writes serve_result_, so a test may read that only after joining
// serving_. TearDown runs after the test body has returned, when locals captured by reference are
// gone, so a handler that uses them must have finished before the body ends.
class HttpListenerTest : public ::testing::Test {
 protected:
  void Start(FuncHandler::Fn fn, HttpListenerOptions opts = {}) {
    // Port 0 makes the kernel pick a free port, so tests running side by side do not collide;
    // port() tells which one it was.
    auto listener = HttpListener::Listen(0, std::make_shared<FuncHandler>(std::move(fn)), base::Context::Background(),
                                         std::move(opts));
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
    // listener_ has to be set before this thread starts, since the lambda reads it through `this`.
    serving_ = std::thread([this] { serve_result_ = listener_->Serve(); });
  }

  // Serves "/wait" by waiting in a blocking scope (counted by `waiting`)
  // until `release`; every request is answered with its path.
  void StartWaiting(Latch& release, std::atomic<int>& waiting) {
    // Capturing by reference is fine after StartWaiting returns: both parameters are references,
    // so the handler reaches the caller's own latch and counter. Those must outlive every handler.
    Start([&](ResponseWriter& w, HttpRequest& r) {
      if (r.path == "/wait") {
        // The scope opens before the count rises, so a test that sees the count knows the thread
        // is already inside its blocking scope.
        base::BlockingScope scope;
        ++waiting;
        release.Wait();
      }
      (void)w.Write(r.path);
    });
  }

  base::Status Shutdown(std::chrono::milliseconds grace) {
    // The deadline is made anew for each call, so a test may call this again after a shutdown that
    // ran out of time and gets the full grace once more.
    return listener_->Shutdown(base::Context::Background().WithTimeout(grace));
  }

  void TearDown() override {
    // There is no listener when Start failed or when the test reset it. In the second case the
    // test must have joined serving_ itself, because destroying a joinable std::thread ends the
    // process.
    if (!listener_) return;
    (void)Shutdown(5s);
    // The shutdown comes first because the join waits for Serve to return. A test may have joined
    // the thread already, and a second join would throw.
    if (serving_.joinable()) serving_.join();
  }

  uint16_t port() const { return listener_->port(); }

  // The tests take this as the number of event loops of a listener whose options name none, and
  // size their load by it, usually two connections per loop.
  static int Loops() { return net::UsableCpus(); }

  // Sends a request for each path on a connection of its own and returns
  // once `entered` (counted by the handler) says all of them are in their
  // handlers.
  std::vector<std::unique_ptr<RawHttpClient>> Occupy(const std::vector<std::string>& paths, std::atomic<int>& entered) {
    // The clients go back to the caller because dropping them would hang up; the requests stay in
    // progress only as long as the vector is kept.
    std::vector<std::unique_ptr<RawHttpClient>> conns;
    for (const std::string& path : paths) {
      conns.push_back(std::make_unique<RawHttpClient>(port()));
      EXPECT_TRUE(conns.back()->Send(MakeRequest("GET", path)));
    }
    const int want = static_cast<int>(paths.size());
    // Polls for at most 500 x 10 ms, about 5 seconds, and ends as soon as the count is reached.
    for (int i = 0; i < 500 && entered.load() < want; ++i) std::this_thread::sleep_for(10ms);
    // ASSERT macros need a function returning void, so a shortfall is only recorded here. Callers
    // check HasFailure() afterwards and stop there.
    EXPECT_EQ(entered.load(), want);
    return conns;
  }

  std::unique_ptr<HttpListener> listener_;
  std::thread serving_;
  base::Status serve_result_;
};

TEST_F(HttpListenerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  Start([&](ResponseWriter& w, HttpRequest& r) {
    {
      // The handler runs on the listener's threads, so the list is locked here and again where the
      // test reads it.
      std::lock_guard lock(mu);
      peers.push_back(r.remote_addr);
    }
    (void)w.Write(r.path);
  });
  RawHttpClient c(port());
  ASSERT_TRUE(c.connected());
  // Two pipelined in one write, then one more.
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/one") + MakeRequest("POST", "/two", "payload")));
  // The replies to pipelined requests must come back in the order the requests were sent, whatever
  // the method.
  for (const char* want : {"/one", "/two"}) {
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, want);
    // Staying open is the default in HTTP/1.1, so a kept connection needs no Connection header.
    EXPECT_FALSE(resp->HasHeader("Connection"));
  }
  auto third = c.RoundTrip(MakeRequest("GET", "/three"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "/three");
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 3u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the client's port
  // after the colon varies.
  EXPECT_EQ(peers[0].rfind("127.0.0.1:", 0), 0u) << peers[0];
  // The same address and port for the first and third request show that both came over one
  // connection.
  EXPECT_EQ(peers[0], peers[2]);
}

// What handlers hold back for their batch (publications) leaves before the
// batch's replies, and before a handler waits.
TEST_F(HttpListenerTest, HeldBackWritesAreFlushedBeforeRepliesAndBeforeAWait) {
  std::atomic<int> pushed{0};
  std::atomic<bool> batch_open{true};
  std::atomic<bool> pushed_before_wait{false};
  Start([&](ResponseWriter& w, HttpRequest& r) {
    base::FlushBatch* batch = base::FlushBatch::Current();
    // Without a batch the handler returns early with an empty reply, and the client side reports
    // it through batch_open.
    if (batch == nullptr) {
      batch_open = false;
      return;
    }
    // The callback runs when the batch is flushed, not here, so a body written straight after this
    // still holds the old count.
    batch->Defer(&pushed, [&] { ++pushed; });
    if (r.path == "/wait") {
      const int before = pushed.load();
      base::BlockingScope waiting;
      // Entering the scope must flush the batch. After three plain requests the count is 3, so
      // `before` is 3 and the scope's flush makes it 4, which is also the body the client checks.
      pushed_before_wait = pushed.load() == before + 1;
    }
    (void)w.Write(std::to_string(pushed.load()));
  });
  RawHttpClient c(port());
  for (int i = 1; i <= 3; ++i) {
    auto resp = c.RoundTrip(MakeRequest("GET", "/"));
    ASSERT_TRUE(resp);
    EXPECT_TRUE(batch_open);
    EXPECT_EQ(pushed.load(), i);  // before the reply reached the client
  }
  auto resp = c.RoundTrip(MakeRequest("GET", "/wait"));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(pushed_before_wait);
  EXPECT_EQ(resp->body, "4");
}

TEST_F(HttpListenerTest, RequestPartsReachTheHandler) {
  HttpRequest seen;
  // The parts are copied out because the test looks at them after the handler has returned. Having
  // read the reply, the test knows the copies are complete.
  Start([&](ResponseWriter&, HttpRequest& r) {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.raw_query = r.raw_query;
    seen.headers = r.headers;
    seen.body = r.body;
    seen.content_length = r.content_length;
    seen.version = r.version;
    seen.raw_path = r.raw_path;
    seen.host = r.host;
  });
  RawHttpClient c(port());
  // One request covers several rules: the method keeps its lower case, %20 is decoded in the path
  // but kept in URL(), the query stays raw with its plus sign, and header names match without
  // regard to case.
  auto resp = c.RoundTrip(MakeRequest("post", "/a%20b/c?x=1&y=a+b&x=2", "body!", "x-a: 1\r\nX-A: 2\r\n"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(seen.method, "post");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_query, "x=1&y=a+b&x=2");
  EXPECT_EQ(seen.URL(), "/a%20b/c?x=1&y=a+b&x=2");
  // A repeated key keeps its values in the order sent: x=1 and x=2 give {"1", "2"}, with y in
  // between left out.
  EXPECT_EQ(ParseQuery(seen.raw_query)["x"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.headers.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.headers.Get("Host"), "test");
  EXPECT_EQ(seen.host, "test");
  EXPECT_EQ(seen.body, "body!");
  EXPECT_EQ(seen.content_length, 5u);
  EXPECT_EQ(seen.proto(), "HTTP/1.1");
}

TEST_F(HttpListenerTest, ChunkedRequestBodyArrivesDechunked) {
  Start([&](ResponseWriter& w, HttpRequest& r) {
    (void)w.Write(r.body + "|" + (r.content_length ? "length" : "no length") + "|" + (r.chunked ? "chunked" : ""));
  });
  RawHttpClient c(port());
  // Chunk sizes are hexadecimal: 5 bytes "hello", 6 bytes " world" with an extension to be
  // ignored, then 0 and one trailer line. The trailer must be consumed too, or its bytes would be
  // taken for the start of the next request.
  auto resp = c.RoundTrip(
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "hello world|no length|chunked");
  // The connection is still usable afterwards.
  auto next = c.RoundTrip(MakeRequest("POST", "/d", "x"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "x|length|");
}

TEST_F(HttpListenerTest, MultiMegabyteBodyArrivesWhole) {
  Start([&](ResponseWriter& w, HttpRequest& r) {
    // The digest multiplies by 31 at each byte, wrapping at 64 bits, so it depends on order as
    // well as content. Sending it back with the size spares echoing the whole body.
    uint64_t sum = std::accumulate(r.body.begin(), r.body.end(), uint64_t{0},
                                   [](uint64_t a, char b) { return a * 31 + static_cast<unsigned char>(b); });
    (void)w.Write(std::to_string(r.body.size()) + ":" + std::to_string(sum));
  });
  std::string body(12 << 20, '\0');  // beyond the parser's default body limit
  // i * 7 alone repeats every 256 bytes, so blocks would look alike. Adding i / 4096 shifts each 4
  // KiB block: byte 0 is 0 while byte 4096 is 1, and a swapped or repeated block changes the
  // digest.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  uint64_t sum = std::accumulate(body.begin(), body.end(), uint64_t{0},
                                 [](uint64_t a, char b) { return a * 31 + static_cast<unsigned char>(b); });
  RawHttpClient c(port());
  auto resp = c.RoundTrip(MakeRequest("POST", "/big", body));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::to_string(body.size()) + ":" + std::to_string(sum));
}

TEST_F(HttpListenerTest, ChunkedTrailersNeverBecomeHeaders) {
  std::string seen;
  Start([&](ResponseWriter& w, HttpRequest& r) {
    // Lists the headers in order, so the exact comparison at the end would show any extra entry,
    // not only the ones the trailers name.
    for (const auto& e : r.headers.entries()) seen += e.name + "=" + e.value + ";";
    seen += "host=" + r.host;
    (void)w.Write(r.body);
  });
  RawHttpClient c(port());
  // The trailers repeat Host with another value and add Authorization and X-Late. None may show up
  // in the header list, and r.host must stay "real".
  auto resp = c.RoundTrip(
      "POST / HTTP/1.1\r\nHost: real\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nHost: forged\r\nAuthorization: Bearer forged\r\nX-Late: 1\r\n\r\n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "abc");
  EXPECT_EQ(seen, "Host=real;Transfer-Encoding=chunked;host=real");
}

TEST_F(HttpListenerTest, PeerLeavingMidBodyNeverReachesTheHandler) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, HttpRequest&) {
    ++calls;
    (void)w.Write("ok");
  });
  {
    RawHttpClient gone(port());
    // Announces 1000 body bytes, sends 10 and hangs up at the end of the block, so the request can
    // never be completed.
    ASSERT_TRUE(gone.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789"));
  }
  RawHttpClient c(port());
  auto resp = c.RoundTrip(MakeRequest("GET", "/after"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "ok");
  // The one call is for "/after"; a second would mean the handler was given the truncated body.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpListenerTest, MalformedRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, HttpRequest&) {
    ++calls;
    (void)w.Write("ok");
  });
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // The expected body is the status line's text, with a reason added only for a missing or
  // repeated Host. "zz" is no hexadecimal chunk size, and the last header is 1,048,586 bytes long,
  // ten more than 1 MiB.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400, "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\nContent-Length: 1\r\n\r\n", 417, "417 Expectation Failed"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (const Case& tc : cases) {
    // Each refusal closes its connection, so every case needs a new one. The result of Send is not
    // judged: the listener may answer and close before it has taken all of an oversized request.
    RawHttpClient c(port());
    (void)c.Send(tc.request);
    auto resp = c.Read();
    ASSERT_TRUE(resp) << tc.request.substr(0, 60);
    EXPECT_EQ(resp->status, tc.status) << tc.request.substr(0, 60);
    EXPECT_EQ(resp->body, tc.body) << tc.request.substr(0, 60);
    EXPECT_EQ(resp->Header("Connection"), "close");
  }
  // None of the cases may reach the handler, not even the bad chunk size, which comes only after a
  // complete and valid header block.
  EXPECT_EQ(calls.load(), 0);
  RawHttpClient good(port());
  auto resp = good.RoundTrip(MakeRequest("GET", "/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
}

TEST_F(HttpListenerTest, HandlerExceptionEndsOnlyItsOwnConnection) {
  Start([&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/boom") throw std::runtime_error("kaboom");
    (void)w.Write("ok");
  });
  // The capture has to exist before the request that throws, or the message would be logged before
  // anyone collects it.
  logger::LogCapture logs;
  // This connection is open before the exception and used again after it, which shows that the
  // failure stayed with the other one.
  RawHttpClient other(port());
  ASSERT_TRUE(other.RoundTrip(MakeRequest("GET", "/before")));

  RawHttpClient c(port());
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/boom")));
  // Waiting for the close also orders the checks below: by then the listener must have logged the
  // exception.
  EXPECT_TRUE(c.WaitClosed());  // no reply at all
  EXPECT_TRUE(logs.Contains("http: panic serving 127.0.0.1:")) << logs.Text();
  EXPECT_TRUE(logs.Contains("kaboom"));

  auto resp = other.RoundTrip(MakeRequest("GET", "/after"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "ok");
}

TEST_F(HttpListenerTest, HandlerWritingNothingGives200WithEmptyBody) {
  base::Status bad_status;
  // The invalid code is refused with an error and leaves the reply untouched, so the client still
  // gets the default 200. The status is read only after the reply has arrived.
  Start([&](ResponseWriter& w, HttpRequest&) { bad_status = w.WriteHeader(1000); });
  RawHttpClient c(port());
  auto resp = c.RoundTrip(MakeRequest("GET", "/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->Header("Content-Length"), "0");
  EXPECT_FALSE(resp->HasHeader("Content-Type"));
  EXPECT_TRUE(resp->HasHeader("Date"));
  ASSERT_FALSE(bad_status.ok());
  EXPECT_EQ(bad_status.error().message(), "invalid WriteHeader code 1000");
}

TEST_F(HttpListenerTest, ReplyWithoutContentTypeGetsASniffedOne) {
  Start([&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/typed") w.Header().Set("Content-Type", "application/json");
    if (r.path == "/html") {
      (void)w.Write("<html><body>hi</body></html>");
    } else {
      (void)w.Write(R"({"temperature":21.5})");
    }
  });
  RawHttpClient c(port());
  // The type is guessed from the bytes of the body, not its meaning: JSON text counts as plain
  // text, and application/json appears only when the handler sets it.
  const std::pair<const char*, const char*> cases[] = {
      {"/json", "text/plain; charset=utf-8"}, {"/html", "text/html; charset=utf-8"}, {"/typed", "application/json"}};
  for (const auto& [path, type] : cases) {
    auto resp = c.RoundTrip(MakeRequest("GET", path));
    ASSERT_TRUE(resp);
    // Compares the whole list of values, so a guessed type sent in addition to the handler's own
    // would fail too.
    EXPECT_EQ(resp->Values("Content-Type"), std::vector<std::string>{type}) << path;
  }
}

TEST_F(HttpListenerTest, StatusHeadersAndLargeBodiesGoOutIntact) {
  std::string big(1 << 20, 'x');
  // Puts a varying letter at every 997th byte, 'a' at 0, 'j' at 997, 's' at 1994, so that lost or
  // shifted pieces show up in the run of x.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  Start([&](ResponseWriter& w, HttpRequest& r) {
    w.Header().Add("X-Multi", "1");
    w.Header().Add("x-multi", "2");
    // CR and LF are each replaced by a space, hence the two spaces expected in the value. Sent as
    // they are, they would end the line and start a header named Injected.
    w.Header().Set("X-Evil", "a\r\nInjected: yes");
    if (r.path == "/big") {
      (void)w.WriteHeader(201);
      (void)w.Write(std::string_view(big).substr(0, 1000));
      (void)w.Write(std::string_view(big).substr(1000));
      return;
    }
    (void)w.WriteHeader(599);
    (void)w.Write("small");
  });
  RawHttpClient c(port());
  auto resp = c.RoundTrip(MakeRequest("GET", "/big"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 201);
  // The handler writes 1000 bytes, then the remaining 1,047,576, and declares no length, so the
  // reply goes out in chunks.
  EXPECT_EQ(resp->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of a megabyte each.
  EXPECT_TRUE(resp->body == big);
  EXPECT_EQ(resp->Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(resp->Header("X-Evil"), "a  Injected: yes");
  EXPECT_FALSE(resp->HasHeader("Injected"));

  auto small = c.RoundTrip(MakeRequest("GET", "/small"));
  ASSERT_TRUE(small);
  // 599 has no standard reason phrase, yet it must go out as given.
  EXPECT_EQ(small->status, 599);
  EXPECT_EQ(small->body, "small");
}

TEST_F(HttpListenerTest, HeadReplyDeclaresLengthWithoutBody) {
  Start([&](ResponseWriter& w, HttpRequest&) { (void)w.Write("hello"); });
  RawHttpClient c(port());
  ASSERT_TRUE(c.Send(MakeRequest("HEAD", "/")));
  // The client has to know that this answers a HEAD, or it would wait for the five bytes that
  // Content-Length announces.
  auto head = c.Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "5");
  // Had body bytes followed, this would read them as a status line.
  auto next = c.RoundTrip(MakeRequest("GET", "/"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(HttpListenerTest, Http10ClosesUnlessKeepAliveAsked) {
  Start([&](ResponseWriter& w, HttpRequest& r) { (void)w.Write(r.proto()); });
  RawHttpClient plain(port());
  // A request of version 1.0 is accepted without a Host header, which 1.1 requires.
  auto resp = plain.RoundTrip("GET /a HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "HTTP/1.0");
  EXPECT_EQ(resp->Header("Connection"), "close");
  EXPECT_TRUE(plain.WaitClosed());

  RawHttpClient kept(port());
  auto first = kept.RoundTrip("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Header("Connection"), "keep-alive");
  // A second round trip on the same client succeeds only if the connection really stayed open, not
  // merely if the header said so.
  EXPECT_TRUE(kept.RoundTrip("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
}

TEST_F(HttpListenerTest, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
  Start([&](ResponseWriter& w, HttpRequest& r) { (void)w.Write(r.body); });
  RawHttpClient c(port());
  // Sends the headers alone. The body is held back until the interim reply has been read, and a
  // listener that waited for the body first would leave both sides waiting.
  ASSERT_TRUE(c.Send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // The five bare bytes complete the request already begun; RoundTrip just sends them and reads
  // the final reply.
  auto resp = c.RoundTrip("hello");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "hello");
}

TEST_F(HttpListenerTest, WriteToAPeerThatLeftReportsAnError) {
  Latch done;
  base::Status write_status;
  Start([&](ResponseWriter& w, HttpRequest&) {
    std::string chunk(256 << 10, 'z');
    // Up to 1024 x 256 KiB, 256 MiB in all, far more than socket buffers take in, so the peer's
    // absence must surface before the loop runs out. The first error ends the loop and is kept.
    for (int i = 0; i < 1024 && write_status.ok(); ++i) write_status = w.Write(chunk);
    done.Notify();
  });
  {
    RawHttpClient c(port());
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/")));
  }
  // The handler notifies after its last write to write_status, so the test may read it from here
  // on.
  ASSERT_TRUE(done.Wait());
  ASSERT_FALSE(write_status.ok());
  EXPECT_EQ(write_status.error().message().rfind("write tcp 127.0.0.1:", 0), 0u) << write_status.error().message();
}

TEST_F(HttpListenerTest, ShutdownLetsRequestsInProgressFinish) {
  Latch entered, release;
  Start([&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/slow") {
      entered.Notify();
      release.Wait();
    }
    (void)w.Write("done");
  });
  RawHttpClient busy(port());
  ASSERT_TRUE(busy.Send(MakeRequest("GET", "/slow")));
  ASSERT_TRUE(entered.Wait());
  RawHttpClient idle(port());
  ASSERT_TRUE(idle.RoundTrip(MakeRequest("GET", "/fast")));

  // Starts as an error so that a Shutdown that never returned cannot pass for a successful one.
  base::Status shutdown_result = base::Error("not returned");
  // Shutdown waits for the busy request, which this test releases further down, so it needs a
  // thread of its own.
  std::thread stopper([&] { shutdown_result = Shutdown(5s); });
  EXPECT_TRUE(idle.WaitClosed());  // idle connections are closed at once
  // Depending on timing, a late client is either refused or connected without being answered; both
  // count as not served.
  RawHttpClient late(port(), 2);
  EXPECT_FALSE(late.connected() && late.RoundTrip(MakeRequest("GET", "/fast")));

  release.Notify();
  auto resp = busy.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "done");
  // The request did not ask for a close; the header is there because the listener is stopping.
  EXPECT_EQ(resp->Header("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(shutdown_result.ok()) << shutdown_result.error().message();
  // The join makes serve_result_ readable here; TearDown then finds the thread no longer joinable
  // and skips it.
  serving_.join();
  ASSERT_FALSE(serve_result_.ok());
  EXPECT_TRUE(IsServerClosed(serve_result_.error()));
  EXPECT_EQ(serve_result_.error().message(), "http: Server closed");
  // Told by its kind, also wrapped; never by its text alone.
  EXPECT_TRUE(IsServerClosed(base::Errorf("serve: %w", serve_result_.error())));
  EXPECT_FALSE(IsServerClosed(base::Error("http: Server closed")));
}

// A handler may return before its reply is made and finish it from another
// thread: the connection's next request waits for it, its thread serves
// other connections meanwhile, and a stop waits for it too.
TEST_F(HttpListenerTest, DeferredRepliesAreFinishedFromAnyThread) {
  std::mutex mu;
  std::vector<std::shared_ptr<DeferredReply>> due;
  HttpListenerOptions opts;
  opts.max_threads = static_cast<uint32_t>(Loops());  // one runner a loop: a waiting handler would hold its loop
  Start(
      [&](ResponseWriter& w, HttpRequest& r) {
        if (r.path == "/later") {
          std::shared_ptr<DeferredReply> later = w.Defer();
          ASSERT_TRUE(later);
          // Once deferred, the reply belongs to the DeferredReply: a second Defer gives null, and
          // writing through the handler's own writer is refused.
          EXPECT_EQ(w.Defer(), nullptr);  // once per request
          EXPECT_FALSE(w.Write("too soon").ok());
          std::lock_guard lock(mu);
          due.push_back(std::move(later));
        } else if (r.path == "/finished-before-return") {
          w.Defer()->Finish([](ResponseWriter& out) { (void)out.Write("inline"); });
        } else if (r.path == "/dropped") {
          (void)w.Defer();
        } else {
          (void)w.Write(r.path);
        }
      },
      opts);
  auto pending = [&] {
    std::lock_guard lock(mu);
    return due.size();
  };
  // Takes the waiting replies under the lock but finishes them outside it, on a new thread to show
  // that any thread will do. Joining that thread lets it use locals by reference, while the
  // callback holds its own copies of status and body.
  auto finish_all = [&](int status, std::string body) {
    std::vector<std::shared_ptr<DeferredReply>> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(due);
    }
    std::thread([&] {
      for (auto& d : taken) d->Finish([=](ResponseWriter& out) {
          out.Header().Set("X-Later", "yes");
          (void)out.WriteHeader(status);
          (void)out.Write(body);
        });
    }).join();
  };

  // Deferred on every loop at once; a pipelined request waits behind each.
  std::vector<std::unique_ptr<RawHttpClient>> waiting;
  for (int i = 0; i < 2 * Loops(); ++i) {
    waiting.push_back(std::make_unique<RawHttpClient>(port()));
    ASSERT_TRUE(waiting.back()->Send(MakeRequest("GET", "/later") + MakeRequest("GET", "/after")));
  }
  // Waits up to about 5 seconds for one deferral per connection. The pipelined "/after" adds none,
  // since its handler answers directly.
  for (int i = 0; i < 500 && pending() < waiting.size(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pending(), waiting.size());
  struct Other {
    std::string path;
    int status;
    std::string body;
  };
  // Finishing before the handler returns works like a normal reply. Dropping the last reference
  // without finishing gives an empty 500, so the client is not left waiting.
  for (const Other& o : {Other{"/now", 200, "/now"}, Other{"/finished-before-return", 200, "inline"},
                         Other{"/dropped", 500, ""}}) {
    RawHttpClient other(port());
    auto resp = other.RoundTrip(MakeRequest("GET", o.path));
    ASSERT_TRUE(resp) << o.path;
    EXPECT_EQ(resp->status, o.status) << o.path;
    EXPECT_EQ(resp->body, o.body) << o.path;
  }
  // The "/after" behind the deferred reply could be answered at once, but it must not overtake it,
  // so nothing may arrive yet.
  EXPECT_FALSE(waiting.front()->WaitReadable(50ms));

  finish_all(202, "made later");
  for (auto& c : waiting) {
    auto first = c->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 202);
    EXPECT_EQ(first->Header("X-Later"), "yes");
    EXPECT_EQ(first->body, "made later");
    auto second = c->Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "/after");
  }

  // A stop lets a deferred reply finish, and it closes its connection.
  ASSERT_TRUE(waiting.front()->Send(MakeRequest("GET", "/later")));
  for (int i = 0; i < 500 && pending() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pending(), 1u);
  base::Status stopped = base::Error("not returned");
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    stopped = Shutdown(5s);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  // The stop has 5 seconds, so after 100 ms it must still be waiting for the unfinished reply.
  EXPECT_FALSE(returned.load());
  finish_all(200, "last");
  auto last = waiting.front()->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "last");
  EXPECT_EQ(last->Header("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
}

TEST_F(HttpListenerTest, ShutdownPastItsDeadlineCutsStuckRequests) {
  Latch entered, release;
  Start([&](ResponseWriter& w, HttpRequest&) {
    entered.Notify();
    release.Wait();
    (void)w.Write("late");
  });
  RawHttpClient busy(port());
  ASSERT_TRUE(busy.Send(MakeRequest("GET", "/")));
  ASSERT_TRUE(entered.Wait());
  // The handler stays on its latch, so the 100 ms run out and the connection is cut while its
  // request is still running.
  base::Status st = Shutdown(100ms);
  ASSERT_FALSE(st.ok());
  // The message begins with the number of connections cut, here the busy one, and ends with the
  // context's own deadline error.
  EXPECT_EQ(st.error().message(), "1 个连接未处理完, 已断开: context deadline exceeded");
  EXPECT_TRUE(busy.WaitClosed());
  release.Notify();
  // The handler waits on this test's latches: it must have left them
  // before they go. A shut-down that finds no connection left says so.
  EXPECT_TRUE(Shutdown(10s).ok());
}

TEST_F(HttpListenerTest, ServesOnTheEventLoopsAskedForEachWithAThread) {
  // One runner a loop from the start, even past max_threads, and the
  // connection monitor.
  const struct {
    uint32_t loops;
    uint32_t max_threads;
  } cases[] = {{1, 64}, {3, 64}, {5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loops);
    // A blocking_threshold of an hour cannot run out during the test, so nothing that hangs on it
    // alters the thread count. For {5, 2} that count is 6: five runners and the monitor.
    Start([](ResponseWriter& w, HttpRequest& r) { (void)w.Write(r.path); },
          HttpListenerOptions{.blocking_threshold = 1h, .max_threads = c.max_threads, .event_loops = c.loops});
    RawHttpClient client(port(), 5);
    auto resp = client.RoundTrip(MakeRequest("GET", "/quick"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(listener_->threads(), c.loops + 1u);
    // Called by hand so that Start can run again in the next round: assigning to serving_ while it
    // is joinable would end the process. After the reset, the fixture's own TearDown finds no
    // listener and returns.
    TearDown();
    listener_.reset();
  }
}

TEST_F(HttpListenerTest, ShutdownJoinsEveryThreadOfTheListener) {
  // Handlers that block make the loops start further runners; once no
  // connection is left, Shutdown returns with every thread gone.
  std::atomic<int> waiting{0};
  Latch release;
  StartWaiting(release, waiting);
  std::vector<std::string> paths(static_cast<std::size_t>(2 * Loops()), "/wait");
  auto blocked = Occupy(paths, waiting);
  ASSERT_FALSE(HasFailure());
  // Each loop's first runner can be held by a waiting handler, so the thread count must have grown
  // beyond one per loop.
  EXPECT_GT(listener_->threads(), static_cast<std::size_t>(Loops()));
  release.Notify();
  for (auto& c : blocked) ASSERT_TRUE(c->Read());
  ASSERT_TRUE(Shutdown(10s).ok());
  // Zero includes the connection monitor, not just the runners.
  EXPECT_EQ(listener_->threads(), 0u);
}

TEST_F(HttpListenerTest, AListenerDestroyedWhileARequestRunsIsFreedByItsLastThread) {
  // The listener object goes while a handler still runs; that handler's
  // thread, the last to hold the listener's state, joins the others and
  // frees the state, the handler with it.
  struct Freed {
    Latch* latch;
    ~Freed() { latch->Notify(); }
  };
  Latch entered, release, freed;
  {
    // The handler captures a copy of this pointer, and the test's own reference ends with the
    // block. From then on Freed is destroyed, and the latch notified, only when the handler itself
    // is destroyed.
    auto on_free = std::make_shared<Freed>(&freed);
    Start([&, on_free](ResponseWriter& w, HttpRequest&) {
      entered.Notify();
      release.Wait();
      (void)w.Write("late");
    });
  }
  RawHttpClient busy(port());
  ASSERT_TRUE(busy.Send(MakeRequest("GET", "/")));
  ASSERT_TRUE(entered.Wait());
  ASSERT_FALSE(Shutdown(50ms).ok());
  // The serving thread runs Serve on listener_, so it has to be joined before the object is reset.
  // Serve returns although a handler is still running.
  serving_.join();
  listener_.reset();
  EXPECT_FALSE(freed.Wait(50ms));  // the handler still runs
  release.Notify();
  EXPECT_TRUE(freed.Wait());
}

TEST_F(HttpListenerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
  // Handlers that wait, some saying so (a blocking scope, as sleeping
  // scripts do) and some not; more of them than there are event loops, so
  // every loop has some. Every other connection is still served meanwhile.
  Latch release;
  std::atomic<int> waiting{0};
  Start([&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/scoped") {
      base::BlockingScope scope;
      ++waiting;
      release.Wait();
    } else if (r.path == "/silent") {
      ++waiting;
      release.Wait();
    }
    (void)w.Write(r.path);
  });
  const int loops = Loops();
  std::vector<std::string> paths;
  // Alternates the two kinds, scoped at even and silent at odd positions; the replies at the end
  // are checked by the same rule.
  for (int i = 0; i < 2 * loops; ++i) paths.push_back(i % 2 == 0 ? "/scoped" : "/silent");
  auto blocked = Occupy(paths, waiting);
  ASSERT_FALSE(HasFailure());

  std::vector<std::unique_ptr<RawHttpClient>> others;
  for (int i = 0; i < 2 * loops; ++i) others.push_back(std::make_unique<RawHttpClient>(port()));
  // The clients take turns on this one thread, so a single connection stuck behind a waiting
  // handler would stall the round and fail its reply.
  for (int round = 0; round < 3; ++round) {
    for (auto& c : others) {
      auto resp = c->RoundTrip(MakeRequest("GET", "/quick"));
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->body, "/quick");
    }
  }
  release.Notify();
  for (int i = 0; i < 2 * loops; ++i) {
    auto resp = blocked[static_cast<size_t>(i)]->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, i % 2 == 0 ? "/scoped" : "/silent");
  }
}

TEST_F(HttpListenerTest, RepliesMadeBeforeAHandlerWaitsStillGoOut) {
  // Requests that arrive together are answered together. A handler among
  // them that then waits, saying so or not, does not keep back the replies
  // already made.
  Latch release;
  Start([&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/scoped") {
      base::BlockingScope scope;
      release.Wait();
    } else if (r.path == "/silent") {
      release.Wait();
    }
    (void)w.Write(r.path);
  });
  const int loops = Loops();
  std::vector<std::unique_ptr<RawHttpClient>> quick;
  std::vector<std::unique_ptr<RawHttpClient>> waiting;
  for (int i = 0; i < 8 * loops; ++i) quick.push_back(std::make_unique<RawHttpClient>(port()));
  for (int i = 0; i < 2 * loops; ++i) waiting.push_back(std::make_unique<RawHttpClient>(port()));
  // All connected first, then the requests go out back to back, a waiting
  // one after every fourth quick one.
  for (int i = 0; i < 8 * loops; ++i) {
    ASSERT_TRUE(quick[static_cast<size_t>(i)]->Send(MakeRequest("GET", "/quick")));
    if (i % 4 == 3) {
      // Pairs each fourth quick request with the next waiting client: i = 3 gives w = 0, scoped,
      // and i = 7 gives w = 1, silent. The last i, 8 * loops - 1, gives 2 * loops - 1, so every
      // waiting client is used once.
      const int w = i / 4;
      ASSERT_TRUE(waiting[static_cast<size_t>(w)]->Send(MakeRequest("GET", w % 2 == 0 ? "/scoped" : "/silent")));
    }
  }
  // The quick replies are read before the release, so they must arrive while the other handlers
  // still wait.
  for (auto& c : quick) {
    auto resp = c->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "/quick");
  }
  release.Notify();
  for (int i = 0; i < 2 * loops; ++i) {
    auto resp = waiting[static_cast<size_t>(i)]->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, i % 2 == 0 ? "/scoped" : "/silent");
  }
}

TEST_F(HttpListenerTest, APeerThatDoesNotReadHoldsUpNoOtherReply) {
  // One peer asks for big replies and reads none of them, until its
  // connection is full; meanwhile others keep asking for quick ones. Replies
  // made together with one that no longer fits must still go out.
  Start([&](ResponseWriter& w, HttpRequest& r) {
    (void)w.Write(r.path == "/big" ? std::string(60000, 'x') : r.path);
  });
  std::atomic<bool> hogging{true};
  std::atomic<int> failed{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 2 * Loops(); ++t) {
    others.emplace_back([&] {
      RawHttpClient c(port(), 3);
      while (hogging.load()) {
        auto resp = c.RoundTrip(MakeRequest("GET", "/quick"));
        if (!resp || resp->body != "/quick") {
          // A client stops at its first failure, so this counts clients that failed, not requests.
          ++failed;
          return;
        }
      }
    });
  }
  RawHttpClient hog(port(), 10, 4096);
  constexpr int kBig = 150;  // ~9 MB: more than the connection holds
  for (int i = 0; i < kBig; ++i) {
    ASSERT_TRUE(hog.Send(MakeRequest("GET", "/big")));
    // The pauses stretch the sending over at least 150 ms, time in which the other clients keep
    // asking while the connection fills up.
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);
  hogging.store(false);
  for (auto& t : others) t.join();
  EXPECT_EQ(failed.load(), 0);
  // What did not fit must have been kept, not dropped: once the peer reads, all 150 replies arrive
  // in full.
  for (int i = 0; i < kBig; ++i) {
    auto resp = hog.Read();
    ASSERT_TRUE(resp) << i;
    ASSERT_EQ(resp->body.size(), 60000u);
  }
}

TEST_F(HttpListenerTest, PeersThatNeverReadHoldNoThreadAndStopNobody) {
  // Far more peers than threads each ask for megabyte replies, several at a
  // time, and read nothing. Their replies wait with their connections; the
  // threads stay within the bound and another client is served throughout.
  constexpr uint32_t kThreads = 4;
  constexpr int kPeers = 16;
  constexpr std::size_t kReply = 1u << 20;
  Start([&](ResponseWriter& w, HttpRequest& r) { (void)w.Write(r.path == "/big" ? std::string(kReply, 'x') : r.path); },
        HttpListenerOptions{.max_threads = kThreads});
  // Four pipelined requests from each of 16 peers ask for 64 MiB of replies in total, while only
  // four threads are allowed.
  const std::string four = MakeRequest("GET", "/big") + MakeRequest("GET", "/big") + MakeRequest("GET", "/big") +
                           MakeRequest("GET", "/big");
  std::vector<std::unique_ptr<RawHttpClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawHttpClient>(port(), 10, 4096));
    ASSERT_TRUE(peers.back()->Send(four));
  }
  // Once every peer has something to read, the listener has begun answering each of them, so the
  // client below starts with all 16 in the way.
  for (auto& p : peers) ASSERT_TRUE(p->WaitReadable(5s));
  RawHttpClient client(port(), 5);
  for (int i = 0; i < 20; ++i) {
    auto resp = client.RoundTrip(MakeRequest("GET", "/quick"));
    ASSERT_TRUE(resp) << i;
    EXPECT_EQ(resp->body, "/quick");
  }
  EXPECT_LE(listener_->threads(), kThreads + 1);  // the runners and the monitor
  // One of them reads at last and gets every reply.
  for (int i = 0; i < 4; ++i) {
    auto resp = peers.front()->Read();
    ASSERT_TRUE(resp) << i;
    EXPECT_EQ(resp->body.size(), kReply);
  }
}

TEST_F(HttpListenerTest, InputThatComesWhileItsRequestIsServedIsNotMissed) {
  // The next request, or the hang-up, comes while the handler of the
  // current one still runs; it must not wait for input that already came.
  Latch entered;
  Latch release;
  Start([&](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/slow") {
      entered.Notify();
      release.Wait();
    }
    (void)w.Write(r.path);
  });
  RawHttpClient next(port(), 5);
  ASSERT_TRUE(next.Send(MakeRequest("GET", "/slow")));
  ASSERT_TRUE(entered.Wait());
  // Sent while the handler for "/slow" is held, so the bytes arrive on a connection that is being
  // served.
  ASSERT_TRUE(next.Send(MakeRequest("GET", "/next")));
  RawHttpClient leaving(port(), 5);
  ASSERT_TRUE(leaving.Send(MakeRequest("GET", "/leaving")));
  ASSERT_TRUE(leaving.Read());
  ASSERT_TRUE(leaving.Send(MakeRequest("GET", "/slow")));
  // Closes only the sending side: the listener sees the end of input, but the reply to the second
  // request can still be read.
  leaving.CloseWrite();
  std::this_thread::sleep_for(50ms);  // the bytes are in before the handlers end
  release.Notify();
  for (const char* want : {"/slow", "/next"}) {
    auto resp = next.Read();
    ASSERT_TRUE(resp) << want;
    EXPECT_EQ(resp->body, want);
  }
  auto last = leaving.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/slow");
  // After the reply the listener must act on the end of input that came earlier and close the
  // connection.
  EXPECT_TRUE(leaving.WaitClosed());
}

TEST_F(HttpListenerTest, ConnectionsComingAndGoingWhileLoopsAreHandedOver) {
  // Handlers waiting in blocking scopes keep extra runners on every loop
  // while short connections open, get a reply and close, some of them
  // hanging up mid-request. Events of a connection that another runner has
  // just closed must be dropped, not followed (the sanitizer build checks).
  Latch release;
  std::atomic<int> waiting{0};
  StartWaiting(release, waiting);
  auto blocked = Occupy(std::vector<std::string>(static_cast<size_t>(2 * Loops()), "/wait"), waiting);
  ASSERT_FALSE(HasFailure());

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        RawHttpClient c(port(), 5);
        // About a third of the connections send headers without the closing blank line; `continue`
        // then destroys the client, which hangs up.
        if ((i + t) % 3 == 0) {
          (void)c.Send("GET /half HTTP/1.1\r\nHost: x\r\n");  // hangs up mid-request
          continue;
        }
        auto resp = c.RoundTrip(MakeRequest("GET", "/short"));
        if (resp && resp->body == "/short") ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Counts by the same rule as the clients: they hang up 34, 33, 33 and 34 times, so 266 of the
  // 400 connections expect a reply.
  int expected = 0;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 100; ++i) expected += (i + t) % 3 == 0 ? 0 : 1;
  }
  EXPECT_EQ(answered.load(), expected);
  release.Notify();
  for (auto& c : blocked) {
    auto resp = c->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "/wait");
  }
}

TEST_F(HttpListenerTest, ListeningOnABusyPortFails) {
  Start([](ResponseWriter&, HttpRequest&) {});
  auto second = HttpListener::Listen(port(), std::make_shared<FuncHandler>([](ResponseWriter&, HttpRequest&) {}),
                                     base::Context::Background());
  ASSERT_FALSE(second.ok());
  // Listening by port number alone leaves the host empty in the message, hence the bare colon
  // before the port.
  EXPECT_EQ(second.error().message(), "listen tcp :" + std::to_string(port()) + ": bind: address already in use");
}

// There is no fixture here, so the test shuts down and joins by itself. Once the thread runs, it
// uses only EXPECT checks: an early return would destroy a joinable std::thread and end the
// process.
TEST(HttpListenerAddressTest, ListensOnTheNamedAddressOrSaysWhyNot) {
  auto handler = std::make_shared<FuncHandler>([](ResponseWriter& w, HttpRequest&) { (void)w.Write("here"); });
  auto loopback = HttpListener::Listen("127.0.0.1:0", handler, base::Context::Background());
  ASSERT_TRUE(loopback.ok()) << loopback.error().message();
  std::thread serving([&] { (void)(*loopback)->Serve(); });
  RawHttpClient client((*loopback)->port());
  EXPECT_TRUE(client.Send(MakeRequest("GET", "/")));
  auto resp = client.Read();
  EXPECT_EQ(resp ? resp->body : "no reply", "here");
  const std::string taken = "127.0.0.1:" + std::to_string((*loopback)->port());

  // A missing port, a service name and a number above 65535 are each refused with their own text.
  // The last address comes from a block reserved for documentation, so no interface is expected to
  // have it and the bind fails.
  const struct {
    std::string address;
    std::string error;
  } failures[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: lookup tcp/http: unknown port"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: lookup tcp/70000: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : failures) {
    auto l = HttpListener::Listen(c.address, handler, base::Context::Background());
    // An address that is accepted by mistake yields "listening", which matches none of the
    // expected errors.
    EXPECT_EQ(l.ok() ? "listening" : l.error().message(), c.error);
  }
  EXPECT_TRUE((*loopback)->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5))).ok());
  serving.join();
}

}  // namespace
}  // namespace trel::http
