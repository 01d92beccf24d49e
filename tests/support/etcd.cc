/*
 * Runs a real etcd process for tests. Start makes a temporary directory, then picks a pair of
 * ports and calls Launch, up to five times, until one server reports healthy. Launch spawns the
 * process and polls Healthy while also watching for an early exit. The pid is the shared state: a
 * positive value means there is a child for Stop to end, and the destructor stops it before
 * deleting the directory.
 */
#include "support/etcd.h"
#include "support/ports.h"
#include "support/process.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace trel::testsupport {
namespace {

constexpr const char* kEtcd = "/usr/bin/etcd";

// GET /health on the client port; true when etcd answers "health":"true".
bool Healthy(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = false;
  // The read loop below runs until the peer closes the connection, which HTTP/1.0 without
  // keep-alive makes the server do after its reply.
  std::string req = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    std::string resp;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<size_t>(n));
    ok = resp.find("\"health\":\"true\"") != std::string::npos;
  }
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<EtcdServer>> EtcdServer::Start() {
  std::unique_ptr<EtcdServer> s(new EtcdServer());
  char tmpl[] = "/tmp/tm-etcd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp failed");
  s->dir_ = tmpl;
  base::Status st = base::Error("no attempt");
  // A probed port may be taken before etcd binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->client_port_ = FreeLoopbackPort();
    s->peer_port_ = FreeLoopbackPort();
    // An unusable pair, including the same port drawn twice, uses up an attempt; if all five go
    // this way, the caller gets "no attempt".
    if (s->client_port_ <= 0 || s->peer_port_ <= 0 || s->client_port_ == s->peer_port_) continue;
    st = s->Launch();
    if (st.ok()) return s;
  }
  return st.error();
}

EtcdServer::~EtcdServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string EtcdServer::endpoint() const { return base::Sprintf("127.0.0.1:%d", client_port_); }

base::Status EtcdServer::Launch() {
  std::error_code ec;
  // A failed attempt may leave data that records its old peer URL, and etcd prefers existing data
  // to the initial cluster flags.
  std::filesystem::remove_all(dir_ / "data", ec);
  auto log = (dir_ / "etcd.log").string();
  std::string client = base::Sprintf("http://127.0.0.1:%d", client_port_);
  std::string peer = base::Sprintf("http://127.0.0.1:%d", peer_port_);
  std::vector<std::string> args = {kEtcd,
                                   "--name", "tm",
                                   "--data-dir", (dir_ / "data").string(),
                                   "--listen-client-urls", client,
                                   "--advertise-client-urls", client,
                                   "--listen-peer-urls", peer,
                                   "--initial-advertise-peer-urls", peer,
                                   "--initial-cluster", "tm=" + peer,
                                   "--log-level", "error"};
  ASSIGN_OR_RETURN(pid_, SpawnLogged(args, log));
  switch (WaitReady(pid_, std::chrono::seconds(20), std::chrono::milliseconds(20),
                    [this] { return Healthy(client_port_); })) {
    case Readiness::kReady:
      return base::Ok();
    case Readiness::kExited:
      // The child is already gone, so its pid is dropped to keep a later Stop from acting on it.
      pid_ = -1;
      return base::Errorf("etcd exited at start: %s", Log());
    case Readiness::kTimedOut:
      break;
  }
  // Here the child still runs; it must end before another attempt overwrites pid_ and reuses the
  // data directory.
  Stop();
  return base::Errorf("etcd did not become healthy on port %d: %s", client_port_, Log());
}

void EtcdServer::Stop() {
  if (pid_ <= 0) return;
  StopChild(pid_);
  pid_ = -1;
}

std::string EtcdServer::Log() const {
  std::ifstream in(dir_ / "etcd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace trel::testsupport
