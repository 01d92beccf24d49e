#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/format.h"

extern char** environ;

namespace trel::testsupport {

void StopChild(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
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
    if (overrides.count(entry.substr(0, entry.find('='))) == 0) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

base::Result<pid_t> SpawnLogged(std::vector<std::string> argv, const std::string& log,
                                const std::map<std::string, std::string>& env, int stdin_fd) {
  std::vector<char*> args = CStrings(argv);
  std::vector<std::string> env_text = EnvironmentWith(env);
  std::vector<char*> envp = CStrings(env_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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
    if (::waitpid(pid, &status, WNOHANG) == pid) return Readiness::kExited;
    if (ready()) return Readiness::kReady;
    std::this_thread::sleep_for(interval);  // polling interval, not a wait for an outcome
  }
  return Readiness::kTimedOut;
}

}  // namespace trel::testsupport
