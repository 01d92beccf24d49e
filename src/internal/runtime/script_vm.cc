/*
 * Turns a user's script text into a syntax-checked program and runs it in a runtime under time and
 * memory limits. Init runs the top-level code once and keeps handles to `handler` and
 * `Buffer.from`; later calls reach the runtime through CallFunction or directly, and their results
 * pass through Checked. A stop found there or by CheckStopped ends in Stopped, which marks the
 * runtime and replaces the engine's error with one naming the setting. Init must succeed before
 * anything else is called, since the runtime and the handles are empty until then.
 */
#include "internal/runtime/script_vm.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "internal/runtime/platform_errors.h"
#include "logger/logger.h"
#include "scriptlib/buffer.h"
#include "scriptlib/log/log.h"
#include "scriptlib/vm.h"

namespace trel::internal::runtime {

namespace {

// Scripts run in strict mode. The directive goes on the first line, so
// line numbers stay the user's; error columns on that line are shifted
// back by its length.
constexpr std::string_view kStrictPrefix = "'use strict';";

}  // namespace

base::Result<std::shared_ptr<const Program>> CompileScript(std::string_view text, std::string_view name) {
  std::string code;
  code.reserve(kStrictPrefix.size() + text.size());
  code += kStrictPrefix;
  code += text;
  // The prefix is 13 characters long, so what the engine sees at column 18 of the first line is
  // column 5 of the user's text. Later lines need no shift.
  auto source = engine::Source::Make(code, std::string(name), static_cast<int>(kStrictPrefix.size()));
  // This runtime serves the check alone and goes away on return; the Program keeps just the
  // source, which each ScriptVM runs again in its own runtime.
  ASSIGN_OR_RETURN(auto checker, engine::Runtime::New());
  RETURN_IF_ERROR(checker->CheckSyntax(*source));
  std::shared_ptr<Program> program(new Program());
  program->source_ = std::move(source);
  return std::shared_ptr<const Program>(std::move(program));
}

// The message is written anew, so the detail has to be attached here: engine::IsTimeLimitExceeded
// looks for it, and ScriptCallMetrics uses that to tell a timeout from another error.
base::Error ScriptTimeoutError(std::chrono::nanoseconds limit) {
  return base::Error(base::Sprintf("脚本执行超时, 已超过 server.scriptTimeout 限定的 %v, 脚本被终止", limit))
      .WithDetail(std::make_shared<engine::TimeLimitExceeded>(limit));
}

base::Error ScriptMemoryError(uint64_t limit) {
  return base::Error(base::Sprintf("脚本内存超限, 已超过 server.scriptMemory 限定的 %d 字节, 脚本被终止", limit))
      .WithDetail(std::make_shared<engine::MemoryLimitExceeded>(limit));
}

// ---------------------------------------------------------------- ScriptVM

ScriptVM::~ScriptVM() = default;

base::Result<std::unique_ptr<ScriptVM>> ScriptVM::New(const ScriptOwner& owner,
                                                      const std::shared_ptr<const Program>& program,
                                                      ScriptLimits limits, AnswerReaderMaker make_answer_reader) {
  // The constructor is protected, out of reach of std::make_unique. If Init fails, the half-built
  // object is destroyed here and the caller sees just the error.
  std::unique_ptr<ScriptVM> vm(new ScriptVM());
  RETURN_IF_ERROR(vm->Init(owner, *program, limits, make_answer_reader));
  return vm;
}

base::Status ScriptVM::Init(const ScriptOwner& owner, const Program& program, ScriptLimits limits,
                            AnswerReaderMaker make_answer_reader) {
  // ScriptOwner holds views, so the kind and table are copied first; the logger setup below reads
  // the copies.
  kind_ = std::string(owner.kind);
  table_ = std::string(owner.table);
  auto made = scriptlib::GetVmCallback([&](engine::Runtime& rt) {
    return scriptlib::log::SetVM(rt, {scriptlib::log::SetGroup(std::string(owner.group)),
                                      scriptlib::log::SetModule(kind_), scriptlib::log::SetKey(table_)});
  });
  if (!made.ok()) return ToPlatformError(made.error());
  rt_ = std::move(*made);
  engine::Runtime::Lock lock(*rt_);
  // The reader is made before the user's code can change the built-ins it
  // relies on.
  if (make_answer_reader != nullptr) {
    ASSIGN_OR_RETURN(answer_reader_, make_answer_reader(*rt_, answer_numbers_));
  }
  // The user's code runs under the limits from its first line: top-level
  // code can loop for ever, or fill the heap, as well as a handler.
  rt_->SetTimeLimit(limits.time);
  rt_->SetMemoryLimit(limits.memory);
  // Checked first turns a stop by a limit into the message that names the setting; that text then
  // becomes the tail of the load error.
  auto ran = Checked(rt_->Run(program.source()));
  if (!ran.ok()) return base::Errorf("解析脚本失败, %+v", ran.error());

  // The lookup has to follow Run, because the script's top-level code is what defines `handler`.
  handler_ = rt_->GetGlobal("handler");
  if (!handler_.IsFunction()) return base::Error("未找到 handler 函数");
  // `Buffer` itself is kept beside its `from`, because MakeBuffer passes it as `this`.
  buffer_ = rt_->GetGlobal("Buffer");
  if (buffer_.IsNullish()) return base::Error("未加载 Buffer 模块");
  buffer_from_ = buffer_.Get("from");
  if (buffer_from_.missing()) return base::Error("未找到 Buffer.from 方法");
  // The runtime owns the maker and this ScriptVM owns the runtime, so the
  // pointer outlives every call of the maker.
  rt_->SetBytesMaker([this](std::string_view bytes) { return MakeBuffer(bytes); });
  return base::Ok();
}

// The limit is read back from the runtime, so the message shows the value in force. Nothing here
// sets stopped_ back to false: one stop retires the runtime for good.
base::Error ScriptVM::Stopped(base::Error err) {
  if (engine::IsTimeLimitExceeded(err)) {
    stopped_ = true;
    return ScriptTimeoutError(rt_->time_limit());
  }
  if (engine::IsMemoryLimitExceeded(err)) {
    stopped_ = true;
    return ScriptMemoryError(rt_->memory_limit());
  }
  return err;
}

base::Result<engine::JsValue> ScriptVM::Checked(base::Result<engine::JsValue> result) {
  if (result.ok()) return result;
  return Stopped(result.error());
}

// An Ok passes straight through and leaves stopped_ alone, so this can be called after each piece
// of host work.
base::Status ScriptVM::CheckStopped() {
  base::Status stop = rt_->TakePendingStop();
  if (stop.ok()) return stop;
  return Stopped(stop.error());
}

base::Result<engine::JsValue> ScriptVM::MakeBuffer(std::string_view bytes) {
  engine::Runtime::Lock lock(*rt_);
  engine::JsValue raw = rt_->MakeUint8Array(bytes);
  // A bare reference owns nothing; `raw` must stay in scope until the call returns to keep the
  // array alive.
  JSValueRef arg = raw.ref();
  return rt_->Call(buffer_from_, buffer_, std::span<const JSValueRef>(&arg, 1));
}

// A failed Buffer.from gives undefined instead of an error, so a caller that needs the reason
// cannot get it from here.
engine::JsValue ScriptVM::BytesToBuffer(std::string_view bytes) {
  auto r = MakeBuffer(bytes);
  return r.ok() ? *r : rt_->Undefined();
}

// Byte strings inside `v` come back to MakeBuffer through the bytes maker that Init installed.
engine::JsValue ScriptVM::ToValue(const base::Value& v) { return rt_->FromHost(v); }

base::Result<std::string_view> ScriptVM::BufferToBytes(const engine::JsValue& v) {
  if (v.IsNullish()) return std::string_view();
  auto bytes = scriptlib::BufferToBytes(v);
  if (!bytes.ok()) return ToPlatformError(bytes.error());
  return *bytes;
}

base::Result<engine::JsValue> ScriptVM::CallFunction(const engine::JsValue& fn, std::initializer_list<ScriptArg> args) {
  engine::Runtime::Lock lock(*rt_);
  // Raw values on the stack, where the collector finds them: script values
  // are held by the caller's handles, converted ones only by this frame.
  constexpr size_t kInline = 8;
  // Left uninitialized on purpose of speed is not needed to know: the span passed at the end
  // covers just the first `i` entries, so with five arguments the last three slots are never read.
  JSValueRef argv[kInline];
  if (args.size() > kInline) {
    // Too many to keep on the stack: hold handles instead.
    std::vector<engine::JsValue> held;
    // A vector's elements live on the heap, where the collector does not look for raw references,
    // so each element is a handle that protects its value.
    held.reserve(args.size());
    for (const ScriptArg& a : args) {
      const auto* js = std::get_if<engine::JsValue>(&a.get());
      held.push_back(js != nullptr ? *js : rt_->FromHost(std::get<base::Value>(a.get())));
    }
    return Checked(rt_->Call(fn, engine::JsValue(), std::span<const engine::JsValue>(held)));
  }
  size_t i = 0;
  for (const ScriptArg& a : args) {
    const auto* js = std::get_if<engine::JsValue>(&a.get());
    if (js != nullptr) {
      // A missing handle has no reference to pass, so the script sees undefined in that position
      // and later arguments keep their places.
      argv[i++] = js->missing() ? JSValueMakeUndefined(rt_->ctx()) : js->ref();
    } else {
      argv[i++] = rt_->FromHostRaw(std::get<base::Value>(a.get()));
    }
  }
  return Checked(rt_->Call(fn, engine::JsValue(), std::span<const JSValueRef>(argv, i)));
}

base::Result<engine::JsValue> ScriptVM::Call(std::initializer_list<ScriptArg> args) {
  return CallFunction(handler_, args);
}

// These arguments are script values already, so nothing is converted and they go to the runtime as
// they are.
base::Result<engine::JsValue> ScriptVM::Call(std::span<const engine::JsValue> args) {
  return Checked(rt_->Call(handler_, engine::JsValue(), args));
}

// ---------------------------------------------------------------- CommandScriptVM

base::Result<std::unique_ptr<CommandScriptVM>> CommandScriptVM::New(const ScriptOwner& owner,
                                                                    const std::shared_ptr<const Program>& program,
                                                                    ScriptLimits limits) {
  std::unique_ptr<CommandScriptVM> vm(new CommandScriptVM());
  // Init is called directly because ScriptVM::New would build the base class. Commands read their
  // answers without an answer reader, hence the null.
  RETURN_IF_ERROR(vm->Init(owner, *program, limits, nullptr));
  engine::JsValue callback = vm->GetGlobal("callback");
  // A global `callback` that is not a function, say a number, counts as none: callback_ stays
  // missing and HasCallback is false.
  if (callback.IsFunction()) {
    vm->callback_ = std::move(callback);
  } else {
    logger::Infof("指令脚本中未定义 callback 函数");
  }
  return vm;
}

base::Result<engine::JsValue> CommandScriptVM::Callback(std::initializer_list<ScriptArg> args) {
  if (!HasCallback()) return base::Error("callback function is not defined");
  return CallFunction(callback_, args);
}

}  // namespace trel::internal::runtime
