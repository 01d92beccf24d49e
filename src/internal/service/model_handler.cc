/*
 * Builds one table's request handler and keeps its command script runtime. NewHandler prepares
 * everything a request needs in requests_, which ServeHTTP then passes to the ingest code together
 * with a reference to the handler. Parse scripts run on a pool of runtimes, while commands use the
 * single command_vm_, created up front, dropped once stopped and rebuilt on the next use.
 */
#include "internal/service/model_handler.h"

#include <utility>

#include "internal/ingest/parse_result.h"
#include "internal/service/script/api_client.h"
#include "internal/service/server_settings.h"
#include "logger/logger.h"

namespace trel::internal::service {

using runtime::CommandScriptVM;
using runtime::ScriptVM;

bool ModelHandler::check(http::ResponseWriter& w, const http::HttpRequest& r) const {
  return ingest::CheckMethod(requests_, w, r);
}

// shared_from_this hands over a counted reference, so the handler can outlive its route while a
// request still uses it. It needs a shared_ptr owner, which NewHandler provides.
void ModelHandler::ServeHTTP(http::ResponseWriter& w, http::HttpRequest& r) {
  r.metrics_label = requests_.config->id;
  ingest::ServeParseRequest(requests_, w, r, shared_from_this());
}

base::Result<std::unique_ptr<CommandScriptVM>> ModelHandler::NewCommandVM() const {
  const std::string& table = requests_.config->id;
  auto vm = CommandScriptVM::New({.group = placement_.group, .kind = runtime::kCommandScriptKind, .table = table},
                                 command_program_, script_limits_);
  if (!vm.ok()) return base::Errorf("创建指令处理脚本执行器失败, %+v", vm.error());
  // Counted as soon as the runtime exists, so one whose client set-up fails below is included.
  command_vms_created_.fetch_add(1);
  if (base::Status st = script::AttachToRuntime((*vm)->runtime(), client_, table, placement_); !st.ok()) {
    return base::Errorf("初始化脚本指令内置平台客户端对象失败, %+v", st.error());
  }
  return std::move(*vm);
}

// The handler keeps ownership; the pointer is good only until DropStoppedCommandVM lets the
// runtime go. Neither method takes a lock, so callers must not let them overlap.
base::Result<CommandScriptVM*> ModelHandler::CommandVM() const {
  if (command_vm_ == nullptr) {
    ASSIGN_OR_RETURN(command_vm_, NewCommandVM());
  }
  return command_vm_.get();
}

void ModelHandler::DropStoppedCommandVM() const {
  if (command_vm_ == nullptr || !command_vm_->stopped()) return;
  std::vector<std::unique_ptr<ScriptVM>> stopped;
  // The move leaves command_vm_ null, which is what makes the next CommandVM call build a new
  // runtime.
  stopped.push_back(std::move(command_vm_));
  runtime::DropLater(std::move(stopped));
}

base::Result<std::shared_ptr<ModelHandler>> NewHandler(sdk::driver::App& app, model::Model config,
                                                       std::shared_ptr<apiclient::Client> client,
                                                       TableLimits limits, const model::Placement& placement) {
  std::shared_ptr<ModelHandler> h(new ModelHandler());
  h->placement_ = placement;
  ingest::RequestTable& t = h->requests_;
  t.config = std::make_shared<const model::Model>(std::move(config));
  // Copied from t.config because config has been moved from.
  const std::string table = t.config->id;
  const model::Settings& settings = t.config->config.settings;

  // Every parse runtime gets the work-table API as "client"/"clients".
  runtime::VmSetup setup = [client, table, placement](ScriptVM& vm) {
    base::Status st = script::AttachToRuntime(vm.runtime(), client, table, placement);
    // The set-up callback returns nothing, so a failure here is only logged, whereas NewCommandVM
    // returns the same failure to its caller.
    if (!st.ok()) logger::Logger().Errorf("初始化数据处理脚本内置平台客户端对象失败, %+v", st.error());
  };
  auto pool = runtime::NewVmPool({.group = placement.group, .kind = runtime::kParseScriptKind, .table = table},
                                 settings.parse_script, std::move(setup), limits.script, ingest::MakeAnswerReader);
  if (!pool.ok()) return base::Errorf("创建数据处理脚本执行器失败, %+v", pool.error());
  t.pool = std::move(*pool);

  // Compiled once and kept, so rebuilding a stopped command runtime does not compile the script
  // again.
  auto program = runtime::CompileScript(settings.command_script, runtime::kCommandScriptName);
  if (!program.ok()) return base::Errorf("解析命令处理脚本失败, %+v", program.error());
  h->command_program_ = std::move(*program);
  h->script_limits_ = limits.script;
  h->client_ = client;
  h->command_metrics_.emplace(table);
  // Must follow the assignments above, as NewCommandVM reads placement_, requests_.config,
  // command_program_, script_limits_ and client_. Building the first runtime now makes a failure
  // show at registration instead of at the first command.
  ASSIGN_OR_RETURN(h->command_vm_, h->NewCommandVM());

  for (const std::string& m : settings.method) {
    std::string upper = m;
    // Upper-cases ASCII letters only, without regard to locale: 'g' (103) becomes 'G' (71), so
    // "get" is stored as "GET".
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    t.methods.emplace(std::move(upper), ingest::Present{});
  }
  // Only the address is kept, so app must outlive the handler.
  t.app = &app;
  const base::Context driver_ctx = logger::NewProjectContext(
      logger::NewGroupContext(base::Context::Background(), placement.group), placement.project);
  t.store = tablestore::NewModelContext(app, driver_ctx, limits.store_bytes);
  t.noise = std::make_shared<logger::ThrottleMap>(ingest::kNoiseInterval);
  t.publish_failure = limits.publish_failure;
  t.metrics.emplace(table);
  t.slots = limits.slots ? std::move(limits.slots) : NewScriptSlots(0);
  t.logger_ctx = logger::NewTableContext(
      logger::NewGroupContext(
          logger::NewModuleContext(base::Context::Background(), std::string(ingest::kRequestModule)),
          placement.group),
      table);
  // This pointer refers to the device list but shares ownership of the whole table record, so the
  // devices are not copied and stay valid as long as the manager holds it.
  t.devices = ingest::NewDeviceMgr(std::shared_ptr<const std::vector<model::Device>>(t.config, &t.config->devices),
                                   driver_ctx);
  return h;
}

}  // namespace trel::internal::service
