#include "http/connection.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include <boost/beast/http/error.hpp>

#include "base/flush.h"
#include "base/text.h"
#include "http/listener_state.h"
#include "logger/logger.h"

namespace trel::http {

namespace beast_http = boost::beast::http;
using boost::system::error_code;
using Sent = ReplyWriter::Sent;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A connection waiting for its next request keeps at most this much of the
// storage a big request made its request, its input buffer and its reply
// grow to (each).
constexpr std::size_t kIdleKeep = 4 << 10;
// How long a refused peer is asked to wait before it tries again.
constexpr std::string_view kRetryAfter = "Retry-After: 1\r\n";

// Sets `deadline` to the earliest of the connection's deadlines.
void Rearm(Connection& c) {
  c.deadline_reads.store(c.write_until == 0);
  c.deadline.store(Earliest(Earliest(c.write_until, c.idle_until), Earliest(c.header_until, c.request_until)));
}

// Sends what waits for the peer. While the rest waits for room, events
// that say there is room concern the connection, and the write time-out
// runs from the first of those waits.
Sent SendWaiting(const ListenerState& s, Connection& c) {
  Sent sent = c.writer.SendReady();
  if (sent == Sent::kPart && !c.wants_room.load()) {
    c.wants_room.store(true);
    c.write_until = s.timeouts.After(s.timeouts.write);
    Rearm(c);
    // Room that came before the event could concern the connection raised
    // none anyone looked at: look once more.
    sent = c.writer.SendReady();
  }
  if (sent != Sent::kPart && c.wants_room.load()) {
    c.wants_room.store(false);
    c.write_until = 0;
    Rearm(c);
  }
  return sent;
}

// Sends what waits for the peer: `when_out` once all of it is out, kWait
// while the rest waits for room, kClose when the connection failed.
Next SendThen(const ListenerState& s, Connection& c, Next when_out) {
  switch (SendWaiting(s, c)) {
    case Sent::kAll:
      return when_out;
    case Sent::kPart:
      return Next::kWait;
    case Sent::kFailed:
      return Next::kClose;
  }
  return Next::kClose;
}

// Gives back what a request made the request's storage grow to, past
// kIdleKeep in all.
void TrimRequest(HttpRequest& r) {
  std::string* strings[] = {&r.method, &r.target, &r.scheme, &r.host, &r.raw_path, &r.path, &r.raw_query, &r.body};
  std::size_t held = r.headers.storage() + r.path_vars.capacity() * sizeof(r.path_vars[0]);
  for (const std::string* s : strings) held += s->capacity();
  for (const auto& [name, value] : r.path_vars) held += name.capacity() + value.capacity();
  if (held <= kIdleKeep) return;
  for (std::string* s : strings) std::string().swap(*s);
  r.headers.Release();
  decltype(r.path_vars)().swap(r.path_vars);
}

// The reply a handler deferred. Its Finish hands the connection, parked
// with no runner, back to its loop; one that comes while the handler is
// still running is taken up by that runner once the handler returns.
class LaterReply final : public DeferredReply {
 public:
  LaterReply(std::shared_ptr<ListenerState> state, Connection* c) : state_(std::move(state)), c_(c) {}
  ~LaterReply() override { Finish(nullptr); }

  void Finish(std::function<void(ResponseWriter&)> write) override {
    if (finished_.exchange(true)) return;
    if (!write) write = [](ResponseWriter& w) { (void)w.WriteHeader(500); };
    EventLoop& loop = *c_->loop;
    bool wake = false;
    {
      std::lock_guard lock(loop.mu);
      c_->finish = std::move(write);
      const bool parked = c_->later.load() == Connection::Later::kParked;
      c_->later.store(Connection::Later::kFinished);
      if (parked) {
        // Still taken: nobody else queues it meanwhile.
        loop.ready.push_back(c_);
        wake = loop.sleeping > 0;
      }
    }
    if (!wake) return;
    // A thread that finishes replies in batches (a queue client's, as its
    // broker's confirms come in) wakes the loop once for the batch.
    if (base::FlushBatch* batch = base::FlushBatch::Current(); batch != nullptr) {
      if (!batch->Holds(&loop)) batch->Defer(&loop, [state = state_, &loop] { loop.Wake(); });
      return;
    }
    loop.Wake();
  }

 private:
  // Keeps the loops (and so the connection's) alive; the connection itself
  // stays open while its reply is due, as nothing closes a taken one.
  const std::shared_ptr<ListenerState> state_;
  Connection* const c_;
  std::atomic<bool> finished_{false};
};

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
        const std::size_t used = p.put(c_.buf.data(), ec);
        c_.buf.consume(used);
        if (!c_.header_checked) c_.head_bytes += used;
        if (ec == beast_http::error::need_more) {
          if (c_.buf.size() > s_.limits.max_header_bytes) return RefuseLongLine();
          break;
        }
        if (ec) return Reject(ec);
        if (!c_.header_checked && p.is_header_done()) {
          if (auto next = CheckHeader()) return *next;
        }
        if (!p.is_done()) continue;
        if (auto next = ServeOne()) return *next;
        if (auto next = AfterReply()) return *next;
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
        if (!Claim()) return Refuse("503 Service Unavailable", kRetryAfter);
        continue;
      }
      if (n == 0) return Next::kClose;  // a peer that hangs up mid-request just ends its connection
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Next::kClose;
      return c_.parser ? Next::kWait : Next::kRest;
    }
  }

  // Makes the reply a handler deferred, now that its Finish came, and goes
  // on with the connection.
  Next Resume() {
    if (!WriteLater(TakeFinish(/*park=*/false))) return Next::kClose;
    if (auto next = Complete()) return *next;
    if (auto next = AfterReply()) return *next;
    return Run();
  }

  // Answers what cannot be served with `status_text` (and `extra_headers`);
  // nothing more of the request is read or kept, and the connection
  // closes once the answer is out.
  Next Refuse(std::string_view status_text, std::string_view extra_headers = {}) {
    c_.parser.reset();
    c_.buf.consume(c_.buf.size());
    c_.req.body.clear();
    c_.head_bytes = 0;
    (void)Claim();
    c_.header_until = c_.request_until = 0;
    Rearm(c_);
    c_.writer.Refuse(status_text, extra_headers);
    c_.close_after = true;
    Count(c_.writer.status(), /*label=*/{});
    s_.counts.Refused(RefusalOf(c_.writer.status()));
    return SendThen(s_, c_, Next::kLinger);
  }

 private:
  void BeginRequest() {
    c_.idle.store(false);
    const Timeouts& t = s_.timeouts;
    const SteadyNs now = t.any() ? t.Now() : 0;
    c_.header_until = t.read_header > 0 ? now + t.read_header : 0;
    c_.request_until = t.read > 0 ? now + t.read : 0;
    c_.idle_until = 0;
    Rearm(c_);
    c_.started = s_.counts.answers() ? NowNs() : 0;
    HttpRequest& r = c_.req;
    r.metrics_label = {};
    r.headers.Clear();
    r.body.clear();
    r.host.clear();
    r.path_vars.clear();
    c_.parser.emplace(r, s_.limits);
    c_.header_checked = false;
    c_.head_bytes = 0;
    c_.close_after = false;
  }

  // Moves the connection's charge against the listener's budget to what it
  // holds for requests now: the head and body read so far, bytes read but
  // not parsed, and the rest of a declared body still to come. False when
  // that does not fit.
  bool Claim() {
    uint64_t held = c_.head_bytes + c_.req.body.size() + c_.buf.size();
    if (c_.parser && c_.header_checked && c_.req.content_length && *c_.req.content_length > c_.req.body.size()) {
      const uint64_t to_come = *c_.req.content_length - c_.req.body.size();
      if (to_come > c_.buf.size()) held += to_come - c_.buf.size();
    }
    return s_.budget.Hold(c_.charged, held);
  }

  Next Reject(const error_code& ec) {
    if (ec == beast_http::error::header_limit) return Refuse("431 Request Header Fields Too Large");
    if (ec == beast_http::error::body_limit) return Refuse("413 Request Entity Too Large");
    if (ec == beast_http::error::bad_version) return Refuse("505 HTTP Version Not Supported");
    return Refuse("400 Bad Request");
  }

  // What the parser cannot use yet is one unfinished line: of the request
  // line or header (the parser bounds those itself), a chunk's size with its
  // extensions, or a trailer field. It is held against the header limit
  // wherever it stands.
  Next RefuseLongLine() {
    if (!c_.header_checked) return Refuse("431 Request Header Fields Too Large");
    std::string_view rest(static_cast<const char*>(c_.buf.data().data()), c_.buf.size());
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
    // A size line that ended: the trailer is what grows.
    if (rest.find("\r\n") != std::string_view::npos) return Refuse("431 Request Header Fields Too Large");
    return Refuse("400 Bad Request");
  }

  // Checks a request's head once it is read; a Next when the request ends
  // the connection or waits.
  std::optional<Next> CheckHeader() {
    c_.header_checked = true;
    c_.header_until = 0;
    Rearm(c_);
    RequestParser& p = *c_.parser;
    HttpRequest& r = c_.req;
    if (r.version / 10 != 1) return Refuse("505 HTTP Version Not Supported");
    if (!ParseTarget(r)) return Refuse("400 Bad Request");
    if (r.version >= 11 && p.host_count == 0) return Refuse("400 Bad Request: missing required Host header");
    if (p.host_count > 1) return Refuse("400 Bad Request: too many Host headers");
    r.content_length.reset();
    if (auto len = p.content_length()) r.content_length = *len;
    r.chunked = p.chunked();
    if (!Claim()) return Refuse("503 Service Unavailable", kRetryAfter);

    p.eager(true);
    if (!p.expect.empty()) {
      if (!base::EqualFold(p.expect, "100-continue")) return Refuse("417 Expectation Failed");
      if (r.version >= 11 && !p.is_done()) {
        if (!c_.writer.Interim("HTTP/1.1 100 Continue\r\n\r\n").ok()) return Next::kClose;
        switch (SendWaiting(s_, c_)) {
          case Sent::kAll:
            break;
          case Sent::kPart:
            return Next::kWait;  // the body is read once the peer took it
          case Sent::kFailed:
            return Next::kClose;
        }
      }
    }
    return std::nullopt;
  }

  // The reply is made and the peer speaks next. Unless more input or a
  // hang-up may be waiting unread, whose event has come already, the
  // connection waits without another read, its reply sent later with
  // others. Otherwise the reply goes out now: what follows may be answered
  // at once, though not before the reply is out. Nullopt: read on.
  std::optional<Next> AfterReply() {
    if (c_.buf.size() == 0 && c_.read_all && !c_.hangup.load(std::memory_order_relaxed)) return Next::kRest;
    switch (SendWaiting(s_, c_)) {
      case Sent::kAll:
        return std::nullopt;
      case Sent::kPart:
        return Next::kWait;
      case Sent::kFailed:
        return Next::kClose;
    }
    return Next::kClose;
  }

  // Runs handler code (the handler, or what makes a reply it deferred);
  // false when it threw, which is logged: the connection then closes
  // without reply.
  template <class F>
  bool Guarded(F&& run) {
    try {
      run();
      return true;
    } catch (const std::exception& e) {
      logger::Default().Errorf("http: panic serving %s: %s", c_.remote, e.what());
    } catch (...) {
      logger::Default().Errorf("http: panic serving %s: %s", c_.remote, "unknown exception");
    }
    return false;
  }

  // Runs what makes a deferred reply; false when it threw.
  bool WriteLater(const std::function<void(ResponseWriter&)>& finish) {
    c_.writer.Resume();
    return Guarded([&] { finish(c_.writer); });
  }

  // What makes the deferred reply, once its Finish has come (taken, so the
  // connection's next reply starts afresh); else null, and with `park` the
  // connection is left waiting for it with no runner.
  std::function<void(ResponseWriter&)> TakeFinish(bool park) {
    std::lock_guard lock(c_.loop->mu);
    if (c_.later.load() != Connection::Later::kFinished) {
      if (park) c_.later.store(Connection::Later::kParked);
      return nullptr;
    }
    c_.later.store(Connection::Later::kNone);
    return std::move(c_.finish);
  }

  // Runs the handler and completes the reply; a Next when the connection
  // ends or waits.
  std::optional<Next> ServeOne() {
    c_.request_until = 0;
    Rearm(c_);
    RequestParser& p = *c_.parser;
    const bool keep_alive = p.keep_alive();
    ReplyWriter& w = c_.writer;
    w.Reset(c_.req, keep_alive);
    if (!w.has_deferrer()) {
      w.SetDeferrer([&s = s_, c = &c_] { return std::make_shared<LaterReply>(s.shared_from_this(), c); });
    }
    // "OPTIONS *" asks about the server itself: an empty 200.
    if ((c_.req.target != "*" || c_.req.method != "OPTIONS") && !Guarded([&] { s_.handler->ServeHTTP(w, c_.req); })) {
      return Next::kClose;
    }
    c_.parser.reset();
    // The request is done with: it no longer counts against the budget.
    if (c_.req.body.capacity() > kIdleKeep) {
      std::string().swap(c_.req.body);
    } else {
      c_.req.body.clear();
    }
    c_.head_bytes = 0;
    (void)Claim();
    if (w.deferred()) {
      std::function<void(ResponseWriter&)> finish = TakeFinish(/*park=*/true);
      if (!finish) return Next::kDeferred;
      if (!WriteLater(finish)) return Next::kClose;
    }
    return Complete();
  }

  // Completes the reply; a Next when the connection ends or waits.
  std::optional<Next> Complete() {
    ReplyWriter& w = c_.writer;
    const ReplyWriter::End end = w.Finish(s_.shutting_down.load());
    Count(w.status(), c_.req.metrics_label);
    switch (end) {
      case ReplyWriter::End::kKeepAlive:
        return std::nullopt;
      case ReplyWriter::End::kClose:
        c_.close_after = true;
        return SendThen(s_, c_, Next::kLinger);
      case ReplyWriter::End::kFailed:
        return Next::kClose;
    }
    return Next::kClose;
  }

  // Counts the answer to the current request, made with `status`.
  void Count(int status, std::string_view label) {
    s_.counts.Answered(c_.answered, label, status, c_.started);
    c_.started = 0;
  }

  ListenerState& s_;
  Connection& c_;
};

// The monitor found a deadline of the connection passed; which one it was
// decides what follows (the peer may also have moved on since). Nullopt
// when none has passed.
std::optional<Next> Expire(ListenerState& s, Connection& c) {
  const SteadyNs now = s.timeouts.Now();
  auto passed = [now](SteadyNs until) { return until != 0 && now >= until; };
  // A peer that does not read, does not begin its next request or does not
  // finish its header just loses the connection.
  if (passed(c.idle_until)) return Next::kClose;
  if (passed(c.write_until) || passed(c.header_until)) {
    s.counts.Refused(passed(c.write_until) ? Refusal::kWriteTimeout : Refusal::kHeaderTimeout);
    return Next::kClose;
  }
  if (passed(c.request_until)) {
    // A peer too slow with its request hears so, unless part of an answer
    // still waits for it.
    if (c.writer.pending()) return Next::kClose;
    return RequestServer(s, c).Refuse("408 Request Timeout");
  }
  Rearm(c);
  return std::nullopt;
}

}  // namespace

void AwaitFirstRequest(Connection& c, const Timeouts& timeouts) {
  c.header_until = timeouts.After(timeouts.read_header);
  Rearm(c);
}

Next ServeConnection(ListenerState& s, Connection& c) {
  if (c.later.load() == Connection::Later::kFinished) return RequestServer(s, c).Resume();
  if (c.expired.load() && c.expired.exchange(false)) {
    if (auto next = Expire(s, c)) return *next;
  }
  if (c.writer.pending()) {
    switch (SendWaiting(s, c)) {
      case Sent::kAll:
        break;
      case Sent::kPart:
        // Input this event may have said came is left unread: its event is
        // spent, so the next request is read for once the reply is out.
        c.read_all = false;
        return Next::kWait;
      case Sent::kFailed:
        return Next::kClose;
    }
    if (c.close_after) return Next::kLinger;
    // A reply is out: on with the next request if the peer sent one, or
    // with the rest of one whose interim reply was waiting.
  }
  return RequestServer(s, c).Run();
}

Next SendReply(ListenerState& s, Connection& c) { return SendThen(s, c, Next::kRest); }

Next Linger(ListenerState& s, Connection& c) {
  if (c.linger_until.load() == 0) {
    if (::shutdown(c.fd, SHUT_WR) != 0) return Next::kClose;
    const SteadyNs linger = s.shutting_down.load() ? std::min(s.linger_for, kShutdownLinger) : s.linger_for;
    c.linger_until.store(NowNs() + linger);
    ++s.lingering;
    c.header_until = c.request_until = c.idle_until = c.write_until = 0;
    Rearm(c);
  }
  std::array<char, 4096> sink;
  for (;;) {
    ssize_t n = ::recv(c.fd, sink.data(), sink.size(), 0);
    if (n > 0) {
      c.drained += static_cast<std::size_t>(n);
      if (c.drained >= s.opts.linger_bytes) return Next::kClose;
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
  TrimRequest(c.req);
  if (c.buf.capacity() > kIdleKeep) c.buf.shrink_to_fit();
  c.writer.Trim(kIdleKeep);
  c.idle_until = s.timeouts.After(s.timeouts.idle);
  Rearm(c);
  c.idle.store(true);
  return s.shutting_down.load() ? Next::kClose : Next::kWait;
}

}  // namespace trel::http
