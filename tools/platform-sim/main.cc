// platform-sim: the platform services substitute as a program.
//
//   platform-sim --etcd 127.0.0.1:2379 --ak ak1 --sk sk1 [--port 9000] [--id sim-1]
//
// Serves until SIGINT or SIGTERM, then removes its registry records.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <condition_variable>
#include <mutex>

#include "apiclient/etcd.h"
#include "platform-sim/platform_sim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string etcd_endpoint = "127.0.0.1:2379";
  std::string id = "platform-sim";
  // Without --port the port stays 0 and the system picks a free one; the line printed below shows
  // which.
  trel::platformsim::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--etcd") {
      etcd_endpoint = value;
    } else if (flag == "--ak") {
      options.ak = value;
    } else if (flag == "--sk") {
      options.sk = value;
    } else if (flag == "--port") {
      options.port = std::stoi(value);
    } else if (flag == "--id") {
      id = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  auto sim = trel::platformsim::PlatformSim::Start(options);
  if (!sim.ok()) {
    std::fprintf(stderr, "%s\n", sim.error().message().c_str());
    return 1;
  }
  trel::apiclient::EtcdConfig ec;
  ec.endpoints = {etcd_endpoint};
  auto etcd = trel::apiclient::EtcdClient::New(ec);
  if (!etcd.ok()) {
    std::fprintf(stderr, "%s\n", etcd.error().message().c_str());
    return 1;
  }
  // Registration has to follow Start, because the records contain the address with the port that
  // was really bound.
  if (auto s = (*sim)->Register(**etcd, id); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("platform-sim serving on %s as %s\n", (*sim)->address().c_str(), id.c_str());
  // Flushed by hand: on a pipe stdout is buffered, and a parent process waiting for this line
  // would not see it while the program sits idle.
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  sigset_t none;
  sigemptyset(&none);
  while (!g_stop) sigsuspend(&none);
  (void)(*sim)->Deregister(**etcd, id);
  // Leaving main destroys the sim and so stops the server. The records are dealt with before that,
  // while the address still answers, and a failed removal does not change the exit code.
  return 0;
}
