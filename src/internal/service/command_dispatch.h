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
//
// A command fails (run log "Failure" with the error's text, LogError) with:
//   "未找到设备编号 '%s' 对应的自定义设备标识"             device not in the table
//   "执行指令处理脚本失败, %+v"                           handler threw, or it (or a
//                                                        getter of its answer) ran
//                                                        past server.scriptTimeout
//   "执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = %+v"
//   "构建指令下发请求失败, %+v"                           NewCommand's error
//   the error of CommandSender::Send
//   "执行指令脚本中的 callback 函数失败, response = %+v, %+v"  callback threw, ran
//                                                        past server.scriptTimeout or
//                                                        returned no {state, result}
//   "指令脚本中的 callback 函数返回的 state 不正确, 必须为 failure、success 或 pending, state = %s"
// A script call stopped by its time limit leaves the command runtime
// unused from then on: the next command of the table makes a new one.
// Without a callback a received response is a success with its body as the
// result. Command bytes that are not a command fail Run with
// "解析指令参数失败, %+v" and send no run log; so does an exception, with
// "执行指令 panic, cmd = %+v, %+v".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.h"
#include "base/value.h"
#include "internal/runtime/script_metrics.h"
#include "internal/service/command_request.h"
#include "metrics/metrics.h"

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

// What a table's commands record for operators (metrics::IngestorMetrics:
// the handler's and the callback's calls, the commands by outcome, waits
// for an execution slot), the series looked up once with the table.
struct CommandMetrics {
  explicit CommandMetrics(std::string_view table);
  // One command's outcome: its state, or "failure" for an error.
  void Count(const base::Result<CommandResult>& result) const;

  runtime::ScriptCallMetrics handler;
  runtime::ScriptCallMetrics callback;
  metrics::Counter& success;
  metrics::Counter& failure;
  metrics::Counter& pending;
  metrics::Counter& slot_waits;
};

}  // namespace trel::internal::service
