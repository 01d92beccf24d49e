/*
 * Answers requests for process figures and runs the listener that serves them. Route turns a
 * method and path into a complete Reply, which DiagnosticsHandler copies to the writer.
 * DiagnosticsServer ties a listener to one thread: Start binds before it creates the thread, so
 * address errors reach the caller directly, and the destructor undoes both in the opposite order.
 */
#include "http/diagnostics.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/format.h"
#include "metrics/metrics.h"

namespace trel::http {

namespace {

// Reads to the end of the stream rather than by file size, as files under /proc report a size of
// 0. A file that cannot be opened gives an empty string.
std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>Process diagnostics:</p>\n<ul>\n"
    "<li><a href=\"status\">status</a>: /proc/self/status</li>\n"
    "<li><a href=\"threads\">threads</a>: number of threads</li>\n"
    "<li><a href=\"memory\">memory</a>: resident set size in bytes</li>\n"
    "<li><a href=\"fds\">fds</a>: open file descriptors</li>\n"
    "<li><a href=\"../vars\">/debug/vars</a>: all figures as JSON</li>\n"
    "</ul>\n</body></html>\n";

struct Reply {
  int code = 200;
  // A view, so it must refer to text that outlives the reply; Route passes literals.
  std::string_view type = "text/plain; charset=utf-8";
  std::string body;
};

Reply Route(std::string_view method, std::string_view path) {
  // Tested before the path, so a POST to an unknown path gets 405, not 404.
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "method not allowed\n"};
  if (path == "/debug/pprof" || path == "/debug/pprof/") return {200, "text/html; charset=utf-8", kIndex};
  if (path == "/debug/pprof/status") return {200, "text/plain; charset=utf-8", ReadWhole("/proc/self/status")};
  if (path == "/debug/pprof/threads") return {200, "text/plain; charset=utf-8",
                                              std::to_string(metrics::ProcessThreads()) + "\n"};
  if (path == "/debug/pprof/memory") {
    return {200, "text/plain; charset=utf-8", std::to_string(metrics::ProcessResidentBytes()) + "\n"};
  }
  if (path == "/debug/pprof/fds") {
    return {200, "text/plain; charset=utf-8", std::to_string(metrics::ProcessOpenFds()) + "\n"};
  }
  if (path == "/debug/vars") {
    // Each figure comes from a call of its own, so together they are no snapshot of a single
    // instant.
    return {200, "application/json",
            base::Sprintf("{\"pid\":%d,\"threads\":%d,\"residentBytes\":%d,\"openFds\":%d}\n",
                          static_cast<int64_t>(getpid()), metrics::ProcessThreads(),
                          metrics::ProcessResidentBytes(), metrics::ProcessOpenFds())};
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

class DiagnosticsHandler final : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
    Reply reply = Route(r.method, r.path);
    w.Header().Set("Content-Type", reply.type);
    // One request per connection: figures are looked at now and then.
    w.Header().Set("Connection", "close");
    (void)w.WriteHeader(reply.code);
    (void)w.Write(reply.body);  // left out of a HEAD reply by the writer
  }
};

}  // namespace

HttpListenerOptions DiagnosticsPolicy() {
  HttpListenerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.read_timeout = std::chrono::seconds(5);
  opts.idle_timeout = std::chrono::seconds(5);
  opts.write_timeout = std::chrono::seconds(5);
  opts.max_connections = 16;
  opts.max_threads = 2;
  // 16384 bytes; sixteen connections at this size come to 262144, a quarter of max_buffered_bytes.
  opts.max_header_bytes = 16 << 10;
  opts.max_body_bytes = 0;
  opts.max_buffered_bytes = 1 << 20;
  opts.linger_timeout = std::chrono::seconds(1);
  opts.linger_bytes = 64 << 10;
  return opts;
}

std::shared_ptr<HttpHandler> NewDiagnosticsHandler() { return std::make_shared<DiagnosticsHandler>(); }

base::Result<std::unique_ptr<DiagnosticsServer>> DiagnosticsServer::Start(const std::string& address,
                                                                          FailureHandler on_failure,
                                                                          HttpListenerOptions policy,
                                                                          std::shared_ptr<HttpHandler> handler) {
  if (!handler) handler = NewDiagnosticsHandler();
  auto listener = HttpListener::Listen(address, std::move(handler), base::Context::Background(), std::move(policy));
  if (!listener.ok()) return listener.error();
  // Plain new, because std::make_unique cannot reach the private constructor.
  std::unique_ptr<DiagnosticsServer> srv(new DiagnosticsServer(std::move(*listener)));
  try {
    // Captures the listener's address, not the server's. It stays valid because the destructor
    // joins the thread before the listener is destroyed.
    srv->serving_ = std::thread([l = srv->listener_.get(), on_failure = std::move(on_failure)] {
      base::Status st = l->Serve();
      // on_failure is tested because calling an empty std::function throws, and an exception
      // leaving the thread would end the process.
      if (!st.ok() && !IsServerClosed(st.error()) && on_failure) on_failure(st.error());
    });
  } catch (const std::system_error& e) {
    // Returning destroys srv, whose destructor shuts the listener down and finds no thread to
    // join.
    return base::Errorf("diagnostics: no thread to serve on: %s", e.what());
  }
  return srv;
}

// Shutdown comes first, so that Serve returns and the join can finish. This must not run on the
// serving thread, so on_failure may not destroy the server: a thread cannot join itself.
DiagnosticsServer::~DiagnosticsServer() {
  (void)listener_->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  if (serving_.joinable()) serving_.join();
}

}  // namespace trel::http
