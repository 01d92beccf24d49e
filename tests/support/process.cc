/*
 * Starts, polls, freezes and ends child processes with posix_spawn, waitpid and signals. The pid
 * is the only link between the calls. WaitReady and StopChild both reap: once WaitReady has
 * answered kExited, the pid is spent and may be given to another process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"

extern char** environ;

namespace trel::testsupport {

void StopChild(pid_t pid, std::chrono::milliseconds grace) {
  // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so an
  // unset pid must not reach it.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A negative result means there is nothing to wait for, say because the child was reaped
    // before; 0 means it still runs.
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling interval
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Leaving out the inherited entry keeps a name from appearing twice with two values. An entry
    // without '=' is compared whole.
    if (overrides.count(entry.substr(0, entry.find('='))) == 0) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  // A short string keeps its characters inside the string object, so even growing the vector would
  // leave these pointers dangling.
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

base::Result<pid_t> SpawnLogged(std::vector<std::string> argv, const std::string& log,
                                const std::map<std::string, std::string>& env, int stdin_fd) {
  std::vector<char*> args = CStrings(argv);
  // A named local, because envp points into it until posix_spawn returns.
  std::vector<std::string> env_text = EnvironmentWith(env);
  std::vector<char*> envp = CStrings(env_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 lacks close-on-exec, so the caller may pass a pipe end opened with
  // O_CLOEXEC.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order added: descriptor 1 must be the log before 2 is copied from it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Errorf("starting %s failed: %d", argv[0], rc);
  return pid;
}

Readiness WaitReady(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds interval,
                    const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looked at before `ready`, so a child found dead is not reported as ready.
    if (::waitpid(pid, &status, WNOHANG) == pid) return Readiness::kExited;
    if (ready()) return Readiness::kReady;
    std::this_thread::sleep_for(interval);  // polling interval, not a wait for an outcome
  }
  return Readiness::kTimedOut;
}

namespace {

// The state letter and process group of /proc/<pid>/stat or of one of its
// tasks; the command name in parentheses may hold blanks, so the fields are
// read after its closing parenthesis.
bool ReadStat(const std::filesystem::path& stat, char& state, long& pgrp) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis, since the name may hold one too: in "12 (a) b) S 1 12" the state is S.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  long ppid = 0;
  return static_cast<bool>(fields >> state >> ppid >> pgrp);
}

// Whether every thread of the processes `pid` names has stopped.
bool AllStopped(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    long pgrp = 0;
    if (!ReadStat(proc.path() / "stat", state, pgrp)) continue;
    // For -4321 the members are the processes whose group is 4321.
    const bool member = pid < 0 ? pgrp == -pid : std::stol(name) == pid;
    if (!member) continue;
    std::error_code task_ec;
    for (const auto& task : fs::directory_iterator(proc.path() / "task", task_ec)) {
      if (!ReadStat(task.path() / "stat", state, pgrp)) continue;
      // Stopped, traced, zombie and dead threads run no more code; a sleeping one (S) could still
      // wake.
      if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
    }
  }
  return true;
}

}  // namespace

bool SuspendAndWait(pid_t pid, std::chrono::milliseconds limit) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!AllStopped(pid)) {
    // Tested after a scan, so even a zero limit gets one look. On false the SIGSTOP has still been
    // sent.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace trel::testsupport
