// The script value a fuzz input stands for, shared by the targets that read
// script answers: the first byte chooses how the rest becomes the value,
// even as JSON text, odd as a script expression evaluated in the runtime
// (getters, Buffers, functions, cycles, whatever a script can return).
// Including it defines the target's LLVMFuzzerInitialize, which loads the
// script library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "scriptlib/engine/runtime.h"
#include "scriptlib/vm.h"

namespace trel::fuzz {

// Missing when the text is neither. Call with `rt` locked.
inline scriptlib::engine::JsValue ScriptValueFromInput(scriptlib::engine::Runtime& rt, const uint8_t* data,
                                                       size_t size) {
  namespace engine = scriptlib::engine;
  if (size == 0) return engine::JsValue();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    JSStringRef s = engine::MakeJSString(text);
    JSValueRef v = JSValueMakeFromJSONString(rt.ctx(), s);
    JSStringRelease(s);
    return v != nullptr ? engine::JsValue(rt, v) : engine::JsValue();
  }
  auto r = rt.Run("(" + text + "\n)", "answer");
  return r.ok() ? *r : engine::JsValue();
}

// Calls `read(vm, value)` with the input's value, if there is one, with
// the runtime locked; a runtime that script code stopped on its time limit
// meanwhile is replaced by `make()`.
template <class VM, class Make, class Read>
void ReadScriptValue(std::unique_ptr<VM>& vm, Make make, const uint8_t* data, size_t size, Read read) {
  {
    scriptlib::engine::Runtime::Lock lock(vm->runtime());
    scriptlib::engine::JsValue value = ScriptValueFromInput(vm->runtime(), data, size);
    if (!value.missing()) read(*vm, value);
    (void)vm->CheckStopped();
  }
  if (vm->stopped()) vm = make();
}

}  // namespace trel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!trel::scriptlib::Init(TM_PACKAGES_DIR).ok()) std::abort();
  return 0;
}
