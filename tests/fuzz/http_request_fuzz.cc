// Fuzz target: the device-facing server reading requests. Each input is the
// whole of what one peer sends on a connection to a listener on loopback
// (small limits, a handler that echoes what it was given); the peer then
// hangs up and reads whatever comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "http/listener.h"

namespace trel::http {
namespace {

class EchoHandler final : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
    std::string out = r.method + " " + r.URL() + " " + r.path + "\n";
    for (const auto& e : r.headers.entries()) out += e.name + ": " + e.value + "\n";
    w.Header().Set("X-Body-Length", std::to_string(r.body.size()));
    (void)w.WriteHeader(r.path == "/empty" ? 204 : 200);
    (void)w.Write(out);
    (void)w.Write(r.body);
  }
};

// The listener, serving from the first input to the end of the process.
struct Server {
  Server() {
    HttpListenerOptions opts;
    opts.max_header_bytes = 8 << 10;
    opts.max_header_fields = 32;
    opts.max_body_bytes = 64 << 10;
    // Less than one body may take, so that inputs reach both refusals.
    opts.max_buffered_bytes = 32 << 10;
    opts.max_threads = 4;
    auto l = HttpListener::Listen(0, std::make_shared<EchoHandler>(), base::Context::Background(), opts);
    if (!l.ok()) std::abort();
    listener = std::move(*l);
    serving = std::thread([this] { (void)listener->Serve(); });
  }
  ~Server() {
    (void)listener->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
    serving.join();
  }
  std::unique_ptr<HttpListener> listener;
  std::thread serving;
};

Server& TheServer() {
  static Server server;
  return server;
}

}  // namespace
}  // namespace trel::http

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)trel::http::TheServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = trel::http::TheServer().listener->port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    // The server may close early (a refused request): a failed send ends
    // the sending, not the input.
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
  }
  ::close(fd);
  return 0;
}
