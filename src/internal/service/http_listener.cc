#include "internal/service/http_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// Beast's optional content length trips a false "maybe uninitialized" in
// some builds (sanitizers); the warning concerns its own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/blocking.h"
#include "base/format.h"
#include "base/text.h"
#include "internal/service/content_type.h"
#include "logger/logger.h"

namespace trel::internal::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Replies up to this size go out in one write with Content-Length; larger
// ones are streamed.
constexpr std::size_t kStreamThreshold = 64 * 1024;
// Reply buffers that grew past this for one big reply are given back
// afterwards.
constexpr std::size_t kKeepCapacity = 1 << 20;
// A connection waiting for its next request keeps at most this much of the
// buffers a big request made it grow.
constexpr std::size_t kIdleKeep = 16 << 10;
// A declared length reserves at most this much up front; the rest grows
// as the bytes arrive (a length is a claim, not a promise).
constexpr uint64_t kMaxBodyReserve = 16 << 20;

// Whether a comma-separated header value holds `token` (any letter case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsHeaderNameByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsHeaderNameByte(c)) return false;
  }
  return true;
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;
  out.append(buf, end);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_sec = -1;
  thread_local char cached[32];
  thread_local std::size_t cached_len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(cached, sizeof(cached), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                          tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_sec = now;
  }
  return {cached, cached_len};
}

std::string FormatPeer(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out += '[';
    out += addr.to_string();
    out += ']';
  } else {
    out += addr.to_string();
  }
  out += ':';
  AppendUint(out, ep.port());
  return out;
}

bool BodyAllowed(int status) { return !((status >= 100 && status <= 199) || status == 204 || status == 304); }

// Splits the request target into the request's URL parts; false when it is
// not a form a server accepts (origin, absolute, authority for CONNECT, "*").
bool ParseTarget(HttpRequest& r) {
  std::string_view t = r.target;
  r.scheme.clear();
  r.raw_query.clear();
  if (t == "*") {
    r.raw_path.assign(t);
    r.path.assign(t);
    return true;
  }
  if (t.empty()) return false;
  if (t.front() != '/') {
    std::size_t sep = t.find("://");
    if (sep != std::string_view::npos && sep > 0) {
      std::string_view scheme = t.substr(0, sep);
      bool ok = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
      for (char c : scheme) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.');
      }
      if (!ok) return false;
      r.scheme.assign(scheme);
      for (char& c : r.scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      t.remove_prefix(sep + 3);
      std::size_t end = t.find_first_of("/?");
      r.host.assign(t.substr(0, end));
      t = end == std::string_view::npos ? std::string_view() : t.substr(end);
    } else if (base::EqualFold(r.method, "CONNECT")) {
      r.host.assign(t);
      r.raw_path.clear();
      r.path.clear();
      return true;
    } else {
      return false;
    }
  }
  std::size_t q = t.find('?');
  r.raw_path.assign(t.substr(0, q));
  if (q != std::string_view::npos) r.raw_query.assign(t.substr(q + 1));
  return UnescapePath(r.raw_path, r.path);
}

// Fills an HttpRequest from Beast's incremental parser.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(HttpRequest& req, const HttpListenerOptions& opts) : req_(req), max_fields_(opts.max_header_fields) {
    header_limit(opts.max_header_bytes);
    // Not boost::none: Boost 1.74 compares the length against the empty
    // optional and refuses every body.
    body_limit(opts.max_body_bytes.value_or(std::numeric_limits<std::uint64_t>::max()));
  }

  int host_count = 0;
  std::string_view expect;  // points into req_.headers; valid until the next request

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view name_str, boost::beast::string_view value,
                     error_code& ec) override {
    // Trailer fields count against the limit too, but never join the
    // headers: they come after the head was checked, and the handler would
    // take a trailing "Host" or "Authorization" for the peer's.
    if (max_fields_ != 0 && ++fields_ > max_fields_) {
      ec = http::error::header_limit;
      return;
    }
    if (is_header_done()) return;
    req_.headers.Add(std::string_view(name_str.data(), name_str.size()), std::string_view(value.data(), value.size()));
    if (name == http::field::host) {
      ++host_count;
      req_.host.assign(value.data(), value.size());
    }
  }
  void on_header_impl(error_code&) override {
    if (auto e = req_.headers.Get("Expect")) expect = *e;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min<uint64_t>(*length, kMaxBodyReserve)));
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpRequest& req_;
  const uint32_t max_fields_;
  uint32_t fields_ = 0;
};

}  // namespace

// Serving model. Connections are spread over a few event loops, one per
// processor. A loop is an epoll set of non-blocking sockets, watched
// edge-triggered from accept to close. A connection's events go to one
// runner at a time: input that comes while a runner has the connection is
// noted, and the connection queued again once that runner is done with it.
//
// Normally a single runner thread waits on the set, reads requests, runs the
// handler inline and writes the reply. While more events wait, a runner
// keeps its finished replies and sends them together once the waiting
// events are handled, or before it waits itself. Handlers may still block:
// code that waits opens a base::BlockingScope, and when every runner of the
// loop is inside one, a further runner takes the loop over. A monitor does
// the same for a runner that has been on one event for long without saying
// so (a script spinning, a lock held elsewhere). Runners beyond one that is
// not blocked leave the loop once their event is done, so a loop settles
// back to one runner.
//
// A connection is touched only by the runner that took its event, until it
// is released; it is closed and freed by that runner. The open set in
// Shared is what shut-down looks at: a socket leaves it before it is
// closed, so a descriptor is never cut after it has been reused.

namespace {

using SteadyNs = int64_t;

SteadyNs NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr SteadyNs kMs = 1'000'000;
constexpr auto kMonitorTick = std::chrono::milliseconds(50);
// How long a closing connection waits for the peer to stop sending.
constexpr SteadyNs kLingerFor = 500 * kMs;
constexpr std::size_t kLingerDrainLimit = 256u << 10;
// A runner sends the replies it has made once this many wait.
constexpr std::size_t kReplyBatch = 16;
// Idle hand-off threads are kept this long before they end.
constexpr auto kSpareThreadLife = std::chrono::seconds(10);

SteadyNs ToNs(std::chrono::nanoseconds d) { return d.count() > 0 ? static_cast<SteadyNs>(d.count()) : 0; }

// The options' time-outs, in nanoseconds of the options' clock. A
// connection's deadline is a time on that clock; 0 means none.
struct Timeouts {
  std::function<base::Clock::time_point()> clock;
  SteadyNs read_header = 0;
  SteadyNs idle = 0;
  SteadyNs write = 0;

  SteadyNs Now() const {
    const base::Clock::time_point t = clock ? clock() : base::Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // The deadline `limit` from now; none for a limit of 0.
  SteadyNs After(SteadyNs limit) const { return limit > 0 ? Now() + limit : 0; }
  bool any() const { return read_header > 0 || idle > 0 || write > 0; }
};

// What a write that has to wait for the peer sets: the connection's
// deadline, to the write time-out from the first wait of a reply on. From
// then the deadline holds whatever the peer sends meanwhile.
struct WriteWait {
  std::atomic<SteadyNs>* deadline = nullptr;
  std::atomic<bool>* deadline_reads = nullptr;
  const Timeouts* timeouts = nullptr;

  void Begin() const {
    if (deadline == nullptr) return;
    deadline_reads->store(false);
    if (timeouts->write > 0 && deadline->load() == 0) deadline->store(timeouts->After(timeouts->write));
  }
};

// Threads for loop runners. A thread that leaves a loop is kept a while, so
// hand-offs under a steady load of blocking scripts do not start a thread
// each time.
class ThreadStash {
 public:
  static ThreadStash& Get() {
    static ThreadStash* stash = new ThreadStash();  // lives as long as the threads using it
    return *stash;
  }

  // Runs `fn` on a parked thread or a new one. False when no thread can be
  // had.
  bool Run(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!parked_.empty()) {
        Parked* p = parked_.back();
        parked_.pop_back();
        p->fn = std::move(fn);
        p->cv.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, fn = std::move(fn)]() mutable { Work(std::move(fn)); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  struct Parked {
    std::function<void()> fn;
    std::condition_variable cv;
  };

  void Work(std::function<void()> fn) {
    Parked me;
    for (;;) {
      fn();
      fn = nullptr;
      std::unique_lock lock(mu_);
      parked_.push_back(&me);
      if (!me.cv.wait_for(lock, kSpareThreadLife, [&] { return me.fn != nullptr; })) {
        parked_.erase(std::find(parked_.begin(), parked_.end(), &me));
        return;
      }
      fn = std::move(me.fn);
      me.fn = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Parked*> parked_;  // guarded by mu_
};

// Waits until `fd` can take more bytes; the wait counts as blocking. A
// connection cut at its deadline wakes it (the socket reads as hung up).
void WaitWritable(int fd, const WriteWait& ww) {
  ww.Begin();
  base::BlockingScope waiting;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Writes `parts`: all of them, waiting while the socket is full, or with
// `wait` false as much as the socket takes now. The bytes written; errno's
// text on failure.
template <std::size_t N>
base::Result<std::size_t> SendParts(int fd, const std::string_view (&parts)[N], const WriteWait& ww,
                                    bool wait = true) {
  std::array<iovec, N> iov{};
  std::size_t n = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  std::size_t first = 0;
  std::size_t total = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = n - first;
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait) break;
        WaitWritable(fd, ww);
        continue;
      }
      return base::Error(error_code(errno, boost::system::system_category()).message());
    }
    auto left = static_cast<std::size_t>(sent);
    total += left;
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return total;
}

// The ResponseWriter of one connection, reused for each of its requests.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(int fd, const std::string& remote, WriteWait ww) : fd_(fd), remote_(remote), ww_(ww) {}

  void Reset(const HttpRequest& r, bool keep_alive) {
    header_.Clear();
    body_.clear();
    status_ = 0;
    streaming_ = false;
    chunked_ = false;
    failed_.reset();
    head_ = r.method == "HEAD";
    http10_ = r.version < 11;
    keep_alive_ = keep_alive;
    head_len_ = 0;
  }

  HttpHeader& Header() override { return header_; }

  base::Status WriteHeader(int status) override {
    if (status < 100 || status > 999) return base::Errorf("invalid WriteHeader code %d", status);
    if (status_ != 0) return base::Ok();
    if (status >= 100 && status <= 199 && status != 101) {
      // Interim reply: goes out now; the final status is still to come.
      out_.clear();
      AppendStatusLine(status);
      AppendHandlerHeaders();
      out_ += "\r\n";
      return Send({out_});
    }
    status_ = status;
    return base::Ok();
  }

  base::Status Write(std::string_view data) override {
    if (status_ == 0) RETURN_IF_ERROR(WriteHeader(200));
    if (failed_) return *failed_;
    if (!BodyAllowed(status_)) return base::Error("http: request method or response status code does not allow body");
    if (data.empty()) return base::Ok();
    if (head_) {
      head_len_ += data.size();
      return base::Ok();
    }
    if (streaming_) return SendChunk(data);
    body_.append(data);
    if (body_.size() <= kStreamThreshold) return base::Ok();
    // Too big to hold: send the head and what we have, then stream.
    streaming_ = true;
    chunked_ = !http10_;
    if (http10_) keep_alive_ = false;
    out_.clear();
    AppendFinalHead(std::nullopt);
    std::string chunk_head;
    if (chunked_) AppendChunkHeader(chunk_head, body_.size());
    base::Status st = Send({out_, chunk_head, body_, chunked_ ? std::string_view("\r\n") : std::string_view()});
    body_.clear();
    return st;
  }

  enum class End { kKeepAlive, kClose, kFailed };

  // Completes the reply and says how the connection goes on. A complete
  // keep-alive reply is only made ready: Flush sends it. Any other reply
  // goes out here.
  End Finish(bool closing) {
    if (closing) keep_alive_ = false;
    if (failed_) return End::kFailed;
    if (streaming_) {
      if (chunked_ && !Send({"0\r\n\r\n"}).ok()) return End::kFailed;
      return keep_alive_ ? End::kKeepAlive : End::kClose;
    }
    if (status_ == 0) status_ = 200;
    if (status_ == 101) keep_alive_ = false;
    const bool allowed = BodyAllowed(status_);
    out_.clear();
    AppendFinalHead(allowed ? std::optional<uint64_t>(head_ ? head_len_ : body_.size()) : std::nullopt);
    pending_ = true;
    if (!keep_alive_) return Flush() ? End::kClose : End::kFailed;
    return End::kKeepAlive;
  }

  // Whether a finished reply waits for Flush.
  bool pending() const { return pending_; }

  enum class Sent { kAll, kPart, kFailed };

  // Sends as much of the finished reply as the socket takes without
  // waiting. After kPart the rest is still pending, for Flush.
  Sent SendReady() { return SendPending(/*wait=*/false); }

  // Sends the finished reply, if any, waiting while the socket is full;
  // false when the connection failed.
  bool Flush() { return SendPending(/*wait=*/true) == Sent::kAll; }

 private:
  void AppendStatusLine(int status) {
    out_ += "HTTP/1.1 ";
    AppendUint(out_, static_cast<uint64_t>(status));
    out_ += ' ';
    std::string_view text = StatusText(status);
    if (text.empty()) {
      out_ += "status code ";
      AppendUint(out_, static_cast<uint64_t>(status));
    } else {
      out_ += text;
    }
    out_ += "\r\n";
  }

  // The handler's headers, minus the framing ones the server decides and
  // any that could not be sent safely.
  void AppendHandlerHeaders() {
    for (const auto& e : header_.entries()) {
      if (!ValidHeaderName(e.name)) continue;
      if (base::EqualFold(e.name, "Content-Length") || base::EqualFold(e.name, "Transfer-Encoding") ||
          base::EqualFold(e.name, "Connection")) {
        continue;
      }
      out_ += e.name;
      out_ += ": ";
      for (char c : e.value) out_ += (c == '\r' || c == '\n') ? ' ' : c;
      out_ += "\r\n";
    }
  }

  // Status line, headers and framing; `length` is the Content-Length to
  // declare (none while streaming or when the status has no body).
  void AppendFinalHead(std::optional<uint64_t> length) {
    if (auto conn = header_.Get("Connection"); conn && HasToken(*conn, "close")) keep_alive_ = false;
    AppendStatusLine(status_);
    AppendHandlerHeaders();
    if (BodyAllowed(status_) && !header_.Has("Content-Type") && !body_.empty()) {
      out_ += "Content-Type: ";
      out_ += DetectContentType(body_);
      out_ += "\r\n";
    }
    if (!header_.Has("Date")) {
      out_ += "Date: ";
      out_ += HttpDate();
      out_ += "\r\n";
    }
    if (length) {
      out_ += "Content-Length: ";
      AppendUint(out_, *length);
      out_ += "\r\n";
    } else if (chunked_) {
      out_ += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive_) {
      out_ += "Connection: close\r\n";
    } else if (http10_) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
  }

  static void AppendChunkHeader(std::string& out, std::size_t n) {
    char buf[20];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n, 16);
    (void)ec;
    out.append(buf, end);
    out += "\r\n";
  }

  base::Status SendChunk(std::string_view data) {
    if (!chunked_) return Send({data});
    std::string chunk_head;
    AppendChunkHeader(chunk_head, data.size());
    return Send({chunk_head, data, "\r\n"});
  }

  template <std::size_t N>
  base::Status Send(const std::string_view (&parts)[N]) {
    auto sent = SendParts(fd_, parts, ww_);
    if (!sent.ok()) return Fail(sent.error());
    return base::Ok();
  }

  // A write failed: the connection ends.
  base::Status Fail(const base::Error& err) {
    failed_ = base::Errorf("write tcp %s: %s", remote_, err.message());
    keep_alive_ = false;
    return *failed_;
  }

  Sent SendPending(bool wait) {
    if (!pending_) return failed_ ? Sent::kFailed : Sent::kAll;
    auto sent = SendParts(fd_, {out_, body_}, ww_, wait);
    if (!sent.ok()) {
      pending_ = false;
      (void)Fail(sent.error());
      return Sent::kFailed;
    }
    // What went out leaves the buffers, so a later call goes on from there.
    const std::size_t from_head = std::min(*sent, out_.size());
    out_.erase(0, from_head);
    body_.erase(0, *sent - from_head);
    if (!out_.empty() || !body_.empty()) return Sent::kPart;
    pending_ = false;
    if (body_.capacity() > kKeepCapacity) std::string().swap(body_);
    return Sent::kAll;
  }

  const int fd_;
  const std::string& remote_;
  const WriteWait ww_;
  HttpHeader header_;
  std::string body_;
  std::string out_;
  int status_ = 0;
  bool streaming_ = false;
  bool chunked_ = false;
  bool head_ = false;
  bool http10_ = false;
  bool keep_alive_ = true;
  bool pending_ = false;  // out_ and body_ hold a finished reply not yet sent
  uint64_t head_len_ = 0;
  std::optional<base::Error> failed_;
};

struct Conn {
  Conn(int fd, std::string remote, const Timeouts& timeouts)
      : fd(fd), remote(std::move(remote)), writer{fd, this->remote, WriteWait{&deadline, &deadline_reads, &timeouts}} {}
  const int fd;
  const std::string remote;
  // When the monitor cuts the connection (Timeouts' clock, 0: never): the
  // end of the header read, of the idle wait or of a reply's wait for the
  // peer. Written by the runner that has the connection.
  std::atomic<SteadyNs> deadline{0};
  // Whether `deadline` bounds a read (the header, the idle wait) rather than
  // a reply's wait for the peer. A read deadline measures the peer, so it
  // does not hold while what the peer sent lies unread because the server is
  // behind (every runner of the loop busy with scripts).
  std::atomic<bool> deadline_reads{false};
  // Waiting for the next request. With Shared::shutting_down it forms a
  // handshake without locks on the request path: a connection stores this
  // and then reads the flag, Shutdown stores the flag and then reads this,
  // so at least one of them sees the other (all accesses sequentially
  // consistent).
  std::atomic<bool> idle{true};
  // While closing: when to give up waiting for the peer (steady ns), 0
  // otherwise. The monitor cuts a connection past it.
  std::atomic<SteadyNs> linger_until{0};

  // Owned by the runner handling the connection's event.
  boost::beast::flat_buffer buf;
  HttpRequest req;
  std::optional<RequestParser> parser;  // set while a request is being read
  bool header_checked = false;
  std::size_t drained = 0;  // bytes dropped while lingering
  ConnWriter writer;

  // Set when an event said the peer hung up or the socket failed; never
  // cleared. Written under the loop's mu, before the runner takes the event.
  std::atomic<bool> hangup{false};
  // Whether the last read took all there was (it did not fill the buffer).
  bool read_all = true;

  // Guarded by the loop's mu.
  uint32_t slot = 0;   // in Loop::slots
  bool taken = false;  // queued for a runner or being handled
  bool again = false;  // input came while taken: handle once more
};

// Bounds the wait for the peer's next bytes by `limit` from now (0: none).
void SetReadDeadline(Conn& c, SteadyNs limit, const Timeouts& timeouts) {
  c.deadline_reads.store(true);
  c.deadline.store(timeouts.After(limit));
}

struct Runner;

// The epoll tag of the loop's wake-up; a connection's tag names its slot.
constexpr uint64_t kWakeTag = ~uint64_t{0};

struct Loop {
  int epfd = -1;
  int wake_fd = -1;  // eventfd: runners waiting in epoll look at the queue and the stop flag
  std::mutex mu;
  // Guarded by mu:
  std::deque<Conn*> ready;       // events taken from epoll, not yet handled
  std::vector<Conn*> replies;    // connections whose finished reply waits to be sent
  std::vector<Runner*> runners;
  int threads = 0;               // runners started and not gone
  int max_threads = 1;           // the loop's share of HttpListenerOptions::max_threads
  int blocked = 0;               // of them, blocked or taken off by the monitor
  std::atomic<int> surplus{-1};  // threads - blocked - 1, written under mu, read without on the hot path

  ~Loop() {
    if (epfd >= 0) ::close(epfd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The loop's connections have slots. An event's tag names a slot and the
  // generation of the connection in it, so an event that one runner took
  // from epoll just before another runner closed its connection is known
  // and dropped.

  // Gives `c` a slot; the tag its events carry.
  uint64_t AddLocked(Conn* c) {
    if (free_slots_.empty()) {
      free_slots_.push_back(static_cast<uint32_t>(slots_.size()));
      slots_.emplace_back();
    }
    c->slot = free_slots_.back();
    free_slots_.pop_back();
    slots_[c->slot].conn = c;
    return (static_cast<uint64_t>(slots_[c->slot].gen) << 32) | c->slot;
  }

  // Frees the slot of `c`, which is closing.
  void RemoveLocked(const Conn* c) {
    Slot& slot = slots_[c->slot];
    slot.conn = nullptr;
    ++slot.gen;
    free_slots_.push_back(c->slot);
  }

  // The connection an event's tag names; null when it has closed since.
  Conn* FindLocked(uint64_t tag) const {
    const auto index = static_cast<uint32_t>(tag);
    if (index >= slots_.size() || slots_[index].gen != static_cast<uint32_t>(tag >> 32)) return nullptr;
    return slots_[index].conn;
  }

  // Queues `c` for a runner, or notes that it must be handled once more.
  void TakeLocked(Conn* c) {
    if (c->taken) {
      c->again = true;
      return;
    }
    c->taken = true;
    ready.push_back(c);
  }

  // A runner is done with `c`, which waits for input.
  void ReleaseLocked(Conn* c) {
    if (c->again) {
      c->again = false;
      ready.push_back(c);
      return;
    }
    c->taken = false;
  }

  void UpdateSurplusLocked() { surplus.store(threads - blocked - 1); }
  void Wake() const {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof(one));
    (void)n;
  }

 private:
  struct Slot {
    Conn* conn = nullptr;
    uint32_t gen = 0;
  };
  std::vector<Slot> slots_;           // guarded by mu
  std::vector<uint32_t> free_slots_;  // guarded by mu
};

}  // namespace

struct HttpListener::Shared {
  ~Shared() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  std::shared_ptr<HttpHandler> handler;
  base::Context ctx;
  HttpListenerOptions opts;
  Timeouts timeouts;  // from opts
  // A descriptor kept in reserve: when the process runs out, it is given
  // up for a moment to accept and close the waiting connection, so the
  // backlog keeps moving. Used by Serve's thread only.
  int spare_fd = -1;
  asio::io_context io;  // owns the acceptor's service; never run
  tcp::acceptor acceptor{io};

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting_down{false};
  bool serving = false;  // guarded by mu
  // Open connections; guarded by mu.
  std::unordered_set<Conn*> conns;
  // Made by Serve under mu, fixed afterwards.
  std::vector<std::unique_ptr<Loop>> loops;
  // Runners and the monitor end once this is set (shut down, no connection left).
  std::atomic<bool> loops_stopped{false};
  // Open connections that are lingering before their close.
  std::atomic<int> lingering{0};

  // Stops the loops when shut-down has begun and no connection is left.
  void MaybeStopLoopsLocked() {
    if (!shutting_down.load() || !conns.empty() || loops_stopped.load()) return;
    loops_stopped.store(true);
    for (const auto& loop : loops) loop->Wake();
    cv.notify_all();
  }
};

namespace {

using Shared = HttpListener::Shared;

void CutSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

// How many received bytes wait in the socket to be read; 0 on error.
int UnreadBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// What becomes of a connection after its runner is done with an event:
// it waits for more input (the rest of a request, the peer's hang-up while
// lingering), it waits for the next request once its reply is out, it
// lingers, it closes.
enum class Next { kWait, kRest, kLinger, kClose };

// Serves one connection's requests as far as the bytes at hand allow.
class ConnDriver {
 public:
  ConnDriver(Shared& shared, Conn& c) : s_(shared), c_(c) {}

  Next Run() {
    for (;;) {
      while (c_.buf.size() > 0) {
        if (!c_.parser) BeginRequest();
        RequestParser& p = *c_.parser;
        error_code ec;
        std::size_t used = p.put(c_.buf.data(), ec);
        c_.buf.consume(used);
        if (ec == http::error::need_more) break;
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
    c_.parser.emplace(r, s_.opts);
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
    if (ec == http::error::header_limit) return RejectWith("431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return RejectWith("413 Request Entity Too Large");
    if (ec == http::error::bad_version) return RejectWith("505 HTTP Version Not Supported");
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
      if (r.version >= 11 && !p.is_done() && !SendParts(c_.fd, {"HTTP/1.1 100 Continue\r\n\r\n"}, WriteWait{&c_.deadline, &c_.deadline_reads, &s_.timeouts}).ok()) {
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
    ConnWriter& w = c_.writer;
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
      case ConnWriter::End::kKeepAlive:
        return std::nullopt;
      case ConnWriter::End::kClose:
        return Next::kLinger;
      case ConnWriter::End::kFailed:
        return Next::kClose;
    }
    return Next::kClose;
  }

  Shared& s_;
  Conn& c_;
};

// A closing connection: stop sending, then give the peer a moment to read
// the reply before its unread input makes the kernel reset the connection.
// Drops what the peer still sends until it hangs up, the time is up or
// enough was dropped.
Next Linger(Shared& s, Conn& c) {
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

// Closes and frees a connection, which its runner has no more use for.
void CloseConn(Shared& s, Loop& loop, Conn* c) {
  {
    std::lock_guard lock(loop.mu);
    loop.RemoveLocked(c);
  }
  {
    std::lock_guard lock(s.mu);
    s.conns.erase(c);
    if (c->linger_until.load() != 0) --s.lingering;
    s.MaybeStopLoopsLocked();
    s.cv.notify_all();
  }
  ::close(c->fd);
  delete c;
}

// Edge-triggered: a connection is watched from its accept to its close and
// never armed again; input that comes while a runner has it is noted in
// `again`.
constexpr uint32_t kConnEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// Marks a connection whose reply is out as waiting for its next request;
// it closes instead once shut-down has begun.
Next Rest(Shared& s, Conn& c) {
  SetReadDeadline(c, s.timeouts.idle, s.timeouts);
  c.idle.store(true);
  return s.shutting_down.load() ? Next::kClose : Next::kWait;
}

// Lets `c` wait for input again, or closes it: the last step of a runner
// with it, as after that another runner may have it.
void Settle(Shared& s, Loop& loop, Conn* c, Next next) {
  if (next != Next::kWait) {
    CloseConn(s, loop, c);
    return;
  }
  std::lock_guard lock(loop.mu);
  loop.ReleaseLocked(c);
}

// Handles one event of `c`. True when the connection now waits for its
// reply to be sent with the loop's batch (see SendReplies); otherwise it
// has been released or closed.
bool HandleEvent(Shared& s, Loop& loop, Conn* c) {
  Next next;
  if (c->linger_until.load() != 0) {
    next = Linger(s, *c);
  } else {
    try {
      next = ConnDriver(s, *c).Run();
    } catch (const std::exception& e) {
      // Out of memory for a huge body and the like: only this connection ends.
      logger::Default().Errorf("http: connection %s ended: %s", c->remote, e.what());
      next = Next::kClose;
    }
    if (next == Next::kLinger) next = Linger(s, *c);
  }
  if (next == Next::kRest) {
    if (c->writer.pending()) return true;
    next = Rest(s, *c);
  }
  Settle(s, loop, c, next);
  return false;
}

// Sends the replies of `batch` back to back, then lets each connection wait
// for its next request. Replies that go out together wake the peers' threads
// far less often than replies spread between the handlers' work; on a
// loaded machine each of those wake-ups costs more than the reply.
//
// A peer slow to read must not hold up the others: each reply goes out as
// far as its socket takes it, and the ones that did not fit are waited for
// one by one after the rest of the batch is released.
void SendReplies(Shared& s, Loop& loop, std::vector<Conn*>& batch) {
  std::vector<Conn*> full;
  for (Conn*& c : batch) {
    ConnWriter::Sent sent = c->writer.SendReady();
    if (sent == ConnWriter::Sent::kPart) {
      full.push_back(c);
      c = nullptr;
    } else if (sent == ConnWriter::Sent::kFailed || Rest(s, *c) == Next::kClose) {
      CloseConn(s, loop, c);
      c = nullptr;
    }
  }
  {
    std::lock_guard lock(loop.mu);
    for (Conn* c : batch) {
      if (c != nullptr) loop.ReleaseLocked(c);
    }
  }
  batch.clear();
  for (Conn* c : full) Settle(s, loop, c, c->writer.Flush() ? Rest(s, *c) : Next::kClose);
}

void StartRunner(std::shared_ptr<Shared> shared, Loop& loop);

// One thread serving a loop; see the serving model above.
struct Runner final : base::BlockingObserver {
  enum class State { kActive, kBlocked, kDetached };

  Runner(std::shared_ptr<Shared> shared, Loop& loop) : shared(std::move(shared)), loop(loop) {}

  // Takes the loop's next event, waiting for one; null when this runner
  // should leave. `replying` (may be null) joins the replies to send. They
  // go out when no event is left to handle, or when the batch is full.
  Conn* Next(Conn* replying) {
    std::array<epoll_event, 64> events;
    for (;;) {
      std::unique_lock lock(loop.mu);
      if (replying != nullptr) loop.replies.push_back(replying);
      replying = nullptr;
      if (!loop.ready.empty() && loop.replies.size() < kReplyBatch) {
        Conn* c = loop.ready.front();
        loop.ready.pop_front();
        return c;
      }
      if (!loop.replies.empty()) {
        SendLoopReplies(lock);
        continue;
      }
      if (shared->loops_stopped.load() || RetireLocked()) return nullptr;
      lock.unlock();
      int n = ::epoll_wait(loop.epfd, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        logger::Default().Errorf("http: event wait failed: %s",
                                 error_code(errno, boost::system::system_category()).message());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      lock.lock();
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
        if (tag == kWakeTag) {
          if (!shared->loops_stopped.load()) {
            uint64_t count;
            ssize_t r = ::read(loop.wake_fd, &count, sizeof(count));
            (void)r;
          }
          continue;
        }
        Conn* c = loop.FindLocked(tag);
        if (c == nullptr) continue;
        if ((events[static_cast<std::size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
          c->hangup.store(true, std::memory_order_relaxed);
        }
        loop.TakeLocked(c);
      }
    }
  }

  void Serve() {
    {
      std::lock_guard lock(loop.mu);
      loop.runners.push_back(this);
    }
    base::BlockingObserver* previous = base::SetBlockingObserver(this);
    Conn* replying = nullptr;
    while (Conn* c = Next(replying)) {
      busy_since.store(NowNs());
      replying = HandleEvent(*shared, loop, c) ? c : nullptr;
      busy_since.store(0);
      if (state.load() == State::kDetached) {
        std::lock_guard lock(loop.mu);
        if (state.load() == State::kDetached) {
          state.store(State::kActive);
          --loop.blocked;
          loop.UpdateSurplusLocked();
        }
      }
      if (loop.surplus.load() > 0) {
        std::unique_lock lock(loop.mu);
        if (RetireLocked()) {
          // The replies still waiting leave with this runner: the one that
          // stays may be asleep.
          if (replying != nullptr) loop.replies.push_back(replying);
          SendLoopReplies(lock);
          lock.lock();
          if (!loop.ready.empty()) loop.Wake();  // input that came meanwhile
          break;
        }
      }
    }
    base::SetBlockingObserver(previous);
    std::lock_guard lock(loop.mu);
    loop.runners.erase(std::find(loop.runners.begin(), loop.runners.end(), this));
  }

  // Leaves the loop when another runner that is not blocked stays and no
  // event is queued (the others may be asleep in epoll).
  bool RetireLocked() {
    if (loop.threads - loop.blocked <= 1 || state.load() != State::kActive || !loop.ready.empty()) return false;
    --loop.threads;
    loop.UpdateSurplusLocked();
    return true;
  }

  // Counts this runner as blocked; another one takes the loop over when
  // none is left that is not. Called with loop.mu held.
  void CountBlockedLocked(State to) {
    if (state.load() == State::kActive) ++loop.blocked;
    state.store(to);
    EnsureRunnerLocked(shared, loop);
  }

  // At its share of threads, a loop whose runners are all blocked waits
  // for one of them.
  static void EnsureRunnerLocked(const std::shared_ptr<Shared>& shared, Loop& loop) {
    if (loop.threads - loop.blocked < 1 && loop.threads < loop.max_threads && !shared->loops_stopped.load()) {
      ++loop.threads;
      StartRunner(shared, loop);
    } else if (!loop.ready.empty() || !loop.replies.empty()) {
      loop.Wake();  // a runner waiting in epoll takes the queued events and replies
    }
    loop.UpdateSurplusLocked();
  }

  void Blocking() override {
    std::unique_lock lock(loop.mu);
    CountBlockedLocked(State::kBlocked);
    // Replies made ready before this wait go out first; already counted as
    // blocked, this runner may itself wait for a full socket meanwhile.
    // (Never while a batch of its own is half sent: that part does not wait.)
    if (!loop.replies.empty() && sending_.empty()) SendLoopReplies(lock);
  }

  // Sends the replies waiting in the loop; `lock` holds loop.mu and is
  // released.
  void SendLoopReplies(std::unique_lock<std::mutex>& lock) {
    sending_.swap(loop.replies);
    lock.unlock();
    SendReplies(*shared, loop, sending_);
  }

  void Unblocked() override {
    std::lock_guard lock(loop.mu);
    if (state.load() != State::kActive) {
      state.store(State::kActive);
      --loop.blocked;
      loop.UpdateSurplusLocked();
    }
  }

  std::shared_ptr<Shared> shared;
  Loop& loop;
  std::vector<Conn*> sending_;               // replies being sent by this runner
  std::atomic<State> state{State::kActive};  // written under loop.mu
  std::atomic<SteadyNs> busy_since{0};      // when the current event began; 0 between events
};

void StartRunner(std::shared_ptr<Shared> shared, Loop& loop) {
  // The count was raised by the caller; a thread that cannot start gives
  // it back, and the loop goes on with the runners it has.
  Loop* lp = &loop;
  bool started = ThreadStash::Get().Run([shared, lp] {
    Runner r(shared, *lp);
    r.Serve();
  });
  if (!started) {
    --loop.threads;
    logger::Default().Errorf("http: no thread for another event loop runner");
  }
}

// Takes a runner stuck on one event off the count of its loop, and cuts
// connections past their deadline and closing connections whose peer is
// taking too long. A cut socket reads as hung up: the runner that takes its
// event (or a reply waiting for it) ends the connection.
void Monitor(std::shared_ptr<Shared> shared) {
  const SteadyNs stuck_after = ToNs(shared->opts.blocking_threshold);
  while (!shared->loops_stopped.load()) {
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait_for(lock, kMonitorTick, [&] { return shared->loops_stopped.load(); });
      if (shared->loops_stopped.load()) return;
      // Without time-outs the open set is looked through only while some
      // connections linger (they are few).
      const bool timed = shared->timeouts.any();
      if (timed || shared->lingering.load() > 0) {
        const SteadyNs now = NowNs();
        const SteadyNs clock_now = timed ? shared->timeouts.Now() : 0;
        for (Conn* c : shared->conns) {
          SteadyNs until = c->linger_until.load();
          SteadyNs deadline = c->deadline.load();
          const bool late = deadline != 0 && clock_now >= deadline &&
                            !(c->deadline_reads.load() && UnreadBytes(c->fd) > 0);
          if ((until != 0 && now >= until) || late) {
            c->deadline.store(0);
            CutSocket(c->fd);
          }
        }
      }
    }
    const SteadyNs now = NowNs();
    for (const auto& loop : shared->loops) {
      std::lock_guard lock(loop->mu);
      for (Runner* r : loop->runners) {
        SteadyNs since = r->busy_since.load();
        if (r->state.load() == Runner::State::kActive && since != 0 && stuck_after > 0 && now - since >= stuck_after) {
          r->CountBlockedLocked(Runner::State::kDetached);
        }
      }
    }
  }
}

bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

base::Result<std::unique_ptr<Loop>> MakeLoop() {
  auto loop = std::make_unique<Loop>();
  loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd < 0) return base::Errorf("epoll: %s", error_code(errno, boost::system::system_category()).message());
  loop->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->wake_fd < 0) {
    return base::Errorf("eventfd: %s", error_code(errno, boost::system::system_category()).message());
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0) {
    return base::Errorf("epoll: %s", error_code(errno, boost::system::system_category()).message());
  }
  return loop;
}

}  // namespace

namespace {
// Marks the error Serve returns after Shutdown.
struct ServerClosed final : base::ErrorDetail {};
}  // namespace

base::Error ServerClosedError() {
  return base::Error(std::string(kServerClosed)).WithDetail(std::make_shared<const ServerClosed>());
}

bool IsServerClosed(const base::Error& err) { return err.As<ServerClosed>() != nullptr; }

base::Result<std::unique_ptr<HttpListener>> HttpListener::Listen(uint16_t port, std::shared_ptr<HttpHandler> handler,
                                                                 base::Context base_ctx, HttpListenerOptions opts) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->ctx = std::move(base_ctx);
  shared->timeouts.clock = opts.clock;
  shared->timeouts.read_header = ToNs(opts.read_header_timeout);
  shared->timeouts.idle = ToNs(opts.idle_timeout);
  shared->timeouts.write = ToNs(opts.write_timeout);
  shared->opts = std::move(opts);
  shared->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Every local address: IPv6 with IPv4 mapped where the host has IPv6.
  auto open = [&](const tcp& proto, error_code& ec) {
    shared->acceptor.open(proto, ec);
    if (ec) return;
    if (proto == tcp::v6()) shared->acceptor.set_option(asio::ip::v6_only(false), ec);
    shared->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    shared->acceptor.bind(tcp::endpoint(proto, port), ec);
    if (ec) return;
    shared->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  };
  error_code ec;
  open(tcp::v6(), ec);
  if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) {
    error_code ignored;
    shared->acceptor.close(ignored);
    ec = {};
    open(tcp::v4(), ec);
  }
  if (ec) {
    error_code ignored;
    shared->acceptor.close(ignored);
    return base::Errorf("listen tcp :%d: %s", port, ec.message());
  }
  uint16_t bound = shared->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(shared), bound));
}

std::size_t HttpListener::connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->conns.size();
}

HttpListener::~HttpListener() {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  (void)Shutdown(ctx);
}

base::Status HttpListener::Serve() {
  // A copy: runners get it, and it outlives this object.
  std::shared_ptr<Shared> shared = shared_;
  Shared& s = *shared;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return ServerClosedError();
    if (s.serving || !s.loops.empty()) return base::Error("http: Serve called twice");
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      auto loop = MakeLoop();
      if (!loop.ok()) return loop.error();
      // The threads spread evenly, at least one per loop.
      const unsigned share = s.opts.max_threads / count + (i < s.opts.max_threads % count ? 1 : 0);
      (*loop)->max_threads = static_cast<int>(std::max(1u, share));
      s.loops.push_back(std::move(*loop));
    }
    for (const auto& loop : s.loops) {
      std::lock_guard loop_lock(loop->mu);
      ++loop->threads;
      loop->UpdateSurplusLocked();
      StartRunner(shared, *loop);
      if (loop->threads == 0) {
        // Runners already started end with the loops.
        s.shutting_down.store(true);
        s.MaybeStopLoopsLocked();
        return base::Error("http: cannot start an event loop thread");
      }
    }
    try {
      std::thread(Monitor, shared).detach();
    } catch (const std::system_error& e) {
      logger::Default().Errorf("http: no thread for the connection monitor: %s", e.what());
    }
    s.serving = true;
  }
  auto finish = [&](base::Status result) {
    std::lock_guard lock(s.mu);
    error_code ignored;
    s.acceptor.close(ignored);
    s.serving = false;
    s.cv.notify_all();
    return result;
  };

  auto backoff = std::chrono::milliseconds(0);
  bool out_of_files = false;  // logged once until an accept succeeds again
  bool waited = false;        // out of descriptors, a connection was waited for
  std::size_t next_loop = 0;
  const int listen_fd = s.acceptor.native_handle();
  for (;;) {
    tcp::endpoint peer;
    socklen_t peer_len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(listen_fd, peer.data(), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = fd < 0 ? errno : 0;
    {
      std::unique_lock lock(s.mu);
      if (s.shutting_down) {
        lock.unlock();
        if (fd >= 0) ::close(fd);
        return finish(ServerClosedError());
      }
      if (fd < 0 && (err == EMFILE || err == ENFILE) && s.spare_fd >= 0) {
        lock.unlock();
        if (!out_of_files) {
          logger::Default().Errorf("http: Accept error: %s; closing new connections meanwhile",
                                   error_code(err, boost::system::system_category()).message());
        }
        out_of_files = true;
        // Accept fails at once while out of descriptors, a connection
        // waiting or not: wait for one, then try once more as usual (some
        // may have been freed meanwhile).
        if (!waited) {
          pollfd p{listen_fd, POLLIN, 0};
          (void)::poll(&p, 1, 1000);
          waited = true;
          continue;
        }
        // Still out: the spare descriptor makes room to take the waiting
        // connection off the backlog and close it, so its peer learns at
        // once instead of hanging.
        waited = false;
        ::close(s.spare_fd);
        int dropped = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) ::close(dropped);
        s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (s.spare_fd >= 0) continue;
        lock.lock();
      }
      if (fd < 0) {
        const std::string reason = error_code(err, boost::system::system_category()).message();
        if (!IsTemporaryAcceptError(err)) {
          lock.unlock();
          return finish(base::Errorf("accept tcp: %s", reason));
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger::Default().Errorf("http: Accept error: %s; retrying in %v", reason, backoff);
        s.cv.wait_for(lock, backoff, [&] { return s.shutting_down.load(); });
        continue;
      }
    }
    backoff = std::chrono::milliseconds(0);
    out_of_files = false;
    waited = false;
    peer.resize(peer_len);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));

    {
      std::lock_guard lock(s.mu);
      if (s.opts.max_connections > 0 && s.conns.size() >= s.opts.max_connections) {
        // At the cap: closed at once rather than left in the backlog, where
        // the peer could not tell a full server from a slow one.
        ::close(fd);
        continue;
      }
    }
    auto* c = new Conn(fd, FormatPeer(peer), s.timeouts);
    c->req.context = &s.ctx;
    c->req.remote_addr = c->remote;
    SetReadDeadline(*c, s.timeouts.read_header, s.timeouts);
    Loop& loop = *s.loops[next_loop++ % s.loops.size()];
    {
      std::lock_guard lock(s.mu);
      if (s.shutting_down) {
        ::close(fd);
        delete c;
        continue;  // the next accept sees the shut-down
      }
      s.conns.insert(c);
    }
    epoll_event ev{};
    ev.events = kConnEvents;
    {
      std::lock_guard lock(loop.mu);
      ev.data.u64 = loop.AddLocked(c);
    }
    if (::epoll_ctl(loop.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      logger::Default().Errorf("http: cannot watch connection %s: %s", c->remote,
                               error_code(errno, boost::system::system_category()).message());
      CloseConn(s, loop, c);
    }
  }
}

base::Status HttpListener::Shutdown(const base::Context& ctx) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  if (!s.shutting_down.load()) {
    s.shutting_down.store(true);
    if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    for (Conn* c : s.conns) {
      if (c->idle.load()) CutSocket(c->fd);
    }
    s.MaybeStopLoopsLocked();
    s.cv.notify_all();
  }
  auto done = [&] { return !s.serving && s.conns.empty(); };
  auto deadline = ctx.Deadline();
  // Cancellation has no wake-up of its own; look at it every few ms.
  while (!done()) {
    if (ctx.Done()) break;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    if (deadline && *deadline < until) until = *deadline;
    s.cv.wait_until(lock, until, done);
  }
  if (!s.serving && s.acceptor.is_open()) {
    error_code ignored;
    s.acceptor.close(ignored);
  }
  if (done()) return base::Ok();
  // Out of time: cut whatever is still open; handlers still running finish
  // on their own, their replies fail.
  for (Conn* c : s.conns) CutSocket(c->fd);
  base::Status err = ctx.Err();
  if (err.ok()) return base::Error("context deadline exceeded");
  return err;
}

}  // namespace trel::internal::service
