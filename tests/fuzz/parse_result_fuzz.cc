// Fuzz target: reading parse-script answers of every shape. The first byte
// chooses how the rest becomes the answer: even, as JSON text; odd, as a
// script expression evaluated in the runtime (getters, Buffers, typed
// arrays, cycles, whatever a script can return), under a short time limit.
// The answer is read both ways (the common-answer reader and the general
// one) and its results turned into points.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/ingest/device_mgr.h"
#include "internal/ingest/parse_result.h"
#include "internal/runtime/script_vm.h"
#include "script_value.h"

namespace trel::internal::ingest {
namespace {

using runtime::CompileScript;
using runtime::kParseScriptKind;
using runtime::kParseScriptName;
using runtime::Program;
using runtime::ScriptVM;

std::unique_ptr<ScriptVM> NewVm() {
  static const std::shared_ptr<const Program> program = [] {
    auto p = CompileScript("function handler(context, request) { return request; }", kParseScriptName);
    if (!p.ok()) std::abort();
    return *p;
  }();
  auto vm = ScriptVM::New({.kind = kParseScriptKind, .table = "t1"}, program, {.time = std::chrono::milliseconds(100)}, MakeAnswerReader);
  if (!vm.ok()) std::abort();
  return std::move(vm).value();
}

const DeviceMgr& Devices() {
  static const DeviceMgr mgr = [] {
    auto devices = std::make_shared<std::vector<model::Device>>(2);
    (*devices)[0].id = "d1";
    (*devices)[0].config.settings.custom_id = "m-1";
    (*devices)[1].id = "d2";
    return NewDeviceMgr(std::move(devices));
  }();
  return mgr;
}

}  // namespace
}  // namespace trel::internal::ingest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trel::internal::ingest;
  using trel::internal::runtime::ScriptVM;
  static std::unique_ptr<ScriptVM> vm = NewVm();
  trel::fuzz::ReadScriptValue(vm, NewVm, data, size, [](ScriptVM& vm, const trel::scriptlib::engine::JsValue& answer) {
    for (AnswerReading reading : {AnswerReading::kAny, AnswerReading::kGeneral}) {
      auto resp = ReadResponse(vm, answer, reading);
      if (!vm.CheckStopped().ok() || !resp.ok()) continue;
      (void)ParsePoints(trel::base::Context::Background(), "t1", Devices(), *resp);
    }
  });
  return 0;
}
