// The workbench's command line: its subcommands and their flags, the usage,
// and the flag values that name addresses.
//
//   ASSIGN_OR_RETURN(Args args, Args::Parse(argc, argv));   // error: the usage problem
//   if (const std::string* port = args.Value("port")) ...
//   bool quiet = args.Switch("quiet");
//
// A flag is "--name value" or "--name=value"; a switch ("--quiet") takes no
// value. Each subcommand takes its own flags: any other is refused.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace trel::cmd::script {

inline constexpr std::string_view kUsage =
    "usage:\n"
    "  trelmovan-script serve --instance FILE --port N [--quiet] [--drop-points]\n"
    "                         [--mqtt HOST:PORT | --kafka HOST:PORT,... | --rabbit HOST:PORT [--exchange NAME]]\n"
    "                         [--config DIR] [--metrics HOST:PORT]\n"
    "  trelmovan-script parse --instance FILE --table ID --request FILE [--config DIR]\n"
    "  trelmovan-script command --instance FILE --table ID --device ID --command FILE [--serial SN]\n"
    "  trelmovan-script default-script parse|command\n";

class Args {
 public:
  // Parses the command line of serve, parse or command (argv[1]). Errors
  // are the problem the usage is printed under: "unknown subcommand x",
  // "unknown flag --x", "unexpected argument x", "flag --x needs a value".
  static base::Result<Args> Parse(int argc, char** argv);

  const std::string& command() const { return command_; }
  // The value of flag `name`; nullptr when it is absent or empty.
  const std::string* Value(std::string_view name) const;
  // Whether switch `name` was given.
  bool Switch(std::string_view name) const { return switches_.contains(std::string(name)); }

 private:
  std::string command_;
  std::map<std::string, std::string, std::less<>> values_;
  std::set<std::string> switches_;
};

// Writes "trelmovan-script: <problem>" and the usage to standard error;
// returns the status of a usage error, 2.
int Usage(std::string_view problem);
// Writes "trelmovan-script: <message>" to standard error; returns 1.
int Fail(std::string_view message);

// "HOST:PORT" split, or nothing when it is not one.
std::optional<std::pair<std::string, int>> HostPort(const std::string& address);
// "HOST:PORT,..." as the list of Kafka brokers, or nothing.
std::optional<std::vector<std::string>> KafkaBrokers(const std::string& brokers);

}  // namespace trel::cmd::script
