// manager-sim: a stand-in for the platform's driver manager, for demos and
// manual tests of a driver. See --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "manager_sim.h"

namespace {

using namespace trel::tools::manager_sim;

constexpr const char* kUsage = R"(usage: manager-sim [--listen HOST:PORT] [--config FILE] [--health STATUS]

A stand-in for the platform's driver manager (gRPC service driver.DriverService).
A driver connects to it with driverGrpc.host/driverGrpc.port.

  --listen HOST:PORT  address to serve on (default 127.0.0.1:9224; port 0 picks one)
  --config FILE       driver-instance configuration pushed as a start request
                      whenever the driver opens its start stream
  --health STATUS     health answer: serving (default), not_serving, unknown,
                      service_unknown, silent (never answers)

Commands on standard input, one per line (the last argument is the rest of the line):
  schema                                         push a schema request
  start [FILE]                                   push a start request (default: --config)
  run <table> <device> <serialNo> <command-json>
  write <table> <device> <serialNo> <command-json>
  batch <table> <dev1,dev2,...> <serialNo> <command-json>
  debug <data>
  proxy <type> <headers-json|-> <data>
  health <STATUS>                                change the health answer
  answer <method> ok [result-json]               answer to Event, CommandLog,
  answer <method> fail <info>                      UpdateTableData or FindTableData
  close <schema|start|run|write|batch|debug|proxy>   end the driver's stream
  streams                                        print the open streams
  stop | restart                                 stop serving / serve again on the same port
  quit

Output: one JSON object per line on standard output, "event" being one of
listening, stream, push, reply, call, streams, error. Every reply names its
request id ("request"); "message" is the driver's result envelope.
)";

// Lines come from the command loop and from the callbacks given to the sim. The lock keeps one
// JSON object per line, whichever threads those run on.
std::mutex out_mu;

// Bytes that are not UTF-8 are replaced rather than making dump throw, and endl flushes so that
// whoever drives this through pipes sees an event at once.
void Emit(const nlohmann::ordered_json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
}

// Parses without exceptions and falls back to a JSON string, so the output line stays valid
// whatever the driver sends: {"a":1} is nested as an object, while the text hello becomes "hello".
nlohmann::ordered_json JsonOrText(const std::string& s) {
  auto j = nlohmann::ordered_json::parse(s, nullptr, false);
  if (j.is_discarded()) return s;
  return j;
}

// On false `*out` is untouched, so a default already in it survives a file that cannot be opened.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Splits `line` into `n` words; the n-th item is the rest of the line.
std::vector<std::string> Split(const std::string& line, size_t n) {
  // Split with n = 5 turns `run t d 7 {"a": 1}` into run, t, d, 7 and {"a": 1}; the spaces inside
  // the last item are kept, which lets JSON go unquoted. Runs of spaces between words count as
  // one. A short line gives fewer than `n` items, never empty ones, so callers must check the size
  // before indexing.
  std::vector<std::string> out;
  size_t i = 0;
  // Stops one short of `n` to leave the rest of the line as the last item. Adding 1 on the left,
  // rather than subtracting it from `n`, keeps n = 0 from wrapping around.
  while (out.size() + 1 < n) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) return out;
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size()) out.push_back(line.substr(i));
  return out;
}

// Returns void like its callers, which lets them write `return Error(...)` to report and leave in
// one step.
void Error(const std::string& text) { Emit({{"event", "error"}, {"error", text}}); }

// Prints the id the sim gave the request; reply events carry the same kind of id in "request",
// which is how a reply is matched to its push.
void Push(ManagerSim& sim, Stream s, const RequestArgs& a) {
  auto id = sim.Push(s, a);
  if (!id.ok()) return Error(id.error().message());
  Emit({{"event", "push"}, {"stream", std::string(StreamName(s))}, {"request", *id}});
}

// Runs one input line. The first split into two yields the command name and, for commands with one
// argument, that argument with its spaces; commands with more arguments split the line again with
// their own count. A bad command only prints an error event, and the input loop goes on.
void Command(ManagerSim& sim, const std::string& config, const std::string& line) {
  auto words = Split(line, 2);
  if (words.empty()) return;
  const std::string& cmd = words[0];
  RequestArgs a;
  if (cmd == "schema") {
    Push(sim, Stream::kSchema, a);
  } else if (cmd == "start") {
    // The --config text is the default. A file named on the line replaces it in this request only,
    // so a later plain `start` pushes the --config text again.
    a.data = config;
    if (words.size() > 1 && !ReadFile(words[1], &a.data)) return Error("cannot read " + words[1]);
    Push(sim, Stream::kStart, a);
  } else if (cmd == "run" || cmd == "write" || cmd == "batch") {
    auto w = Split(line, 5);
    if (w.size() < 5) return Error("usage: " + cmd + " <table> <device> <serialNo> <command-json>");
    a.table = w[1];
    std::stringstream ids(w[2]);
    // "dev1,dev2" gives two ids and a single name gives one. The list is split the same way for
    // run, write and batch.
    for (std::string id; std::getline(ids, id, ',');) a.ids.push_back(id);
    a.serial_no = w[3];
    a.data = w[4];
    Push(sim, cmd == "run" ? Stream::kRun : cmd == "write" ? Stream::kWriteTag : Stream::kBatchRun, a);
  } else if (cmd == "debug") {
    if (words.size() > 1) a.data = words[1];
    Push(sim, Stream::kDebug, a);
  } else if (cmd == "proxy") {
    auto w = Split(line, 4);
    // Three words are enough since the data may be left out. The headers place must always be
    // filled, because the words are told apart by position; "-" leaves the headers unset.
    if (w.size() < 3) return Error("usage: proxy <type> <headers-json|-> <data>");
    a.type = w[1];
    if (w[2] != "-") a.headers = w[2];
    if (w.size() > 3) a.data = w[3];
    Push(sim, Stream::kHttpProxy, a);
  } else if (cmd == "health") {
    auto h = words.size() > 1 ? ParseHealth(words[1]) : std::nullopt;
    if (!h) return Error("usage: health serving|not_serving|unknown|service_unknown|silent");
    sim.SetHealth(*h);
  } else if (cmd == "answer") {
    auto w = Split(line, 4);
    if (w.size() < 3 || (w[2] != "ok" && w[2] != "fail")) {
      return Error("usage: answer <method> ok [result-json] | answer <method> fail <info>");
    }
    Answer ans;
    ans.status = w[2] == "ok";
    // Picks the field to fill by the outcome: `answer Event fail no such table` puts "no such
    // table" into info, while after ok the text goes into result. Without a fourth word both keep
    // their defaults.
    if (w.size() > 3) (ans.status ? ans.result : ans.info) = w[3];
    sim.SetAnswer(w[1], ans);
  } else if (cmd == "close") {
    auto s = words.size() > 1 ? ParseStream(words[1]) : std::nullopt;
    if (!s) return Error("usage: close <schema|start|run|write|batch|debug|proxy>");
    sim.CloseStream(*s);
  } else if (cmd == "streams") {
    nlohmann::ordered_json open = nlohmann::ordered_json::object();
    // Casting the index to Stream relies on the enumerators running from 0 to kStreamKinds - 1
    // without gaps.
    for (int i = 0; i < kStreamKinds; ++i) {
      open[std::string(StreamName(static_cast<Stream>(i)))] = sim.OpenStreams(static_cast<Stream>(i));
    }
    Emit({{"event", "streams"}, {"open", open}});
  } else if (cmd == "stop") {
    sim.Stop();
  } else if (cmd == "restart") {
    if (auto st = sim.Start(); !st.ok()) return Error(st.error().message());
    Emit({{"event", "listening"}, {"address", sim.address()}});
  } else {
    Error("unknown command: " + cmd + " (see --help)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  opt.address = "127.0.0.1:9224";
  std::string config_file;
  std::string health = "serving";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes both --listen=ADDR and --listen ADDR. The second form moves `i` on, so the loop does
    // not take the value for a flag. A missing value ends the process here with code 2.
    auto value = [&](const char* name) -> std::string {
      std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
      if (i + 1 >= argc) {
        std::fprintf(stderr, "manager-sim: %s needs a value\n%s", name, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg.rfind("--listen", 0) == 0) {
      opt.address = value("--listen");
    } else if (arg.rfind("--config", 0) == 0) {
      config_file = value("--config");
    } else if (arg.rfind("--health", 0) == 0) {
      health = value("--health");
    } else {
      std::fprintf(stderr, "manager-sim: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Exit code 1 stands for something that failed, here the file and below the start of the server;
  // 2 stands for bad arguments.
  if (!config_file.empty() && !ReadFile(config_file, &opt.start_config)) {
    std::fprintf(stderr, "manager-sim: cannot read %s\n", config_file.c_str());
    return 1;
  }
  auto h = ParseHealth(health);
  if (!h) {
    std::fprintf(stderr, "manager-sim: unknown health status %s\n", health.c_str());
    return 2;
  }

  // SIGINT and SIGTERM are taken by a thread of their own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Done before the sim and the stopper thread exist, as new threads inherit the mask. Were the
  // signals open in one of them, the default action could end the process without sim.Stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string config = opt.start_config;
  ManagerSim sim(opt);
  // Health and the three callbacks are in place before Start, so a driver that connects at once
  // already gets the chosen health answer and its events are printed.
  sim.SetHealth(*h);
  sim.OnStream([](Stream s, bool open) {
    Emit({{"event", "stream"}, {"stream", std::string(StreamName(s))}, {"open", open}});
  });
  sim.OnReply([](const Reply& r) {
    Emit({{"event", "reply"},
          {"stream", std::string(StreamName(r.stream))},
          {"request", r.request},
          {"message", JsonOrText(r.message)}});
  });
  sim.OnCall([](const Call& c) {
    nlohmann::ordered_json j = {{"event", "call"}, {"method", c.method}, {"project", c.project}};
    // This call looks something up, so its keys are printed as separate fields; the other methods
    // bring a payload, shown as JSON where it parses.
    if (c.method == "FindTableData") {
      j["service"] = c.service;
      j["driverId"] = c.driver_id;
      j["tableId"] = c.table_id;
      j["tableDataId"] = c.table_data_id;
    } else {
      j["data"] = JsonOrText(c.data);
    }
    Emit(j);
  });
  if (auto st = sim.Start(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  Emit({{"event", "listening"}, {"address", sim.address()}});

  // The one place the process ends once serving: on SIGINT or SIGTERM,
  // which "quit" sends it too.
  std::thread stopper([&sim, signals] {
    int sig = 0;
    // Also returns for a signal that came before this thread got here: being blocked, it stays
    // pending until sigwait takes it.
    sigwait(&signals, &sig);
    sim.Stop();
    std::fflush(stdout);
    // The main thread may still be blocked reading standard input, so it cannot be joined, and a
    // normal exit would destroy static objects such as out_mu while it runs. _Exit skips those
    // destructors, but also the flushing of stdio, hence the fflush before it.
    std::_Exit(0);
  });

  for (std::string line; std::getline(std::cin, line);) {
    // Input with CRLF line ends would otherwise leave "quit\r", which matches no command.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit" || line == "exit") {
      // Aimed at the stopper thread, so typing quit takes the same way out as a signal from
      // outside. The loop ends here so that no further command runs during the shutdown.
      pthread_kill(stopper.native_handle(), SIGTERM);
      break;
    }
    Command(sim, config, line);
  }
  // Standard input closed (for instance when run in the background): serve
  // until a signal arrives.
  stopper.join();
  return 0;
}
