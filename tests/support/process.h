// Child processes that tests start (brokers, etcd).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace trel::testsupport {

// Asks the child to stop (SIGTERM) and reaps it; a child that has not ended
// after `grace` is killed. A signal that lands while a server is still
// setting up its handlers can be lost, so waiting without a limit could hang
// the test.
void StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Starts the program argv[0] with `argv`, its standard output and error
// appended to the file `log`, the environment with `env` set, and standard
// input from `stdin_fd` when given. Errors: "starting <program> failed: <code>".
base::Result<pid_t> SpawnLogged(std::vector<std::string> argv, const std::string& log,
                                const std::map<std::string, std::string>& env = {}, int stdin_fd = -1);

// The process's environment as NAME=value texts, with `overrides` set.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides);

// The null-terminated array of pointers into `texts` that exec and spawn
// take for argv and envp; valid while `texts` is unchanged.
std::vector<char*> CStrings(std::vector<std::string>& texts);

// Sends SIGSTOP to the process `pid` (a process group when negative) and
// waits, up to `limit`, until every thread of it has stopped: kill() returns
// before the signal has taken effect, and a broker that still runs a few
// microseconds later can answer what a test meant it to leave unanswered.
// False if some thread was still running at the limit.
bool SuspendAndWait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(2));

enum class Readiness { kReady, kExited, kTimedOut };
// Polls `ready` every `interval` until it holds, the child exits (it is
// reaped then) or `limit` has passed.
Readiness WaitReady(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds interval,
                    const std::function<bool()>& ready);

}  // namespace trel::testsupport
