#include "http/connection.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/beast/http/error.hpp>

#include "base/text.h"
#include "http/listener_state.h"
#include "logger/logger.h"

namespace trel::http {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A connection waiting for its next request keeps at most this much of the
// buffers a big request made it grow.
constexpr std::size_t kIdleKeep = 16 << 10;
// How long a closing connection waits for the peer to stop sending.
constexpr SteadyNs kLingerFor = 500 * kMs;
constexpr std::size_t kLingerDrainLimit = 256u << 10;

// Serves one connection's requests as far as the bytes at hand allow.
class RequestServer {
 public:
  RequestServer(ListenerState& state, Connection& c) : s_(state), c_(c) {}

  Next Run() {
    for (;;) {
      while (c_.buf.size() > 0) {
        if (!c_.parser) BeginRequest();
        RequestParser& p = *c_.parser;
        error_code ec;
        std::size_t used = p.put(c_.buf.data(), ec);
        c_.buf.consume(used);
        if (ec == beast_http::error::need_more) break;
        if (ec) return Reject(ec);
        if (!c_.header_checked && p.is_header_done()) {
          if (auto next = CheckHeader()) return *next;
        }
        if (!p.is_done()) continue;
        if (auto next = ServeOne()) return *next;
        // The reply is made and the peer speaks next. Unless more input or
        // a hang-up may be waiting unread, whose event has come already, the
        // connection waits without another read, its reply sent later with
        // others. Otherwise the reply goes out now: what follows may be
        // answered at once.
        if (c_.buf.size() == 0 && c_.read_all && !c_.hangup.load(std::memory_order_relaxed)) return Idle();
        if (!c_.writer.Flush()) return Next::kClose;
      }
      // More bytes are needed. They are read into the thread's scratch
      // buffer and only what came is kept, so an idle connection holds
      // little memory.
      thread_local std::array<char, kReadChunk> scratch;
      ssize_t n = ::recv(c_.fd, scratch.data(), scratch.size(), 0);
      if (n > 0) {
        auto got = static_cast<std::size_t>(n);
        std::memcpy(c_.buf.prepare(got).data(), scratch.data(), got);
        c_.buf.commit(got);
        c_.read_all = got < scratch.size();
        continue;
      }
      if (n == 0) return Next::kClose;  // a peer that hangs up mid-request just ends its connection
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Next::kClose;
      return c_.parser ? Next::kWait : Idle();
    }
  }

 private:
  // Waiting for a request that has not begun.
  Next Idle() {
    if (c_.buf.capacity() > kIdleKeep) c_.buf.shrink_to_fit();
    if (c_.req.body.capacity() > kIdleKeep) std::string().swap(c_.req.body);
    return Next::kRest;
  }

  void BeginRequest() {
    c_.idle.store(false);
    SetReadDeadline(c_, s_.timeouts.read_header, s_.timeouts);
    HttpRequest& r = c_.req;
    r.headers.Clear();
    r.body.clear();
    r.host.clear();
    r.path_vars.clear();
    c_.parser.emplace(r, s_.limits);
    c_.header_checked = false;
  }

  // Answers a request that cannot be served; the connection then closes.
  Next RejectWith(std::string_view status_text) {
    std::string reply;
    reply += "HTTP/1.1 ";
    reply += status_text;
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    reply += status_text;
    (void)SendParts(c_.fd, {reply}, WriteWait{&c_.deadline, &c_.deadline_reads, &s_.timeouts});
    return Next::kLinger;
  }

  Next Reject(const error_code& ec) {
    if (ec == beast_http::error::header_limit) return RejectWith("431 Request Header Fields Too Large");
    if (ec == beast_http::error::body_limit) return RejectWith("413 Request Entity Too Large");
    if (ec == beast_http::error::bad_version) return RejectWith("505 HTTP Version Not Supported");
    return RejectWith("400 Bad Request");
  }

  // Checks a request's head once it is read; a Next when the request ends
  // the connection.
  std::optional<Next> CheckHeader() {
    c_.header_checked = true;
    c_.deadline.store(0);  // the header is in; the handler's time is its own
    c_.deadline_reads.store(false);
    RequestParser& p = *c_.parser;
    HttpRequest& r = c_.req;
    if (r.version / 10 != 1) return RejectWith("505 HTTP Version Not Supported");
    if (!ParseTarget(r)) return RejectWith("400 Bad Request");
    if (r.version >= 11 && p.host_count == 0) return RejectWith("400 Bad Request: missing required Host header");
    if (p.host_count > 1) return RejectWith("400 Bad Request: too many Host headers");
    r.content_length.reset();
    if (auto len = p.content_length()) r.content_length = *len;
    r.chunked = p.chunked();

    p.eager(true);
    if (!p.expect.empty()) {
      if (!base::EqualFold(p.expect, "100-continue")) return RejectWith("417 Expectation Failed");
      if (r.version >= 11 && !p.is_done() &&
          !SendParts(c_.fd, {"HTTP/1.1 100 Continue\r\n\r\n"}, WriteWait{&c_.deadline, &c_.deadline_reads, &s_.timeouts})
               .ok()) {
        return Next::kClose;
      }
    }
    return std::nullopt;
  }

  // Runs the handler and completes the reply; a Next when the connection
  // ends.
  std::optional<Next> ServeOne() {
    RequestParser& p = *c_.parser;
    const bool keep_alive = p.keep_alive();
    ReplyWriter& w = c_.writer;
    w.Reset(c_.req, keep_alive);
    // "OPTIONS *" asks about the server itself: an empty 200.
    if (c_.req.target != "*" || c_.req.method != "OPTIONS") {
      try {
        s_.handler->ServeHTTP(w, c_.req);
      } catch (const std::exception& e) {
        logger::Default().Errorf("http: panic serving %s: %s", c_.remote, e.what());
        return Next::kClose;
      } catch (...) {
        logger::Default().Errorf("http: panic serving %s: %s", c_.remote, "unknown exception");
        return Next::kClose;
      }
    }
    c_.parser.reset();
    switch (w.Finish(s_.shutting_down.load())) {
      case ReplyWriter::End::kKeepAlive:
        return std::nullopt;
      case ReplyWriter::End::kClose:
        return Next::kLinger;
      case ReplyWriter::End::kFailed:
        return Next::kClose;
    }
    return Next::kClose;
  }

  ListenerState& s_;
  Connection& c_;
};

}  // namespace

void SetReadDeadline(Connection& c, SteadyNs limit, const Timeouts& timeouts) {
  c.deadline_reads.store(true);
  c.deadline.store(timeouts.After(limit));
}

Next ServeRequests(ListenerState& s, Connection& c) { return RequestServer(s, c).Run(); }

Next Linger(ListenerState& s, Connection& c) {
  if (c.linger_until.load() == 0) {
    if (::shutdown(c.fd, SHUT_WR) != 0) return Next::kClose;
    c.linger_until.store(NowNs() + kLingerFor);
    ++s.lingering;
  }
  std::array<char, 4096> sink;
  for (;;) {
    ssize_t n = ::recv(c.fd, sink.data(), sink.size(), 0);
    if (n > 0) {
      c.drained += static_cast<std::size_t>(n);
      if (c.drained >= kLingerDrainLimit) return Next::kClose;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return NowNs() < c.linger_until.load() ? Next::kWait : Next::kClose;
    }
    return Next::kClose;
  }
}

Next Rest(ListenerState& s, Connection& c) {
  SetReadDeadline(c, s.timeouts.idle, s.timeouts);
  c.idle.store(true);
  return s.shutting_down.load() ? Next::kClose : Next::kWait;
}

}  // namespace trel::http
