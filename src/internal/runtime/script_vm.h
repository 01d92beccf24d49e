// Runtimes for a table's user scripts.
//
// A table's parse script ("script") and command script ("command") are
// compiled once, in strict mode, into a Program; every runtime made for the
// table runs that program's top-level code once and then serves calls of
// its global `handler` (and, for commands, the optional `callback`).
//
//   ASSIGN_OR_RETURN(auto program, CompileScript(text, kParseScriptName));
//   ASSIGN_OR_RETURN(auto vm, ScriptVM::New({.kind = kParseScriptKind, .table = table}, program));
//   ASSIGN_OR_RETURN(engine::JsValue answer, vm->Call({ctx_object, request_object}));
//
// Ownership and threads: a ScriptVM owns its runtime; it is used by one
// thread at a time (a pool hands it to one request at a time; a command
// runtime is guarded by its handler's lock) and may move between threads.
// Script values it returns belong to it and must be dropped before it is.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/value.h"
#include "scriptlib/engine/runtime.h"

namespace trel::internal::runtime {

namespace engine = scriptlib::engine;

inline constexpr std::string_view kParseScriptKind = "请求处理脚本";
inline constexpr std::string_view kCommandScriptKind = "指令处理脚本";
inline constexpr std::string_view kParseScriptName = "script";
inline constexpr std::string_view kCommandScriptName = "command";

// A user script, syntax-checked once as strict-mode code, shared read-only
// by every runtime of its table on any thread.
class Program {
 public:
  const engine::Source& source() const { return *source_; }
  const std::string& name() const { return source_->name(); }

 private:
  friend base::Result<std::shared_ptr<const Program>> CompileScript(std::string_view, std::string_view);
  std::shared_ptr<const engine::Source> source_;
};

// Compiles `text` in strict mode under `name`. The error is the engine's
// message with the position ("SyntaxError: Unexpected token ')' at script:3").
// The engine cannot share compiled code between runtimes, so this checks
// the syntax once; each runtime evaluates the checked source.
base::Result<std::shared_ptr<const Program>> CompileScript(std::string_view text, std::string_view name);

// An argument of Call: a script value as is, or a host value converted with
// ToValue.
class ScriptArg {
 public:
  ScriptArg(engine::JsValue v) : v_(std::move(v)) {}  // NOLINT
  ScriptArg(base::Value v) : v_(std::move(v)) {}       // NOLINT
  template <class T>
    requires(std::is_constructible_v<base::Value, T> && !std::is_same_v<std::decay_t<T>, base::Value> &&
             !std::is_same_v<std::decay_t<T>, engine::JsValue>)
  ScriptArg(T&& v) : v_(base::Value(std::forward<T>(v))) {}  // NOLINT
  const std::variant<engine::JsValue, base::Value>& get() const { return v_; }

 private:
  std::variant<engine::JsValue, base::Value> v_;
};

// The time limit of script calls when the configuration sets none
// ("server.scriptTimeout").
inline constexpr std::chrono::seconds kDefaultScriptTimeout{10};
// The heap one runtime may hold when the configuration sets none
// ("server.scriptMemory").
inline constexpr uint64_t kDefaultScriptMemory = 256u << 20;

// Whom a runtime's scripts run for, as its `logger` names them: the
// driver's group on the platform (empty when it has none), the script's
// kind as module and the table. The runtime keeps copies.
struct ScriptOwner {
  std::string_view group;
  std::string_view kind;
  std::string_view table;
};

// What every call of a table's scripts may take; zero turns a limit off.
// How each is counted: engine::Runtime::SetTimeLimit and SetMemoryLimit.
struct ScriptLimits {
  std::chrono::nanoseconds time = kDefaultScriptTimeout;
  uint64_t memory = kDefaultScriptMemory;
};

// The error of a script call stopped by its time limit: names the setting
// and the limit. Tell it apart with engine::IsTimeLimitExceeded.
base::Error ScriptTimeoutError(std::chrono::nanoseconds limit);
// The error of a script call stopped by its memory limit: names the setting
// and the limit. Tell it apart with engine::IsMemoryLimitExceeded.
base::Error ScriptMemoryError(uint64_t limit);

// Makes, in a new runtime before the user's code runs (so that it sees the
// original built-ins), a script function that host code later calls to read
// the script's answers in one call (internal/ingest/parse_result.h has the
// one for parse answers). It passes numbers through `numbers`, memory of
// the ScriptVM that outlives the runtime.
using AnswerReaderMaker = base::Result<engine::JsValue> (*)(engine::Runtime& rt, std::span<double> numbers);

class ScriptVM {
 public:
  // One runtime with the built-in library (its `logger` naming `owner`), the
  // program run in it, `handler` and `Buffer.from` looked up. Errors: those
  // of scriptlib::GetVmCallback (the library's own failures with the
  // platform's codes, platform_errors.h), "解析脚本失败, %+v" when the
  // top-level code throws, "未找到 handler 函数", "未加载 Buffer 模块",
  // "未找到 Buffer.from 方法".
  //
  // `limits` bound the top-level code and every later call (zero: no
  // limit). Time counts by engine::Runtime::SetTimeLimit's rule (the time
  // the call runs, less the time it waits in blocking natives), memory by
  // SetMemoryLimit's. A call past them fails with ScriptTimeoutError or
  // ScriptMemoryError.
  //
  // `make_answer_reader`, when given, makes answer_reader() before the
  // program runs; its error fails New unchanged.
  static base::Result<std::unique_ptr<ScriptVM>> New(const ScriptOwner& owner,
                                                     const std::shared_ptr<const Program>& program,
                                                     ScriptLimits limits = {},
                                                     AnswerReaderMaker make_answer_reader = nullptr);
  virtual ~ScriptVM();
  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;

  // Calls `handler` with `this` undefined. A thrown exception is the error
  // (the engine's message with the script position); the runtime stays
  // usable, unless the call was stopped by a limit (see stopped()).
  // Host values are converted with ToValue.
  base::Result<engine::JsValue> Call(std::initializer_list<ScriptArg> args);
  base::Result<engine::JsValue> Call(std::span<const engine::JsValue> args);

  // A host value as a script value; byte strings (also inside lists and
  // maps) become Buffers through Buffer.from.
  engine::JsValue ToValue(const base::Value& v);
  // A Buffer made by Buffer.from from a copy of the bytes.
  engine::JsValue BytesToBuffer(std::string_view bytes);
  // Missing, undefined or null give no bytes and no error; anything else
  // goes through scriptlib::BufferToBytes (a view: see scriptlib/buffer.h),
  // its refusals with the platform's codes (platform_errors.h).
  base::Result<std::string_view> BufferToBytes(const engine::JsValue& v);

  // The runtime itself, for every other operation.
  engine::Runtime& runtime() { return *rt_; }
  engine::JsValue GetGlobal(std::string_view name) { return rt_->GetGlobal(name); }
  base::Status SetGlobal(std::string_view name, const engine::JsValue& v) { return rt_->SetGlobal(name, v); }

  const std::string& kind() const { return kind_; }
  // The answer reader made by New's AnswerReaderMaker (missing without one)
  // and the numbers it passes.
  const engine::JsValue& answer_reader() const { return answer_reader_; }
  std::span<const double> answer_numbers() const { return answer_numbers_; }
  const std::string& table() const { return table_; }
  std::chrono::nanoseconds time_limit() const { return rt_->time_limit(); }
  uint64_t memory_limit() const { return rt_->memory_limit(); }

  // Whether a call was stopped by a limit. The script may have been
  // cut off halfway through changing its own state (`_state`, globals), so
  // such a runtime is not used again: a pool drops it, a command handler
  // makes a new one.
  bool stopped() const { return stopped_; }
  // After host work on script values between calls (reading an answer
  // whose getters run script code): the ScriptTimeoutError or
  // ScriptMemoryError when script code run by that work hit a limit (the
  // runtime is then stopped()), else Ok. See
  // engine::Runtime::TakePendingStop.
  base::Status CheckStopped();

 protected:
  ScriptVM() = default;
  base::Status Init(const ScriptOwner& owner, const Program& program, ScriptLimits limits,
                    AnswerReaderMaker make_answer_reader);
  // A call's result, a limit's error replaced by ScriptTimeoutError or
  // ScriptMemoryError.
  base::Result<engine::JsValue> Checked(base::Result<engine::JsValue> result);
  // The error of a stop by a limit as the user sees it; other errors as
  // they are.
  base::Error Stopped(base::Error err);
  base::Result<engine::JsValue> CallFunction(const engine::JsValue& fn, std::initializer_list<ScriptArg> args);

 private:
  base::Result<engine::JsValue> MakeBuffer(std::string_view bytes);

  // Memory the runtime reads and writes through a typed array: declared
  // before the runtime, so it outlives it.
  std::array<double, 256> answer_numbers_{};
  // Declared first of the rest so that it is destroyed after them: every
  // handle below lives in it.
  std::unique_ptr<engine::Runtime> rt_;
  std::string kind_;
  std::string table_;
  engine::JsValue handler_;
  engine::JsValue buffer_;
  engine::JsValue buffer_from_;
  engine::JsValue answer_reader_;
  bool stopped_ = false;
};

// A ScriptVM with the command script's optional `callback`.
class CommandScriptVM final : public ScriptVM {
 public:
  // ScriptVM::New (its error unchanged), then `callback` looked up; without
  // one, logs "指令脚本中未定义 callback 函数" (info) and calls run without.
  static base::Result<std::unique_ptr<CommandScriptVM>> New(const ScriptOwner& owner,
                                                            const std::shared_ptr<const Program>& program,
                                                            ScriptLimits limits = {});

  bool HasCallback() const { return !callback_.missing(); }
  // Calls `callback` like Call; fails with "callback function is not
  // defined" when the script has none.
  base::Result<engine::JsValue> Callback(std::initializer_list<ScriptArg> args);

 private:
  CommandScriptVM() = default;
  engine::JsValue callback_;
};

}  // namespace trel::internal::runtime
