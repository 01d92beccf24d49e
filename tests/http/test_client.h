// Test helpers for the HTTP server: a blocking raw-socket client that speaks
// just enough HTTP/1.1 to check what the server sends byte by byte, a
// handler made of a function, and an in-memory ResponseWriter.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

#include "http/message.h"

namespace trel::http::testing {

// "METHOD target HTTP/1.1" with a Host header, the extra header lines
// (each ending in \r\n) and, when `body` is not empty, its Content-Length.
inline std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body = {},
                               std::string_view extra_headers = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  out.append(extra_headers);
  if (!body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

class RawHttpClient {
 public:
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;

    // The first value of `name` (any letter case), or "" when absent.
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (base::EqualFold(k, name)) return v;
      }
      return {};
    }
    bool HasHeader(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (base::EqualFold(k, name)) return true;
      }
      return false;
    }
    std::vector<std::string> Values(std::string_view name) const {
      std::vector<std::string> out;
      for (const auto& [k, v] : headers) {
        if (base::EqualFold(k, name)) out.push_back(v);
      }
      return out;
    }
  };

  // Connects to 127.0.0.1:port. Every read gives up after `timeout_s`. A
  // `receive_buffer` above 0 makes the client's socket that small, so a
  // client that does not read soon stops the server's writes.
  explicit RawHttpClient(uint16_t port, int timeout_s = 10, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawHttpClient() { Close(); }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return connected_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Says the client has no more to send; replies can still be read.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response: by Content-Length, chunked coding, or until the
  // server closes. nullopt when the connection ends before a whole head.
  std::optional<Response> Read(bool head_request = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Response r;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (base::EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::size_t crlf;
        while ((crlf = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, crlf), nullptr, 16);
        buf_.erase(0, crlf + 2);
        while (buf_.size() < size + 2) {
          if (!Fill()) return std::nullopt;
        }
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return r;
      }
    }
    if (r.HasHeader("Content-Length")) {
      std::size_t len = std::stoul(r.Header("Content-Length"));
      while (buf_.size() < len) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
      return r;
    }
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  std::optional<Response> RoundTrip(std::string_view request) {
    if (!Send(request)) return std::nullopt;
    return Read();
  }

  // Everything the server sends until it ends the connection, unparsed.
  std::string ReadUntilClosed() {
    while (Fill()) {
    }
    std::string all = std::move(buf_);
    buf_.clear();
    return all;
  }

  // Reads and drops whatever comes until the server ends the connection
  // (end of stream or reset): the bytes dropped, or nullopt when it is still
  // open after `limit`.
  std::optional<std::size_t> DrainUntilClosed(std::chrono::milliseconds limit) {
    std::size_t dropped = buf_.size();
    buf_.clear();
    const auto until = std::chrono::steady_clock::now() + limit;
    char tmp[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), MSG_DONTWAIT);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || errno == ECONNRESET) return dropped;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return dropped;
    }
  }

  // Whether bytes (or the end of the stream) can be read within `limit`.
  bool WaitReadable(std::chrono::milliseconds limit) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

  // Whether the server ends the connection (end of stream or reset) before
  // the read time-out, with no further bytes.
  bool WaitClosed() {
    if (!buf_.empty()) return false;
    char c;
    for (;;) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n > 0) return false;
      if (errno == EINTR) continue;
      return errno == ECONNRESET;
    }
  }

 private:
  bool Fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A handler that runs a function.
class FuncHandler final : public HttpHandler {
 public:
  using Fn = std::function<void(ResponseWriter&, HttpRequest&)>;
  explicit FuncHandler(Fn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

// Keeps a reply in memory.
class ResponseRecorder final : public ResponseWriter {
 public:
  HttpHeader& Header() override { return header; }
  base::Status WriteHeader(int s) override {
    if (code == 0) code = s;
    return base::Ok();
  }
  base::Status Write(std::string_view d) override {
    if (code == 0) code = 200;
    body.append(d);
    return base::Ok();
  }

  HttpHeader header;
  int code = 0;
  std::string body;
};

// One request on a connection of its own to a server that closes it after
// answering; the whole answer (head and body) as read until the close.
inline std::string HttpGet(int port, const std::string& path, const std::string& method = "GET") {
  RawHttpClient client(static_cast<uint16_t>(port));
  if (!client.connected()) return "connect failed";
  if (!client.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "";
  return client.ReadUntilClosed();
}

}  // namespace trel::http::testing
