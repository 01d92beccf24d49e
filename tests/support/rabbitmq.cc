#include "support/rabbitmq.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "support/ports.h"
#include "support/process.h"

namespace trel::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 90s;  // a broker boots in seconds; a loaded machine takes longer
constexpr auto kStopLimit = 30s;   // the runner gives the broker 10 s before killing it

// The broker takes a login with the user: it accepts connections a moment
// before it serves them, and a client that comes then is cut off.
bool TakesLogin(int port, const std::string& user, const std::string& password) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(c);
  timeval limit{2, 0};
  bool ok = false;
  if (socket != nullptr && amqp_socket_open_noblock(socket, "127.0.0.1", port, &limit) == AMQP_STATUS_OK) {
    (void)amqp_set_rpc_timeout(c, &limit);
    amqp_rpc_reply_t r = amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
    ok = r.reply_type == AMQP_RESPONSE_NORMAL;
    if (ok) (void)amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(c);
  return ok;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<RabbitBroker*> RabbitBroker::Shared() {
  static std::mutex mu;
  static std::unique_ptr<RabbitBroker> shared;
  static std::optional<base::Error> failed;
  std::lock_guard lk(mu);
  if (shared) return shared.get();
  if (failed) return *failed;
  auto b = Start();
  if (!b.ok()) {
    failed = b.error();
    return *failed;
  }
  shared = std::move(*b);
  return shared.get();
}

base::Result<std::unique_ptr<RabbitBroker>> RabbitBroker::Start() {
  std::unique_ptr<RabbitBroker> b(new RabbitBroker());
  b->owner_ = ::getpid();
  // The node is named after the directory: keep it short and plain.
  char tmpl[] = "/tmp/tmrmq-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp failed");
  b->dir_ = tmpl;
  // Ports are free when probed; another process may take one before the
  // broker binds it, so try a few.
  base::Status st = base::Error("no attempt");
  for (int attempt = 0; attempt < 3; ++attempt) {
    b->port_ = FreeLoopbackPort();
    b->dist_port_ = FreeLoopbackPort();
    b->epmd_port_ = FreeLoopbackPort();
    if (b->port_ <= 0 || b->dist_port_ <= 0 || b->epmd_port_ <= 0) return base::Error("no free loopback port");
    std::error_code ec;
    fs::create_directories(b->dir_, ec);
    st = b->Launch();
    if (st.ok()) return b;
  }
  return st.error();
}

RabbitBroker::~RabbitBroker() {
  // A forked child (a death test) shares the parent's broker: leave it be.
  if (::getpid() != owner_) return;
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

base::Status RabbitBroker::Launch() {
  std::error_code ec;
  fs::remove(dir_ / "keep", ec);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error("pipe failed");
  auto started = std::chrono::steady_clock::now();
  auto pid = SpawnLogged({"/bin/bash", TM_RABBITMQ_SCRIPT, dir_.string(), std::to_string(port_),
                          std::to_string(dist_port_), std::to_string(epmd_port_)},
                         (dir_ / "runner.log").string(), {{"RABBIT_USER", username_}, {"RABBIT_PASSWORD", password_}},
                         fds[0]);
  ::close(fds[0]);
  if (!pid.ok()) {
    ::close(fds[1]);
    return pid.error();
  }
  runner_ = *pid;
  runner_stdin_ = fds[1];
  switch (WaitReady(runner_, kStartLimit, 50ms, [this] { return TakesLogin(port_, username_, password_); })) {
    case Readiness::kReady:
      start_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      return base::Ok();
    case Readiness::kExited: {
      runner_ = -1;
      ::close(runner_stdin_);
      runner_stdin_ = -1;
      return base::Errorf("rabbitmq-server ended at start: %s", ReadAll(dir_ / "runner.log"));
    }
    case Readiness::kTimedOut:
      break;
  }
  std::string log = Log();
  Stop();
  return base::Errorf("rabbitmq-server did not take a login on port %d: %s", port_, log);
}

void RabbitBroker::Stop() {
  if (runner_ <= 0) return;
  // The data stays for a restart; the destructor removes it. (Should this
  // process die, the runner removes it.)
  std::ofstream(dir_ / "keep").put('\n');
  // The runner stops the broker when its standard input ends.
  ::close(runner_stdin_);
  runner_stdin_ = -1;
  std::string group = ReadAll(dir_ / "broker.pid");
  StopChild(runner_, std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
  runner_ = -1;
  // Should the runner itself have been killed, nothing of the broker stays.
  if (int pgid = std::atoi(group.c_str()); pgid > 1) ::kill(-pgid, SIGKILL);
}

base::Status RabbitBroker::Restart() {
  Stop();
  return Launch();
}

void RabbitBroker::Pause() {
  if (int pgid = std::atoi(ReadAll(dir_ / "broker.pid").c_str()); pgid > 1) SuspendAndWait(-pgid);
}

void RabbitBroker::Resume() {
  if (int pgid = std::atoi(ReadAll(dir_ / "broker.pid").c_str()); pgid > 1) ::kill(-pgid, SIGCONT);
}

std::string RabbitBroker::Log() const {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "log", ec)) {
    if (e.path().extension() == ".log") out += ReadAll(e.path());
  }
  return out;
}

std::chrono::microseconds RabbitBroker::Cpu() const {
  long pgid = std::atol(ReadAll(dir_ / "broker.pid").c_str());
  if (pgid <= 1) return {};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  long long total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string stat = ReadAll(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid, pgrp, skip;
    long long utime = 0, stime = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != pgid) continue;
    for (int i = 0; i < 8; ++i) rest >> skip;
    rest >> utime >> stime;
    total += utime + stime;
  }
  return std::chrono::microseconds(total * 1'000'000 / ticks);
}

}  // namespace trel::testsupport
