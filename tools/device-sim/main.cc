// device-sim: a stand-in for a device's HTTP endpoint, for demos and manual
// tests of command scripts. See --help.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "device_sim.h"

namespace {

using namespace trel::tools::device_sim;

constexpr const char* kUsage = R"(usage: device-sim [--listen HOST:PORT] [--status N] [--body TEXT] [--content-type TYPE]

A stand-in for the HTTP endpoint of a device that the driver sends commands to.
Every request gets the same answer (default: 200, application/json,
{"code":0,"message":"ok"}).

Output: one JSON object per line on standard output: {"event":"listening",
"address":...} once, then {"event":"request","method":...,"target":...,
"headers":[[name,value],...],"body":...} for each request. Runs until
SIGINT or SIGTERM.
)";

bool SplitAddress(const std::string& address, Options& out) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  out.host = address.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(address.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || port < 0 || port > 65535) return false;
  out.port = static_cast<int>(port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  Answer answer{.status = 200,
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"code":0,"message":"ok"})"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Help is handled above because it is the one flag without a value; from here on a flag in
    // last place is an error, known or not.
    if (i + 1 >= argc) {
      std::cerr << "device-sim: " << a << " needs a value\n" << kUsage;
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--listen") {
      if (!SplitAddress(v, options)) {
        std::cerr << "device-sim: --listen takes HOST:PORT\n";
        return 2;
      }
    } else if (a == "--status") {
      answer.status = std::atoi(v.c_str());
    } else if (a == "--body") {
      answer.body = v;
    } else if (a == "--content-type") {
      // Replaces the whole list rather than adding to it, so the default JSON type is not sent
      // next to the given one.
      answer.headers = {{"Content-Type", v}};
    } else {
      std::cerr << "device-sim: unknown flag " << a << "\n" << kUsage;
      return 2;
    }
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit this mask. One with the signals unblocked would let their default action end
  // the process before Stop runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Request lines come from connection threads, several at a time, and the listening line from
  // main; the lock keeps each JSON object on its own line.
  std::mutex out_mu;
  auto emit = [&](const nlohmann::ordered_json& j) {
    std::lock_guard lock(out_mu);
    // Bodies and headers can hold bytes that are not UTF-8, on which dump throws by default;
    // `replace` writes U+FFFD for them instead. endl flushes, so a program reading through a pipe
    // sees each event at once.
    std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
  };
  DeviceSim sim(options);
  // Set together with OnRequest before Start, so the very first request already gets this answer
  // and is printed.
  sim.SetAnswer([answer](const Request&) { return answer; });
  sim.OnRequest([&](const Request& r) {
    emit({{"event", "request"},
          {"method", r.method},
          {"target", r.target},
          {"headers", r.headers},
          {"body", r.body}});
  });
  if (auto st = sim.Start(); !st.ok()) {
    std::cerr << "device-sim: " << st.error().message() << "\n";
    return 1;
  }
  emit({{"event", "listening"}, {"address", options.host + ":" + std::to_string(sim.port())}});
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
