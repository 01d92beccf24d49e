/*
 * Checks the workbench's command line against the kFlags table and splits the addresses given to
 * broker flags. Args::Parse finds the subcommand first, because its row decides which names take a
 * value and which are switches, and it stops at the first problem. Usage and Fail print a message
 * and return the exit status for the caller to pass on.
 */
#include "cmd/script/args.h"

#include <iostream>

namespace trel::cmd::script {

namespace {

struct SubcommandFlags {
  std::set<std::string, std::less<>> values;
  std::set<std::string, std::less<>> switches;
};

// The flags each subcommand takes.
const std::map<std::string, SubcommandFlags, std::less<>> kFlags = {
    {"serve",
     {{"instance", "port", "mqtt", "kafka", "rabbit", "exchange", "config", "metrics"}, {"quiet", "drop-points"}}},
    {"parse", {{"instance", "table", "request", "config"}, {}}},
    {"command", {{"instance", "table", "device", "command", "serial"}, {}}},
};

}  // namespace

base::Result<Args> Args::Parse(int argc, char** argv) {
  Args args;
  args.command_ = argc > 1 ? argv[1] : "";
  auto known = kFlags.find(args.command_);
  if (known == kFlags.end()) return base::Error("unknown subcommand " + args.command_);
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) return base::Error("unexpected argument " + a);
    std::string name = a.substr(2), value;
    // Switches are compared with the whole name, so "--quiet=1" does not match and is refused
    // below as an unknown flag.
    if (known->second.switches.contains(name)) {
      args.switches_.insert(name);
      continue;
    }
    if (!known->second.values.contains(name.substr(0, name.find('=')))) return base::Error("unknown flag " + a);
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: "--port --quiet" gives port the value
      // "--quiet".
      value = argv[++i];
    } else {
      return base::Error("flag " + a + " needs a value");
    }
    // A repeated flag keeps its last value.
    args.values_[name] = value;
  }
  return args;
}

const std::string* Args::Value(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? nullptr : &it->second;
}

int Usage(std::string_view problem) {
  std::cerr << "trelmovan-script: " << problem << "\n" << kUsage;
  return 2;
}

int Fail(std::string_view message) {
  std::cerr << "trelmovan-script: " << message << "\n";
  return 1;
}

// Splits at the last colon, so "[::1]:9092" gives "[::1]" and 9092. An empty host is refused.
std::optional<std::pair<std::string, int>> HostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  try {
    size_t used = 0;
    int port = std::stoi(address.substr(colon + 1), &used);
    // stoi stops at the first non-digit, so for "host:90x" it uses 2 of 3 characters and the
    // comparison refuses the text. Text without digits or a number too large for int throws, and
    // ends as nothing as well.
    if (used != address.size() - colon - 1 || port <= 0 || port > 65535) return std::nullopt;
    return std::make_pair(address.substr(0, colon), port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> KafkaBrokers(const std::string& brokers) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes the end of the text, so "a:1," yields a last empty item, which HostPort
  // refuses. One bad item voids the whole list.
  while (start <= brokers.size()) {
    size_t comma = brokers.find(',', start);
    std::string broker = brokers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!HostPort(broker)) return std::nullopt;
    out.push_back(broker);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace trel::cmd::script
