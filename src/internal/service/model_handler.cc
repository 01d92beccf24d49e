#include "internal/service/model_handler.h"

#include <utility>

#include "internal/service/request.h"
#include "internal/service/script/api_client.h"
#include "logger/logger.h"
#include "sdk/driver/config.h"

namespace trel::internal::service {

bool ModelHandler::check(http::ResponseWriter& w, const http::HttpRequest& r) const {
  if (methods_.empty() || methods_.contains(r.method)) return true;
  (void)w.WriteHeader(405);
  return false;
}

// Request handling lives in request.cc.
void ModelHandler::ServeHTTP(http::ResponseWriter& w, http::HttpRequest& r) { ServeParseRequest(*this, w, r); }

base::Result<std::unique_ptr<CommandScriptVM>> ModelHandler::NewCommandVM() const {
  const std::string& table = config_->id;
  auto vm = CommandScriptVM::New(kCommandScriptKind, table, command_program_, script_timeout_);
  if (!vm.ok()) return base::Errorf("创建指令处理脚本执行器失败, %+v", vm.error());
  command_vms_created_.fetch_add(1);
  if (base::Status st = script::AttachToRuntime((*vm)->runtime(), client_, table); !st.ok()) {
    return base::Errorf("初始化脚本指令内置平台客户端对象失败, %+v", st.error());
  }
  return std::move(*vm);
}

base::Result<CommandScriptVM*> ModelHandler::CommandVM() const {
  if (command_vm_ == nullptr) {
    ASSIGN_OR_RETURN(command_vm_, NewCommandVM());
  }
  return command_vm_.get();
}

void ModelHandler::DropStoppedCommandVM() const {
  if (command_vm_ == nullptr || !command_vm_->stopped()) return;
  std::vector<std::unique_ptr<ScriptVM>> stopped;
  stopped.push_back(std::move(command_vm_));
  DropLater(std::move(stopped));
}

base::Result<std::shared_ptr<ModelHandler>> NewHandler(sdk::driver::App& app, model::Model config,
                                                       std::shared_ptr<apiclient::Client> client,
                                                       std::chrono::nanoseconds script_timeout) {
  std::shared_ptr<ModelHandler> h(new ModelHandler());
  h->config_ = std::make_shared<const model::Model>(std::move(config));
  const std::string table = h->config_->id;
  const model::Settings& settings = h->config_->config.settings;

  // Every parse runtime gets the work-table API as "client"/"clients".
  VmSetup setup = [client, table](ScriptVM& vm) {
    base::Status st = script::AttachToRuntime(vm.runtime(), client, table);
    if (!st.ok()) logger::Logger().Errorf("初始化数据处理脚本内置平台客户端对象失败, %+v", st.error());
  };
  auto pool = NewVmPool(kParseScriptKind, table, settings.parse_script, std::move(setup), script_timeout);
  if (!pool.ok()) return base::Errorf("创建数据处理脚本执行器失败, %+v", pool.error());
  h->parse_vm_pool_ = std::move(*pool);

  auto program = CompileScript(settings.command_script, kCommandScriptName);
  if (!program.ok()) return base::Errorf("解析命令处理脚本失败, %+v", program.error());
  h->command_program_ = std::move(*program);
  h->script_timeout_ = script_timeout;
  h->client_ = client;
  ASSIGN_OR_RETURN(h->command_vm_, h->NewCommandVM());

  for (const std::string& m : settings.method) {
    std::string upper = m;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    h->methods_.emplace(std::move(upper), Present{});
  }
  h->app_ = &app;
  h->model_ctx_ = NewModelContext(app);
  h->handler_logger_ctx_ = logger::NewTableContext(
      logger::NewGroupContext(logger::NewModuleContext(base::Context::Background(), std::string(kRequestModule)),
                              sdk::driver::Cfg().group_id.Get()),
      table);
  h->device_mgr_ = NewDeviceMgr(
      std::shared_ptr<const std::vector<model::Device>>(h->config_, &h->config_->devices));
  return h;
}

}  // namespace trel::internal::service
