/*
 * Plays an HTTP/1.1 device over plain TCP: it records each request it has read in full and sends
 * back a scripted answer, which may be late, cut short or raw bytes. Start binds the socket and
 * launches the accept thread, which gives each connection a thread running Serve. mu_ guards the
 * recorded requests, the hooks, the counters and the open descriptors; cv_ wakes both tests
 * waiting for requests and answers being held back. Stop sets stopping_, which nothing here
 * clears, so an object serves for one Start.
 */
#include "device-sim/device_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace trel::tools::device_sim {

namespace {

// Bounds on what one request may bring: this is a test peer, not a server.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = 64 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// an error instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Gives the values of a repeated header in order of arrival, and an empty vector when there is
// none.
std::vector<std::string> Request::Header(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

DeviceSim::DeviceSim(Options options) : options_(std::move(options)) {}

DeviceSim::~DeviceSim() { Stop(); }

base::Status DeviceSim::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return base::Errorf("not an IPv4 address: %s", options_.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    // The message is built before close(), which may change errno.
    base::Error err = base::Errorf("listen %s:%d: %s", options_.host, options_.port, std::strerror(errno));
    ::close(fd);
    return err;
  }
  // With port 0 the kernel picks the port at bind, so the actual one is read back for url().
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  // Started last, because the accept thread reads listen_fd_ without the lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return base::Ok();
}

void DeviceSim::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Lets the destructor follow an explicit Stop. A second caller returns at once, without
    // waiting for the first to finish.
    if (stopping_) return;
    stopping_ = true;
    // Wakes threads blocked in recv() or send(). The descriptors stay open here, as each Serve
    // closes its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  // Only the accept thread adds to connections_, so once it has ended the swap below gets the full
  // list.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  // Joined without the lock, since Serve takes mu_ on its way out.
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string DeviceSim::url(std::string_view path) const {
  return base::Sprintf("http://%s:%d%s", options_.host, port_, std::string(path));
}

void DeviceSim::SetAnswer(Answerer answerer) {
  std::lock_guard lock(mu_);
  answerer_ = std::move(answerer);
}

void DeviceSim::Release() {
  std::lock_guard lock(mu_);
  // A count rather than a flag, so one call frees every answer held at that time and later
  // requests can hang again.
  ++releases_;
  cv_.notify_all();
}

void DeviceSim::OnRequest(std::function<void(const Request&)> fn) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(fn);
}

std::vector<Request> DeviceSim::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Request> DeviceSim::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The timeout is not reported: the caller has to check how many requests came back.
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

int DeviceSim::Connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void DeviceSim::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;  // a short poll, so Stop is seen soon
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Stop may have walked open_fds_ since the check above. A socket added now would miss its
    // shutdown, and Stop could wait forever for a thread blocked in recv().
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    const int connection = ++accepted_;
    connections_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

// Holds an answer back and returns false if the simulator is stopping. With `hang` the delay `d`
// is ignored; without it, Release does not shorten the delay.
bool DeviceSim::Wait(std::chrono::milliseconds d, bool hang, uint64_t released) {
  std::unique_lock lock(mu_);
  if (hang) {
    cv_.wait(lock, [&] { return stopping_ || releases_ != released; });
  } else if (d.count() > 0) {
    cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  return !stopping_;
}

void DeviceSim::Serve(int fd, int connection) {
  std::string buf;
  char chunk[16384];
  auto more = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (bool open = true; open;) {
    size_t head_end;
    // Bytes beyond one request stay in buf, so a second request sent along with the first is found
    // here without another recv().
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !more()) {
        open = false;
        break;
      }
    }
    if (!open) break;

    Request req;
    req.connection = connection;
    std::string_view head(buf.data(), head_end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // The target lies between the first and the last blank: "GET /a HTTP/1.1" gives "/a". A line
    // with fewer than two blanks ends the connection unanswered.
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t length = 0;
    bool close_asked = false;
    for (size_t pos = eol == std::string_view::npos ? head.size() : eol + 2; pos < head.size();) {
      size_t end = head.find("\r\n", pos);
      // The last field has no line end of its own, because head stops before the blank line; pos
      // then passes the end and the loop finishes.
      if (end == std::string_view::npos) end = head.size();
      std::string_view field = head.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      std::string value(Trim(field.substr(colon + 1)));
      // Only this header delimits a body; when it is absent or has no digits, the length is 0.
      if (base::EqualFold(name, "Content-Length")) length = std::strtoull(value.c_str(), nullptr, 10);
      if (base::EqualFold(name, "Connection") && base::EqualFold(value, "close")) close_asked = true;
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    if (length > kMaxBody) break;
    // head, line and field point into buf and are invalid from here on; what is needed later was
    // copied into req.
    buf.erase(0, head_end + 4);
    while (buf.size() < length) {
      if (!more()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    Answerer answerer;
    std::function<void(const Request&)> observer;
    uint64_t released = 0;
    {
      std::lock_guard lock(mu_);
      // Read under the same lock that publishes the request. If a test sees the request and calls
      // Release before Wait begins, the count has gone from 0 to 1, say, and Wait returns at once.
      released = releases_;
      requests_.push_back(req);
      answerer = answerer_;
      observer = on_request_;
      cv_.notify_all();
    }
    // The hooks are called without the lock, so they may use Requests, Release or SetAnswer. They
    // must not call Stop, which joins this very thread.
    if (observer) observer(req);
    Answer a = answerer ? answerer(req) : Answer{};
    if (!Wait(a.delay, a.hang, released)) break;

    std::string out;
    if (!a.raw.empty()) {
      out = a.raw;
    } else {
      out = base::Sprintf("HTTP/1.1 %d %s\r\n", a.status, std::string(Reason(a.status)));
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      // Announces the full size even when the body is cut: with 10 bytes cut after 4, the peer is
      // told 10, gets 4 and then sees the connection end.
      out += base::Sprintf("Content-Length: %d\r\n", a.body.size());
      if (a.close || close_asked || a.cut_body_after) out += "Connection: close\r\n";
      out += "\r\n";
      out += a.cut_body_after ? a.body.substr(0, *a.cut_body_after) : a.body;
    }
    if (!SendAll(fd, out)) break;
    // Keeps the connection open after the partial body. Any Release since the request was recorded
    // counts, so one that ended a.hang ends this wait too.
    if (a.cut_body_after && a.stall) Wait(std::chrono::milliseconds(0), true, released);
    if (a.close || close_asked || a.cut_body_after || !a.raw.empty()) break;
  }
  // Only Stop closes descriptors of live threads' peers; this thread closes its own.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // Done under the same lock as the close; otherwise Stop could shut down an unrelated descriptor
  // that had been given the same number.
  std::erase(open_fds_, fd);
}

}  // namespace trel::tools::device_sim
