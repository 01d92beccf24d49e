#include "internal/service/http_listener.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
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
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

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
// Buffers that grew past this for one big request are given back afterwards.
constexpr std::size_t kKeepCapacity = 1 << 20;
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
  RequestParser(HttpRequest& req, const HttpListenerOptions& opts) : req_(req) {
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
                     error_code&) override {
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
};

}  // namespace

namespace {

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::string remote;
  // Waiting for the next request. With Shared::shutting_down it forms a
  // handshake without locks on the request path: a connection stores this
  // and then reads the flag, Shutdown stores the flag and then reads this,
  // so at least one of them sees the other (all accesses sequentially
  // consistent).
  std::atomic<bool> idle{true};
};

}  // namespace

struct HttpListener::Shared {
  std::shared_ptr<HttpHandler> handler;
  base::Context ctx;
  HttpListenerOptions opts;
  asio::io_context io;  // owns the sockets' service; never run (all I/O is blocking)
  tcp::acceptor acceptor{io};

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting_down{false};
  bool serving = false;  // guarded by mu
  // Open connections; guarded by mu. A connection's socket is closed only
  // after it has left this set, so its descriptor is never reused while
  // Shutdown may still cut it.
  std::unordered_set<Conn*> conns;
};

namespace {

void CutSocket(tcp::socket& s) { ::shutdown(s.native_handle(), SHUT_RDWR); }

// Ends a connection after a reply: stop sending, then give the peer a
// moment to read the reply before its unread input makes the kernel reset
// the connection. The socket itself is closed by the connection's owner.
void LingeringClose(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    timeval tv{0, 500 * 1000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    // Plain recv: the receive time-out must end the wait.
    while (drained < (256u << 10)) {
      ssize_t n = ::recv(s.native_handle(), sink.data(), sink.size(), 0);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }
}

// The ResponseWriter of one connection, reused for each of its requests.
class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(Conn& c) : conn_(c) {}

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
      return Send(asio::buffer(out_));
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
    if (chunked_) {
      AppendChunkHeader(out_, body_.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(out_), asio::buffer(body_), asio::buffer("\r\n", 2)};
      base::Status st = Send(bufs);
      body_.clear();
      return st;
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(body_)};
    base::Status st = Send(bufs);
    body_.clear();
    return st;
  }

  // Sends what is still pending. Returns whether the connection may serve
  // another request.
  bool Finish(bool closing) {
    if (closing) keep_alive_ = false;
    if (failed_) return false;
    if (streaming_) {
      if (chunked_ && !Send(asio::buffer("0\r\n\r\n", 5)).ok()) return false;
      return keep_alive_;
    }
    if (status_ == 0) status_ = 200;
    if (status_ == 101) keep_alive_ = false;
    const bool allowed = BodyAllowed(status_);
    out_.clear();
    AppendFinalHead(allowed ? std::optional<uint64_t>(head_ ? head_len_ : body_.size()) : std::nullopt);
    if (allowed && !head_ && !body_.empty()) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(body_)};
      if (!Send(bufs).ok()) return false;
    } else if (!Send(asio::buffer(out_)).ok()) {
      return false;
    }
    if (body_.capacity() > kKeepCapacity) std::string().swap(body_);
    return keep_alive_;
  }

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
    if (!chunked_) return Send(asio::buffer(data.data(), data.size()));
    out_.clear();
    AppendChunkHeader(out_, data.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(out_), asio::buffer(data.data(), data.size()),
                                           asio::buffer("\r\n", 2)};
    return Send(bufs);
  }

  template <class Buffers>
  base::Status Send(const Buffers& bufs) {
    error_code ec;
    asio::write(conn_.sock, bufs, ec);
    if (ec) {
      failed_ = base::Errorf("write tcp %s: %s", conn_.remote, ec.message());
      keep_alive_ = false;
      return *failed_;
    }
    return base::Ok();
  }

  Conn& conn_;
  HttpHeader header_;
  std::string body_;
  std::string out_;
  int status_ = 0;
  bool streaming_ = false;
  bool chunked_ = false;
  bool head_ = false;
  bool http10_ = false;
  bool keep_alive_ = true;
  uint64_t head_len_ = 0;
  std::optional<base::Error> failed_;
};

// Answers a request that cannot be served and ends the connection.
void RejectAndClose(Conn& c, std::string_view status_text) {
  std::string reply;
  reply += "HTTP/1.1 ";
  reply += status_text;
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  reply += status_text;
  error_code ec;
  asio::write(c.sock, asio::buffer(reply), ec);
  LingeringClose(c.sock);
}

class ConnLoop {
 public:
  ConnLoop(std::shared_ptr<HttpListener::Shared> shared, Conn& c)
      : shared_(std::move(shared)), c_(c), writer_(c) {
    req_.context = &shared_->ctx;
    req_.remote_addr = c_.remote;
  }

  void Run() {
    for (;;) {
      if (!NextRequest()) return;
      if (!ServeOne()) return;
      if (buf_.capacity() > kKeepCapacity) buf_.shrink_to_fit();
      if (req_.body.capacity() > kKeepCapacity) std::string().swap(req_.body);
    }
  }

 private:
  // Marks the connection idle or busy; false when shut-down has begun.
  bool SetIdle(bool idle) {
    c_.idle.store(idle);
    return !shared_->shutting_down.load();
  }

  bool ReadMore() {
    error_code ec;
    std::size_t n = c_.sock.read_some(buf_.prepare(kReadChunk), ec);
    if (ec) return false;
    buf_.commit(n);
    return true;
  }

  // Reads one whole request; false when the connection is done with (the
  // socket is closed by ServeConn).
  bool NextRequest() {
    if (buf_.size() == 0) {
      if (!SetIdle(true)) return false;
      if (!ReadMore()) return false;
    }
    SetIdle(false);

    req_.headers.Clear();
    req_.body.clear();
    req_.host.clear();
    req_.path_vars.clear();
    parser_.emplace(req_, shared_->opts);
    RequestParser& p = *parser_;
    if (!ParseUntil(p, [&] { return p.is_header_done(); })) return false;

    if (req_.version / 10 != 1) return RejectAndClose(c_, "505 HTTP Version Not Supported"), false;
    if (!ParseTarget(req_)) return RejectAndClose(c_, "400 Bad Request"), false;
    if (req_.version >= 11 && p.host_count == 0) {
      return RejectAndClose(c_, "400 Bad Request: missing required Host header"), false;
    }
    if (p.host_count > 1) return RejectAndClose(c_, "400 Bad Request: too many Host headers"), false;
    req_.content_length.reset();
    if (auto len = p.content_length()) req_.content_length = *len;
    req_.chunked = p.chunked();

    p.eager(true);
    if (!p.expect.empty()) {
      if (!base::EqualFold(p.expect, "100-continue")) return RejectAndClose(c_, "417 Expectation Failed"), false;
      if (req_.version >= 11 && !p.is_done()) {
        error_code ec;
        asio::write(c_.sock, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
        if (ec) return false;
      }
    }
    // A peer that hangs up mid-body just ends its connection.
    return ParseUntil(p, [&] { return p.is_done(); });
  }

  // Feeds the buffered bytes, and more as they arrive, to the parser until
  // `done()`. False when the peer hung up or the request was refused.
  template <class Done>
  bool ParseUntil(RequestParser& p, Done done) {
    error_code ec;
    while (!done()) {
      if (buf_.size() > 0) {
        std::size_t used = p.put(buf_.data(), ec);
        buf_.consume(used);
        if (!ec) continue;
        if (ec != http::error::need_more) return Reject(ec), false;
        ec = {};
      }
      if (!ReadMore()) return false;
    }
    return true;
  }

  void Reject(const error_code& ec) {
    if (ec == http::error::header_limit) return RejectAndClose(c_, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return RejectAndClose(c_, "413 Request Entity Too Large");
    if (ec == http::error::bad_version) return RejectAndClose(c_, "505 HTTP Version Not Supported");
    RejectAndClose(c_, "400 Bad Request");
  }

  // Runs the handler and completes the reply; false when the connection ends.
  bool ServeOne() {
    const bool keep_alive = parser_->keep_alive();
    writer_.Reset(req_, keep_alive);
    // "OPTIONS *" asks about the server itself: an empty 200.
    if (req_.target != "*" || req_.method != "OPTIONS") {
      try {
        shared_->handler->ServeHTTP(writer_, req_);
      } catch (const std::exception& e) {
        logger::Default().Errorf("http: panic serving %s: %s", c_.remote, e.what());
        return false;
      } catch (...) {
        logger::Default().Errorf("http: panic serving %s: %s", c_.remote, "unknown exception");
        return false;
      }
    }
    if (writer_.Finish(shared_->shutting_down.load())) return true;
    LingeringClose(c_.sock);
    return false;
  }

  std::shared_ptr<HttpListener::Shared> shared_;
  Conn& c_;
  boost::beast::flat_buffer buf_;
  HttpRequest req_;
  std::optional<RequestParser> parser_;
  ConnWriter writer_;
};

void ServeConn(std::shared_ptr<HttpListener::Shared> shared, tcp::socket sock) {
  Conn c(std::move(sock));
  error_code ec;
  auto peer = c.sock.remote_endpoint(ec);
  if (ec) return;
  c.remote = FormatPeer(peer);
  {
    std::lock_guard lock(shared->mu);
    if (shared->shutting_down) return;
    shared->conns.insert(&c);
  }
  try {
    ConnLoop loop(shared, c);
    loop.Run();
  } catch (const std::exception& e) {
    // Out of memory for a huge body and the like: only this connection ends.
    logger::Default().Errorf("http: connection %s ended: %s", c.remote, e.what());
  } catch (...) {
    logger::Default().Errorf("http: connection %s ended: %s", c.remote, "unknown exception");
  }
  {
    std::lock_guard lock(shared->mu);
    shared->conns.erase(&c);
    shared->cv.notify_all();
  }
  c.sock.close(ec);
}

bool IsTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsServerClosed(const base::Error& err) { return err.message() == kServerClosed; }

base::Result<std::unique_ptr<HttpListener>> HttpListener::Listen(uint16_t port, std::shared_ptr<HttpHandler> handler,
                                                                 base::Context base_ctx, HttpListenerOptions opts) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->ctx = std::move(base_ctx);
  shared->opts = opts;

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

HttpListener::~HttpListener() {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  (void)Shutdown(ctx);
}

base::Status HttpListener::Serve() {
  // A copy: connection threads get it, and it outlives this object.
  std::shared_ptr<Shared> shared = shared_;
  Shared& s = *shared;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return base::Error(std::string(kServerClosed));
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
  for (;;) {
    error_code ec;
    tcp::socket sock(s.io);
    s.acceptor.accept(sock, ec);
    {
      std::unique_lock lock(s.mu);
      if (s.shutting_down) {
        lock.unlock();
        error_code ignored;
        sock.close(ignored);
        return finish(base::Error(std::string(kServerClosed)));
      }
      if (ec) {
        if (!IsTemporaryAcceptError(ec)) {
          lock.unlock();
          return finish(base::Errorf("accept tcp: %s", ec.message()));
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger::Default().Errorf("http: Accept error: %s; retrying in %v", ec.message(), backoff);
        s.cv.wait_for(lock, backoff, [&] { return s.shutting_down.load(); });
        continue;
      }
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    try {
      std::thread(ServeConn, shared, std::move(sock)).detach();
    } catch (const std::system_error& e) {
      // No thread for this one: the peer sees the connection closed.
      logger::Default().Errorf("http: Accept error: %s; retrying in %v", e.what(), std::chrono::milliseconds(5));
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
      if (c->idle.load()) CutSocket(c->sock);
    }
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
  // on their own threads, their replies fail.
  for (Conn* c : s.conns) CutSocket(c->sock);
  base::Status err = ctx.Err();
  if (err.ok()) return base::Error("context deadline exceeded");
  return err;
}

}  // namespace trel::internal::service
