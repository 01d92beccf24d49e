// Costs on the device-facing data path: route matching, content sniffing and
// a whole keep-alive request/reply over loopback (client and server in
// this process).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "http/content_type.h"
#include "http/listener.h"
#include "http/router.h"

namespace trel::http {
namespace {

// Measures three costs of serving a device request: finding a route, sniffing a body's content
// type, and a complete exchange over a real socket. The routing benchmarks call Match directly on
// a prepared router, with no network involved. The round trip instead starts a listener on a
// second thread and drives it with a plain blocking socket, so its time covers both ends. The
// handler does almost nothing, which leaves the server's own work to dominate.
class Reply final : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, HttpRequest&) override { (void)w.Write("ok"); }
};

// 50 tables registered with and without the prefix; the request hits the last.
std::unique_ptr<Router> ManyRoutes(bool with_vars) {
  auto router = std::make_unique<Router>();
  auto h = std::make_shared<Reply>();
  for (int i = 0; i < 50; ++i) {
    std::string path = "/device/t" + std::to_string(i) + (with_vars ? "/{id}" : "/data");
    // Two entries per pass make 100 routes in all. For i = 49 the unprefixed path is added last,
    // and that is the one the benchmarks request.
    router->AddExact("/trelmovan-ingestor" + path, h);
    router->AddExact(path, h);
  }
  return router;
}

void BM_RouteLiteral(benchmark::State& state) {
  auto router = ManyRoutes(false);
  HttpRequest r;
  r.path = "/device/t49/data";
  for (auto _ : state) benchmark::DoNotOptimize(router->Match(r));
}
BENCHMARK(BM_RouteLiteral);

void BM_RouteWithVariable(benchmark::State& state) {
  auto router = ManyRoutes(true);
  HttpRequest r;
  r.path = "/device/t49/meter-17";
  for (auto _ : state) benchmark::DoNotOptimize(router->Match(r));
}
BENCHMARK(BM_RouteWithVariable);

void BM_DetectContentTypeJson(benchmark::State& state) {
  std::string body = R"({"code":200,"message":"ok","data":{"temperature":21.5,"humidity":40}})";
  for (auto _ : state) benchmark::DoNotOptimize(DetectContentType(body));
}
BENCHMARK(BM_DetectContentTypeJson);

// One request and its reply on a kept-alive loopback connection.
void BM_KeepAliveRoundTrip(benchmark::State& state) {
  auto router = std::make_shared<Router>();
  router->AddExact("/trelmovan-ingestor/device/data", std::make_shared<Reply>());
  auto listener = HttpListener::Listen(0, router, base::Context::Background());
  if (!listener.ok()) {
    state.SkipWithError(listener.error().message().c_str());
    return;
  }
  // Serve blocks until Shutdown, so it needs a thread of its own, which must be joined before this
  // function returns.
  std::thread serving([&] { (void)(*listener)->Serve(); });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The listener was asked for port 0, so the port actually bound has to be read back.
  addr.sin_port = htons((*listener)->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No early return here: the skipped state keeps the loop from running, and control still reaches
  // the shutdown and join below.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    state.SkipWithError("connect failed");
  }
  // Content-Length must equal the body's byte count, 57 here; change both together, or the server
  // will misjudge where the next request on this connection starts.
  const std::string request =
      "POST /trelmovan-ingestor/device/data?deviceId=dev1 HTTP/1.1\r\nHost: bench\r\n"
      "Content-Type: application/json\r\nContent-Length: 57\r\n\r\n"
      R"({"time": 1700000000000, "payload": {"temperature": 21.5}})";
  char buf[4096];
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // The reply is small and ends with the body "ok".
    std::string got;
    // TCP may deliver the reply in pieces, so reading goes on until the tail matches. The size
    // test comes first because compare throws when its start position is past the end.
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "ok") != 0) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  (void)(*listener)->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  serving.join();
}
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();

}  // namespace
}  // namespace trel::http
