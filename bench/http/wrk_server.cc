// A listener with one route answering "ok", for load tests with wrk:
//   http_wrk_server 18080 &
//   wrk -t2 -c32 -d15s http://127.0.0.1:18080/trelmovan-ingestor/device/data
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "http/listener.h"
#include "http/router.h"

namespace {

// Runs a standalone server until it is stopped from outside: it fills a router, binds the port
// given as first argument, reports it and then serves on the main thread.
class Reply final : public trel::http::HttpHandler {
 public:
  void ServeHTTP(trel::http::ResponseWriter& w, trel::http::HttpRequest&) override {
    (void)w.Write("ok");
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace trel::http;
  int port = argc > 1 ? std::atoi(argv[1]) : 18080;
  auto router = std::make_shared<Router>();
  // These 50 extra routes give the matcher a table to search rather than a single entry.
  for (int i = 0; i < 50; ++i) router->AddExact("/trelmovan-ingestor/t" + std::to_string(i), std::make_shared<Reply>());
  router->AddExact("/trelmovan-ingestor/device/data", std::make_shared<Reply>());
  auto listener = HttpListener::Listen(static_cast<uint16_t>(port), router, trel::base::Context::Background());
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("listening on :%d\n", (*listener)->port());
  // Serve blocks, and redirected output is fully buffered, so without the flush a waiting script
  // would not see the port.
  std::fflush(stdout);
  (void)(*listener)->Serve();
  return 0;
}
