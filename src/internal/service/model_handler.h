// The handler behind a device table's routes: everything a request or a
// command of the table needs, built once at Start.
//
//   ASSIGN_OR_RETURN(auto handler, NewHandler(app, merged_table, client));
//   router.AddExact("/trelmovan-ingestor/device/data", handler);
//
// Device requests are served by the ingest module from the handler's
// RequestTable (internal/ingest/request.h); commands are served here
// (command_dispatch.h).
//
// Ownership and threads: made by HttpServer::Register and shared by the
// routes, the server's handler dictionary and the connection threads still
// serving it (so it outlives a Stop that cut them short). Its fields are
// written only while it is built; afterwards any number of request threads
// read them without locks. The parse-runtime pool and the context store
// lock themselves; the command runtime is guarded by commandVMLock(), which
// command dispatch holds exclusively for a whole command. A command runtime
// whose call was stopped by the time limit is replaced by a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "internal/ingest/device_mgr.h"
#include "internal/ingest/request.h"
#include "internal/model/model.h"
#include "internal/runtime/script_vm.h"
#include "internal/runtime/vm_pool.h"
#include "internal/service/command_dispatch.h"
#include "internal/tablestore/model_context.h"
#include "sdk/driver/driver.h"

namespace trel::apiclient {
class Client;
}

namespace trel::internal::service {

// What a table's handler lets its scripts take (ServerSettings has the
// keys).
struct TableLimits {
  runtime::ScriptLimits script;
  // What the table's context store may hold; 0: no bound.
  uint64_t store_bytes = tablestore::kDefaultMaxBytes;
  // What a device is answered when the broker did not take what its
  // request produced; status 0: the script's reply stands.
  ingest::PublishFailureReply publish_failure;
  // The execution slots the table's parse and command scripts take, shared
  // with the other tables; null: a bound of the table's own (ScriptSlots of
  // the processors).
  std::shared_ptr<scriptlib::engine::ExecutionSlots> slots;
};

class ModelHandler final : public http::HttpHandler, public std::enable_shared_from_this<ModelHandler> {
 public:
  // Serves one request of the table's routes (ingest::ServeParseRequest).
  void ServeHTTP(http::ResponseWriter& w, http::HttpRequest& r) override;

  // The method filter (ingest::CheckMethod).
  bool check(http::ResponseWriter& w, const http::HttpRequest& r) const;

  // Runs one command of the table (command_dispatch.h), holding
  // commandVMLock() for writing from the lookup of the device's custom id
  // to the end of the callback, so a later command of the table waits for
  // this one. `device_id` is the platform's device id; the handler gets the
  // custom id, the callback the device id. Blocks for the script calls and
  // the outbound request (at most its time limit). `ctx` gives the log
  // lines their fields only. `trace` may be null. Errors: command_dispatch.h.
  base::Result<CommandResult> sendCommand(const base::Context& ctx, const std::string& device_id,
                                          const std::string& serial_no, const std::string& table,
                                          const model::Command& command, CommandTransport& transport,
                                          CommandTrace* trace) const;

  const std::string& id() const { return requests_.config->id; }
  sdk::driver::App& app() const { return *requests_.app; }
  // The table as merged at Start.
  const model::Model& config() const { return *requests_.config; }
  const ingest::DeviceMgr& deviceMgr() const { return requests_.devices; }
  tablestore::ModelContext& modelCtx() const { return *requests_.store; }
  // Module "请求处理", the configuration's group, the table id.
  const base::Context& handlerLoggerCtx() const { return requests_.logger_ctx; }
  const std::shared_ptr<apiclient::Client>& client() const { return client_; }
  // Configured methods in upper case; empty: every method.
  const ingest::MethodSet& methods() const { return requests_.methods; }
  runtime::VmPool& parseVmPool() const { return *requests_.pool; }
  // What serving the table's device requests reads.
  const ingest::RequestTable& requests() const { return requests_; }
  std::shared_mutex& commandVMLock() const { return command_vm_lock_; }
  // Command runtimes made so far, the first included.
  uint32_t commandVMsCreated() const { return command_vms_created_.load(); }

 private:
  friend base::Result<std::shared_ptr<ModelHandler>> NewHandler(sdk::driver::App& app, model::Model config,
                                                                std::shared_ptr<apiclient::Client> client,
                                                                TableLimits limits,
                                                                const model::Placement& placement);
  ModelHandler() = default;

  model::Placement placement_;

  // sendCommand's steps, without the count of its outcome.
  base::Result<CommandResult> DispatchCommand(const base::Context& ctx, const std::string& device_id,
                                              const std::string& serial_no, const std::string& table,
                                              const model::Command& command, CommandTransport& transport,
                                              CommandTrace* trace) const;
  // A new command runtime with the platform client attached. Errors:
  // "创建指令处理脚本执行器失败, %+v", "初始化脚本指令内置平台客户端对象失败, %+v".
  base::Result<std::unique_ptr<runtime::CommandScriptVM>> NewCommandVM() const;
  // The command runtime, made anew when the last one was stopped; under
  // command_vm_lock_ held exclusively. Errors: NewCommandVM's.
  base::Result<runtime::CommandScriptVM*> CommandVM() const;
  // Hands a command runtime stopped by the time limit to the teardown
  // thread; the next command makes a new one. Under command_vm_lock_ held
  // exclusively, with no script value of the runtime left.
  void DropStoppedCommandVM() const;

  ingest::RequestTable requests_;
  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<const runtime::Program> command_program_;
  runtime::ScriptLimits script_limits_;
  mutable std::unique_ptr<runtime::CommandScriptVM> command_vm_;  // guarded by command_vm_lock_; null after a stop
  mutable std::atomic<uint32_t> command_vms_created_{0};
  mutable std::shared_mutex command_vm_lock_;
  std::optional<CommandMetrics> command_metrics_;  // unset: commands record nothing
};

// Builds a table's handler from its merged configuration, in this order:
// the parse-runtime pool ("创建数据处理脚本执行器失败, %+v"), the command
// script compiled in strict mode as "command" ("解析命令处理脚本失败, %+v"),
// the command runtime ("创建指令处理脚本执行器失败, %+v"), then the method set,
// the device registry, a new context store and the logging context.
// `app` must outlive the handler. `limits` bound every call of the table's
// scripts (ScriptVM::New) and its context store. `placement` names the
// driver in the scripts' and the handler's log lines and in the script API.
base::Result<std::shared_ptr<ModelHandler>> NewHandler(sdk::driver::App& app, model::Model config,
                                                       std::shared_ptr<apiclient::Client> client,
                                                       TableLimits limits = {},
                                                       const model::Placement& placement = {});

}  // namespace trel::internal::service
