// Child processes that tests start (brokers, etcd).
#pragma once

#include <sys/types.h>

#include <chrono>

namespace trel::testsupport {

// Asks the child to stop (SIGTERM) and reaps it; a child that has not ended
// after `grace` is killed. A signal that lands while a server is still
// setting up its handlers can be lost, so waiting without a limit could hang
// the test.
void StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace trel::testsupport
