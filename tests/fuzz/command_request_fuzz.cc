// Fuzz target: reading the request description a command script's handler
// returns. The input becomes the description as script_value.h says, in a
// command runtime under a short time limit. The description is shown as log lines
// show it, read by NewCommand, and a request that reads is encoded and
// formatted as it would be sent and logged; nothing goes on the network.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/format.h"
#include "internal/ingest/redact.h"
#include "internal/runtime/script_vm.h"
#include "internal/service/command_request.h"
#include "script_value.h"

namespace trel::internal::service {
namespace {

using runtime::CommandScriptVM;
using runtime::CompileScript;
using runtime::kCommandScriptKind;
using runtime::kCommandScriptName;
using runtime::Program;

std::unique_ptr<CommandScriptVM> NewVm() {
  static const std::shared_ptr<const Program> program = [] {
    auto p = CompileScript("function handler(context, serialNo, table, customId, command) { return command; }",
                           kCommandScriptName);
    if (!p.ok()) std::abort();
    return *p;
  }();
  auto vm = CommandScriptVM::New({.kind = kCommandScriptKind, .table = "t1"}, program, {.time = std::chrono::milliseconds(100)});
  if (!vm.ok()) std::abort();
  return std::move(vm).value();
}

}  // namespace
}  // namespace trel::internal::service

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trel::internal::service;
  using trel::internal::ingest::DescriptionForLog;
  using trel::internal::runtime::CommandScriptVM;
  static std::unique_ptr<CommandScriptVM> vm = NewVm();
  trel::fuzz::ReadScriptValue(vm, NewVm, data, size,
                              [](CommandScriptVM& vm, const trel::scriptlib::engine::JsValue& answer) {
                                (void)trel::base::Sprintf("%+v", DescriptionForLog(answer.ToHost()));
                                auto request = NewCommand(answer);
                                if (!vm.CheckStopped().ok() || !request.ok()) return;
                                (void)request->EncodeBody();
                                (void)trel::base::Sprintf("%+v %v", *request, *request);
                              });
  return 0;
}
