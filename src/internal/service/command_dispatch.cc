// Command dispatch: HttpServerDriver::Run, BatchRun and WriteTag,
// HttpServer::sendCommand and ModelHandler::sendCommand.
#include "internal/service/command_dispatch.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "internal/ingest/redact.h"
#include "internal/service/http_server.h"
#include "internal/service/model_handler.h"
#include "json/json.h"
#include "logger/logger.h"
#include "metrics/ingestor.h"
#include "scriptlib/engine/slots.h"

namespace trel::internal::service {

namespace {

// The comparison is exact, so a different case or an added space makes a state invalid.
bool ValidState(std::string_view state) {
  return state == kCommandFailure || state == kCommandSuccess || state == kCommandPending;
}

// Wall-clock time, not a steady clock, since the value is reported as the run log's Unix time.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------- ModelHandler

CommandMetrics::CommandMetrics(std::string_view table)
    : handler(table, runtime::kHandlerScriptMetric),
      callback(table, runtime::kCallbackScriptMetric),
      success(metrics::Ingestor().commands.With({table, kCommandSuccess})),
      failure(metrics::Ingestor().commands.With({table, kCommandFailure})),
      pending(metrics::Ingestor().commands.With({table, kCommandPending})),
      slot_waits(metrics::Ingestor().script_slot_waits.Get()) {}

// An error and a returned failure state share one counter. Whatever is neither failure nor success
// lands in pending, which is right only because DispatchCommand lets no other state through. The
// ok() test must come first, as an error has no state to read.
void CommandMetrics::Count(const base::Result<CommandResult>& result) const {
  if (!result.ok() || result->state == kCommandFailure) {
    failure.Add();
  } else {
    (result->state == kCommandSuccess ? success : pending).Add();
  }
}

base::Result<CommandResult> ModelHandler::sendCommand(const base::Context& ctx, const std::string& device_id,
                                                      const std::string& serial_no, const std::string& table,
                                                      const model::Command& command, CommandTransport& transport,
                                                      CommandTrace* trace) const {
  // Counting around the whole dispatch gives each returned result exactly one count, so new return
  // paths in DispatchCommand need no counting of their own.
  base::Result<CommandResult> result = DispatchCommand(ctx, device_id, serial_no, table, command, transport, trace);
  if (command_metrics_) command_metrics_->Count(result);
  return result;
}

// Takes a command through `handler`, the exchange with the target and the optional `callback`.
// Script values stay inside the two inner blocks; what later steps need is carried out of them as
// host values. A failure at any step returns at once, so a callback runs only after a response has
// arrived.
base::Result<CommandResult> ModelHandler::DispatchCommand(const base::Context& ctx, const std::string& device_id,
                                                          const std::string& serial_no, const std::string& table,
                                                          const model::Command& command, CommandTransport& transport,
                                                          CommandTrace* trace) const {
  // Held until return, the exchange included, so commands of one ModelHandler run one after
  // another. The runtime behind `vm` is used again for the callback, and another command must not
  // run in it or replace it in between.
  std::unique_lock command_lock(command_vm_lock_);
  const logger::Logger log = logger::Default().WithContext(ctx);

  std::optional<std::string_view> found = requests_.devices.GetCustomId(device_id);
  if (!found) {
    log.Warnf("未找到设备编号 '%s' 对应的自定义设备标识", device_id);
    return base::Errorf("未找到设备编号 '%s' 对应的自定义设备标识", device_id);
  }
  // GetCustomId returns a view; the copy keeps the identifier independent of the device registry
  // for the rest of the command.
  const std::string custom_id(*found);

  // The scripts get the command as JSON would carry it: exactly the four
  // keys, a missing list or object as null.
  base::Value::Map command_map;
  if (base::Status st = json::CopyByJson(&command_map, &command); !st.ok()) {
    return base::Errorf("解析指令参数失败, command = %+v, %+v", command, st.error());
  }
  const base::Value params(std::move(command_map));

  // Script code runs in an execution slot, like a parse script; the slot is
  // given up while the request is on its way.
  engine::ExecutionSlots::Hold slot(*requests_.slots);
  // The slot is taken after the command lock, so a command still waiting its turn on this handler
  // occupies no slot.
  if (slot.waited() && command_metrics_) command_metrics_->slot_waits.Add();
  auto got_vm = CommandVM();
  if (!got_vm.ok()) {
    log.Errorf("执行指令: 设备表=%s. %+v", table, got_vm.error());
    return got_vm.error();
  }
  // This is a reference to a runtime the handler keeps. DropStoppedCommandVM may take that runtime
  // away at the end of a block, so a detected stop must lead to a return before `vm` is used
  // again.
  runtime::CommandScriptVM& vm = **got_vm;
  // A call stopped by the time limit may have left the script's state half
  // changed: its runtime is not used again. Runs when a block's script
  // values are gone, whatever the way out.
  struct DropIfStopped {
    const ModelHandler& h;
    ~DropIfStopped() { h.DropStoppedCommandVM(); }
  };

  // Both are declared outside the block because the exchange, the logs and the trace need them
  // after the script values are gone.
  std::optional<CommandSender> request;
  base::Value answer_host;
  {
    // Declared first so that it is destroyed last, after the script values and the runtime lock.
    // Placed lower, it could drop a runtime that is still locked and still has live handles.
    DropIfStopped drop_if_stopped{*this};
    engine::Runtime::Lock rt_lock(vm.runtime());
    engine::JsValue context_obj = requests_.store->ToObject(vm.runtime());
    auto answer = vm.Call({context_obj, serial_no, table, custom_id, params});
    // The call's time, with the outcome once the description is read.
    auto record = [&, took = vm.runtime().last_call()](const base::Status& outcome) {
      if (command_metrics_) command_metrics_->handler.Record(took, outcome);
    };
    // Each way out of this block records the call exactly once: a failed call, a stop while the
    // answer is read, an answer that is no object, or else the outcome of NewCommand.
    if (!answer.ok()) {
      record(answer.error());
      log.Errorf("执行指令处理脚本失败, serialNo = %s, table = %s, customId = %s, params = %s, %+v", serial_no, table,
                 custom_id, params, answer.error());
      return base::Errorf("执行指令处理脚本失败, %+v", answer.error());
    }
    // Only ever logged: credentials the script put in it stay out of the log.
    answer_host = ingest::DescriptionForLog(answer->ToHost());
    // Left empty when the answer is no object. The result is not looked at until CheckStopped has
    // passed, because a getter cut off by a limit may have spoiled it, and the stop is the error
    // to report.
    std::optional<base::Result<CommandSender>> built;
    if (answer->IsObject()) built.emplace(NewCommand(*answer));
    // Getters of the description are script code too: one that ran out of
    // time while it was read fails the command like the call.
    if (base::Status stop = vm.CheckStopped(); !stop.ok()) {
      record(stop);
      log.Errorf("执行指令处理脚本失败, serialNo = %s, table = %s, customId = %s, params = %s, %+v", serial_no, table,
                 custom_id, params, stop.error());
      return base::Errorf("执行指令处理脚本失败, %+v", stop.error());
    }
    log.Infof("指令处理脚本执行结果, serialNo = %s, table = %s, customId = %s, params = %s, result = %+v", serial_no,
              table, custom_id, params, answer_host);
    // A handler without a return statement ends here, as its answer is undefined. The call itself
    // succeeded but is recorded as an error. Past this point `built` is known to hold a result.
    if (!answer->IsObject()) {
      log.Warnf("指令处理脚本执行结果, serialNo = %s, table = %s, customId = %s, params = %s, result = %+v", serial_no,
                table, custom_id, params, answer_host);
      base::Error err = base::Errorf("执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = %+v", answer_host);
      record(err);
      return err;
    }
    // A description that cannot be made into a request counts against the handler script, although
    // the call did not throw.
    record(built->ok() ? base::Ok() : base::Status(built->error()));
    if (!built->ok()) {
      log.Warnf(
          "根据指令执行结果构建指令发送请求失败, serialNo = %s, table = %s, customId = %s, params = %s, result = %+v, "
          "%+v",
          serial_no, table, custom_id, params, answer_host, built->error());
      return base::Errorf("构建指令下发请求失败, %+v", built->error());
    }
    request = std::move(**built);
  }
  // Copied before sending, so the trace has the request even when the exchange fails.
  if (trace != nullptr) trace->request = *request;

  base::Result<CommandResponse> response = [&] {
    // The lambda limits how long the slot is given up: `away` ends once the response is built, so
    // the callback runs in a slot again. The command lock is not released meanwhile.
    engine::ExecutionSlots::Yield away;
    // The command's own time limit bounds the exchange, not the caller's.
    return request->Send(transport, ctx.WithoutCancel());
  }();
  // The callback is not run for a failed exchange; the transport's error becomes the command's
  // result unchanged.
  if (!response.ok()) {
    log.Warnf(
        "指令请求发送失败, serialNo = %s, table = %s, customId = %s, params = %s, result = %+v, request = %+v, %+v",
        serial_no, table, custom_id, params, answer_host, *request, response.error());
    return response.error();
  }
  log.Infof("指令请求结果, serialNo = %s, request = %+v, response = %+v", serial_no, *request, *response);
  if (trace != nullptr) trace->response = *response;

  // Without a callback nobody judges the reply: once Send succeeds the state is success and the
  // body is the result, even if that body describes an error.
  if (!vm.HasCallback()) {
    log.Debugf("指令脚本中未包含 callback");
    return CommandResult{std::string(kCommandSuccess), response->body};
  }

  log.Infof("执行指令脚本中的 callback");
  // The host copy and the nullish flag are taken inside the block, because the script value itself
  // must not outlive it.
  base::Value returned;
  bool nullish = false;
  // The call's time, with the outcome once its {state, result} is read.
  std::chrono::nanoseconds took{0};
  // Unlike the handler's recorder, this one lives outside the block, since the outcome is known
  // only after the state is checked. It captures `took` by reference, so the time must be set
  // before the first call.
  auto record = [&](const base::Status& outcome) {
    if (command_metrics_) command_metrics_->callback.Record(took, outcome);
  };
  {
    DropIfStopped drop_if_stopped{*this};
    engine::Runtime::Lock rt_lock(vm.runtime());
    engine::JsValue context_obj = requests_.store->ToObject(vm.runtime());
    engine::JsValue response_obj = response->ToObject(vm.runtime());
    auto value = vm.Callback({context_obj, serial_no, table, device_id, params, response_obj});
    // Read straight after the call, before ToHost can run getters of the returned object.
    took = vm.runtime().last_call();
    // A stop during the reading replaces `value`, so a callback that failed and one whose result
    // could not be read in time share the error path below.
    if (value.ok()) {
      returned = value->ToHost();
      nullish = value->IsNullish();
      if (base::Status stop = vm.CheckStopped(); !stop.ok()) value = stop.error();
    }
    if (!value.ok()) {
      record(value.error());
      log.Warnf(
          "执行指令的 callback 函数失败, serialNo = %s, table = %s, customId = %s, params = %s, request = %+v, "
          "response = %+v, %+v",
          serial_no, table, device_id, params, *request, *response, value.error());
      return base::Errorf("执行指令脚本中的 callback 函数失败, response = %+v, %+v", *response, value.error());
    }
  }
  // Stored before it is checked, so an observer also sees a value that is then refused.
  if (trace != nullptr) trace->callback_value = returned;
  log.Infof("指令的 callback 函数执行结果, serialNo = %s, response = %+v, %+v", serial_no, *response, returned);

  CommandResult result;
  // undefined and null are no value at all, not an object to copy from.
  base::Status copied = json::CopyByJson(&result, nullish ? nullptr : &returned);
  if (!copied.ok()) {
    record(copied);
    log.Warnf("指令的 callback 函数执行结果不是有效的对象, serialNo = %s, response = %+v, result = %+v, %+v", serial_no,
              *response, returned, copied.error());
    return base::Errorf("执行指令脚本中的 callback 函数失败, response = %+v, %+v", *response, copied.error());
  }
  log.Infof("指令的 callback 函数执行结果, serialNo = %s, response = %+v, %+v", serial_no, *response, result);
  // For example, a returned state of 'pending' goes to the caller with its result, while 'ok'
  // falls through: it is recorded as a callback error and sendCommand counts the command as a
  // failure.
  if (ValidState(result.state)) {
    record(base::Ok());
    return result;
  }

  log.Warnf(
      "指令执行失败, 指令响应状态为 **%s**, 不是个有效的状态, 必须为 'failure'、'success' 或 'pending'. serialNo = %s, "
      "response = %+v, result = %+v",
      result.state, serial_no, *response, result);
  base::Error err = base::Errorf(
      "指令脚本中的 callback 函数返回的 state 不正确, 必须为 failure、success 或 pending, state = %s", result.state);
  record(err);
  return err;
}

// ---------------------------------------------------------------- HttpServer

base::Result<CommandResult> HttpServer::sendCommand(const base::Context& ctx, const std::string& serial_no,
                                                    const std::string& table, const std::string& device_id,
                                                    const model::Command& command, CommandTransport& transport,
                                                    CommandTrace* trace) const {
  // Picks the handler by table. Mind the order of the strings: this method takes serial number,
  // table, device, while ModelHandler::sendCommand takes device, serial number, table. All three
  // have the same type, so the compiler does not notice a swap.
  if (handlers_.empty()) return base::Error("当前未注册任何接口, 请确保添加设备后重启驱动");
  auto it = handlers_.find(table);
  if (it == handlers_.end()) {
    return base::Error("未找到设备表的相关信息, 可能该设备表内没有添加设备或创建设备表后未重启驱动");
  }
  if (!it->second) return base::Error("BUG: 未找到未找到设备");
  return it->second->sendCommand(ctx, device_id, serial_no, table, command, transport, trace);
}

// ---------------------------------------------------------------- HttpServerDriver

std::shared_ptr<HttpServer> HttpServerDriver::CommandServer() const {
  // The lock covers just the copy of the pointer; the copy then keeps the server alive for the
  // caller. It may be null, which RunCommand answers with an error.
  std::lock_guard lock(srv_mu_);
  return srv_;
}

base::Result<base::Value> HttpServerDriver::Run(const base::Context& ctx, sdk::driver::App& app,
                                                const sdk::driver::Command& cmd) {
  // Whatever a step throws ends here: logged with the command, returned
  // as the error, and no run log.
  std::optional<base::Error> thrown;
  // Errors that RunCommand returns, rather than throws, pass through untouched and are not logged
  // a second time here.
  try {
    return RunCommand(ctx, app, cmd);
  } catch (const base::Error& e) {
    // An error that already has a stack keeps it, as that one shows where the throw happened;
    // otherwise the stack of this place is added.
    thrown = e.has_stack() ? e : e.WithStack();
  } catch (const std::exception& e) {
    thrown = base::Error(e.what()).WithStack();
  } catch (...) {
    thrown = base::Error("未知异常").WithStack();
  }
  logger::Default().WithContext(ctx).Errorf("指令执行 panic, %+v, %+v", cmd, *thrown);
  return base::Errorf("执行指令 panic, cmd = %+v, %+v", cmd, *thrown);
}

base::Result<base::Value> HttpServerDriver::RunCommand(const base::Context& ctx, sdk::driver::App& app,
                                                       const sdk::driver::Command& cmd) {
  const logger::Logger log = logger::Default().WithContext(ctx);
  auto command = json::Unmarshal<model::Command>(cmd.command.data);
  // A command that cannot be parsed ends before dispatch, with neither a device log message nor a
  // run log.
  if (!command.ok()) {
    log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 解析指令参数失败, %+v", cmd.table, cmd.id, cmd.serial_no,
              command.error());
    return base::Errorf("解析指令参数失败, %+v", command.error());
  }
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", cmd.table, cmd.id, cmd.serial_no, *command);

  // The server and the transport stay alive for the whole command, even
  // if a Start replaces the server meanwhile.
  const std::shared_ptr<HttpServer> srv = CommandServer();
  const std::shared_ptr<CommandTransport> transport = transport_;
  std::optional<CommandTrace> trace;
  // Without an observer the trace stays empty and a null pointer goes down, which spares
  // DispatchCommand the copies.
  if (options_.command_observer) trace.emplace();
  base::Result<CommandResult> result =
      srv != nullptr ? srv->sendCommand(ctx, cmd.serial_no, cmd.table, cmd.id, *command, *transport,
                                        trace ? &*trace : nullptr)
                     : base::Result<CommandResult>(base::Error("当前未注册任何接口, 请确保添加设备后重启驱动"));

  // The device's log message and the run log carry the result (a target's
  // whole reply, for a script without callback) cut as log lines are.
  sdk::driver::Log run_log{.serial_no = cmd.serial_no};
  auto for_device = [](std::string_view fmt, const auto& what) {
    return base::SprintfLimited(logger::kLogTextLimit, logger::kLogValueLimit, fmt, what);
  };
  // This branch is about commands that returned an error. A callback that reports 'failure' takes
  // the other one: the device log says the command was sent, and the run log carries the failure
  // state with the script's result text.
  if (!result.ok()) {
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 指令执行失败, %+v", cmd.table, cmd.id, cmd.serial_no,
               result.error());
    app.LogError(cmd.table, cmd.id, for_device("指令执行失败, %+v", result.error()));
    run_log.status = kRunLogFailure;
    base::AppendLimited(run_log.desc, result.error().message(), logger::kLogTextLimit);
  } else {
    log.Infof("指令执行: 设备表=%s,设备=%s,serialNo=%s. 指令已发送, 执行结果 %+v", cmd.table, cmd.id, cmd.serial_no,
              *result);
    app.LogInfo(cmd.table, cmd.id, for_device("指令已发送, 执行结果 %+v", *result));
    run_log.status = result->state;
    base::AppendLimited(run_log.desc, result->result, logger::kLogTextLimit);
  }
  // Taken after the exchange and the callback, so the run log shows when the command finished, not
  // when it arrived.
  run_log.unix_time = NowMillis();
  // A background context lets the report go out even if the caller's context has been cancelled. A
  // failed report is just logged and does not change the command's outcome.
  if (base::Status st = app.RunLog(base::Context::Background(), run_log); !st.ok()) {
    log.Errorf("指令执行: 设备表=%s,设备=%s,serialNo=%s. 上报指令下发结果失败,  %+v", cmd.table, cmd.id,
               cmd.serial_no, st.error());
  }
  // Called for failed commands too, so parts of the trace that were not reached may be unset.
  if (trace) options_.command_observer(*trace);
  if (!result.ok()) return result.error();
  // The caller learns only that the command went through; its state and result have travelled in
  // the device log and the run log.
  return base::Value();
}

// Batches are refused as a whole: the request is logged and none of its commands is run.
base::Result<base::Value> HttpServerDriver::BatchRun(const base::Context&, sdk::driver::App&,
                                                     const sdk::driver::BatchCommand& cmd) {
  logger::Default().Infof("批量执行指令, cmd = %+v", cmd);
  return base::Error("不支持批量执行指令");
}

base::Result<base::Value> HttpServerDriver::WriteTag(const base::Context&, sdk::driver::App&,
                                                     const sdk::driver::Command&) {
  return base::Error("不支持数据点写入");
}

}  // namespace trel::internal::service
