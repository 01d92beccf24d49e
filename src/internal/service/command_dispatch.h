// Platform commands: the records of command dispatch.
//
// The framework calls HttpServerDriver::Run with a command for one device;
// HttpServer::sendCommand finds the table's handler, and
// ModelHandler::sendCommand runs the table's command script under the
// table's command lock:
//
//   handler(context, serialNo, table, customId, command)  -> request description
//   ... the request is sent (command_request.h) ...
//   callback(context, serialNo, table, deviceId, command, response)  -> {state, result}
//
// The outcome goes to the platform three ways: the run log (App::RunLog),
// the device's log messages (App::LogInfo / LogError) and the error Run
// returns. Commands of one table run one after another; commands of
// different tables run in parallel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.h"
#include "base/value.h"
#include "internal/service/command_request.h"

namespace trel::internal::service {

// The states a command ends in, as the callback reports them (exact, lower
// case) and as the run log shows them.
using CommandState = std::string;
inline constexpr std::string_view kCommandSuccess = "success";
inline constexpr std::string_view kCommandFailure = "failure";
inline constexpr std::string_view kCommandPending = "pending";
// The run log status of a command that failed with an error.
inline constexpr std::string_view kRunLogFailure = "Failure";

struct CommandResult {
  CommandState state;
  std::string result;
  static constexpr auto Fields() {
    return std::tuple{base::Field("State", "state", &CommandResult::state),
                      base::Field("Result", "result", &CommandResult::result)};
  }
};

// What one command did, step by step, for those who watch it (the
// workbench): each member is set once its step has happened.
struct CommandTrace {
  std::optional<CommandSender> request;       // as NewCommand read it
  std::optional<CommandResponse> response;    // as Send received it
  std::optional<base::Value> callback_value;  // the callback's return value, host form
  std::optional<CommandResult> result;        // what sendCommand returned
};

}  // namespace trel::internal::service
