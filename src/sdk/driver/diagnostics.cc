/*
 * A minimal HTTP server on a plain socket reports figures read from /proc about its own process.
 * Listen resolves and binds the address and creates the wake pipe, Serve polls both the listener
 * and that pipe, and Handle reads one request, routes it and writes one reply before the
 * connection is closed. Connections are handled in turn on the thread that runs Serve, so a slow
 * client delays the next one. Close only writes to the pipe; the descriptors stay open until the
 * destructor, which therefore must not run while Serve is polling them.
 */
#include "sdk/driver/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"

namespace trel::sdk::driver {

namespace {

// strerror's text with a lower-case first letter, as network errors read.
std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reads until end of file rather than by size, since files under /proc report a size of zero. A
// file that can't be opened yields an empty string.
std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns -1 when the directory can't be opened, which callers pass on as the figure. Names
// starting with a dot are skipped so that "." and ".." don't count.
int64_t CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // The directory stream itself holds one descriptor while counting fds.
  return n;
}

// The second field of statm is the resident size in pages, hence the multiplication: 2560 pages of
// 4096 bytes give 10485760. Returns -1 when the file can't be read or parsed.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t OpenFds() {
  int64_t n = CountEntries("/proc/self/fd");
  // Thirteen entries mean twelve descriptors without the one used for counting; a result of -1
  // passes through unchanged.
  return n > 0 ? n - 1 : n;  // less the one opendir used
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
  std::string type = "text/plain; charset=utf-8";
  std::string body;
};

Reply Route(const std::string& method, const std::string& target) {
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "method not allowed\n"};
  // The query string is cut off before matching. Without a '?', find returns npos and substr keeps
  // the whole target.
  std::string path = target.substr(0, target.find('?'));
  if (path == "/debug/pprof" || path == "/debug/pprof/") return {200, "text/html; charset=utf-8", kIndex};
  if (path == "/debug/pprof/status") return {200, "text/plain; charset=utf-8", ReadWhole("/proc/self/status")};
  if (path == "/debug/pprof/threads") return {200, "text/plain; charset=utf-8",
                                              std::to_string(CountEntries("/proc/self/task")) + "\n"};
  if (path == "/debug/pprof/memory") return {200, "text/plain; charset=utf-8", std::to_string(ResidentBytes()) + "\n"};
  if (path == "/debug/pprof/fds") return {200, "text/plain; charset=utf-8", std::to_string(OpenFds()) + "\n"};
  if (path == "/debug/vars") {
    return {200, "application/json",
            base::Sprintf("{\"pid\":%d,\"threads\":%d,\"residentBytes\":%d,\"openFds\":%d}\n",
                          static_cast<int64_t>(getpid()), CountEntries("/proc/self/task"), ResidentBytes(),
                          OpenFds())};
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

const char* StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    default: return "Not Found";
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the whole process. On an error or timeout the rest of the reply is dropped.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Splits "host:port", "[v6]:port" or ":port".
bool SplitAddress(const std::string& address, std::string* host, std::string* port) {
  // The last colon separates the port, so the colons inside an IPv6 host do no harm: "[::1]:6060"
  // gives host "::1" and port "6060", and ":6060" gives an empty host.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return true;
}

}  // namespace

base::Result<std::unique_ptr<DiagnosticsServer>> DiagnosticsServer::Listen(const std::string& address) {
  auto fail = [&](const std::string& reason) {
    return base::Error(base::Sprintf("listen tcp %s: %s", address, reason));
  };
  std::string host, port;
  if (!SplitAddress(address, &host, &port)) return fail("missing port in address");

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard addresses. The port string may also
  // be a service name, so with an empty host a lookup error names the port instead.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(base::Sprintf("lookup %s: %s", host.empty() ? port : host, gai_strerror(rc)));

  // Every local address: prefer one dual-stack IPv6 socket.
  addrinfo* pick = res;
  if (host.empty()) {
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) {
        pick = a;
        break;
      }
    }
  }
  int fd = socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    // errno is saved first, because the cleanup calls that follow may overwrite it before the
    // message is built.
    int err = errno;
    freeaddrinfo(res);
    return fail("socket: " + Reason(err));
  }
  int one = 1, zero = 0;
  // Allows binding again soon after a restart, while old connections on the port are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Clearing IPV6_V6ONLY lets the wildcard IPv6 socket take IPv4 clients too. It has to happen
  // before bind.
  if (pick->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    freeaddrinfo(res);
    close(fd);
    return fail("bind: " + Reason(err));
  }
  freeaddrinfo(res);
  if (listen(fd, 64) != 0) {
    int err = errno;
    close(fd);
    return fail("listen: " + Reason(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  // Asks the kernel for the address actually bound: with port 0 the number is known only now.
  // ntohs converts it from network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);

  std::unique_ptr<DiagnosticsServer> srv(new DiagnosticsServer());
  srv->fd_ = fd;
  srv->port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // srv already owns the listening descriptor, so its destructor closes it if the pipe can't be
  // created.
  if (pipe2(srv->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe: " + Reason(errno));
  return srv;
}

DiagnosticsServer::~DiagnosticsServer() {
  if (fd_ >= 0) close(fd_);
  for (int f : wake_) {
    if (f >= 0) close(f);
  }
}

void DiagnosticsServer::Close() {
  // Nothing reads this byte back, so the pipe stays readable: a Close before Serve makes Serve
  // return at its first poll, and repeated calls change nothing. The pipe is non-blocking, so even
  // a full one can't hold up the caller.
  char b = 1;
  (void)!write(wake_[1], &b, 1);
}

base::Status DiagnosticsServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error("poll: " + Reason(errno));
    }
    // The wake pipe is checked before the listener, so after Close no further waiting connection
    // is accepted.
    if (fds[1].revents != 0) return base::Error(kDiagnosticsClosed);
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // These errors concern one interrupted call or a client that left between poll and accept;
      // the listener itself still works.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return base::Error("accept: " + Reason(errno));
    }
    Handle(conn);
    close(conn);
  }
}

void DiagnosticsServer::Handle(int fd) {
  timeval limit{5, 0};
  // The limits apply to each recv and send. Without them a silent client would block the serving
  // thread, and Close would go unnoticed meanwhile.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  std::string head;
  char buf[2048];
  // The whole buffer is searched each time because the blank line may be split across two reads.
  // The size limit stops a header that never ends; since it is tested before a read, head can
  // exceed it by up to one buffer less a byte.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::istringstream line(head.substr(0, head.find("\r\n")));
  std::string method, target, version;
  Reply r;
  // The request line needs three words and a version starting with "HTTP/1."; "GET /debug/vars"
  // alone gets a 400.
  if (!(line >> method >> target >> version) || version.rfind("HTTP/1.", 0) != 0) {
    r = {400, "text/plain; charset=utf-8", "bad request\n"};
  } else {
    r = Route(method, target);
  }
  // Content-Length gives the body size for HEAD as well, although the body is then left out.
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                                  static_cast<int64_t>(r.code), StatusText(r.code), r.type,
                                  static_cast<int64_t>(r.body.size()));
  if (method != "HEAD") out += r.body;
  WriteAll(fd, out);
}

void ServeDiagnosticsInBackground(std::string address, std::function<void()> on_listening,
                                  std::function<void(const base::Error&)> on_failure) {
  // The thread owns its copies of the arguments and the server itself. No handle leaves it, so
  // nothing calls Close and Serve ends only on an error.
  std::thread([address = std::move(address), on_listening = std::move(on_listening),
               on_failure = std::move(on_failure)] {
    if (on_listening) on_listening();
    auto srv = DiagnosticsServer::Listen(address);
    if (!srv.ok()) {
      if (on_failure) on_failure(srv.error());
      return;
    }
    base::Status st = (*srv)->Serve();
    if (!st.ok() && on_failure) on_failure(st.error());
  }).detach();
}

}  // namespace trel::sdk::driver
