// ECMAScript runtimes on JavaScriptCore.
//
// A Runtime is one global object in a context group (a JavaScriptCore VM) of
// its own, so runtimes run in parallel on different threads. A runtime runs
// one call at a time; it may move from one thread to another between calls.
//
//   ASSIGN_OR_RETURN(auto rt, Runtime::New());
//   ASSIGN_OR_RETURN(JsValue v, rt->Run(Source::Make("1 + 2", "calc")));
//   base::Value host = v.ToHost();          // int64 3
//
// Script values held by the host are JsValue handles: holding one keeps the
// value from the collector. A JsValue must not outlive its Runtime, and like
// the runtime it is used by one thread at a time.
//
// Native functions (MakeFunction) are host callbacks that scripts call like
// functions. A native function never throws a C++ exception into the engine:
// exceptions are caught at the boundary and become script errors.
//
// Interrupt() stops the running script uncatchably: try/catch in the script
// does not see it, and the host call that started the script returns the
// interruption's error, also when the script ended before the engine noticed.
// SetTimeLimit() does the same to every call that computes for too long.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace trel::scriptlib::engine {

class Runtime;

// A property name made once and shared by every runtime and thread. Use for
// names known in advance:  static const Name kStatus("statusCode");
class Name {
 public:
  explicit Name(std::string_view name);
  ~Name();
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  JSStringRef ref() const { return ref_; }
  const std::string& str() const { return str_; }

 private:
  JSStringRef ref_;
  std::string str_;
};

// Immutable script text with the name that error positions use. Made once,
// run in any number of runtimes on any thread.
class Source {
 public:
  // `text` is UTF-8. `column_shift` columns of the first line are a prefix
  // that the host added; error positions on line 1 leave them out.
  static std::shared_ptr<const Source> Make(std::string_view text, std::string name, int column_shift = 0);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  JSStringRef text() const { return text_; }
  JSStringRef url() const { return url_; }
  const std::string& name() const { return name_; }
  int column_shift() const { return column_shift_; }
  size_t size() const { return size_; }

 private:
  Source() = default;
  JSStringRef text_ = nullptr;
  JSStringRef url_ = nullptr;
  std::string name_;
  int column_shift_ = 0;
  size_t size_ = 0;
};

// The detail that the error of a call stopped by the runtime's time limit
// carries (Runtime::SetTimeLimit).
struct TimeLimitExceeded final : base::ErrorDetail {
  explicit TimeLimitExceeded(std::chrono::nanoseconds limit) : limit(limit) {}
  std::chrono::nanoseconds limit;
};
// Whether `err` (or one of its causes) is a call stopped by its time limit.
bool IsTimeLimitExceeded(const base::Error& err);

// The detail that the error of a call stopped by the runtime's memory limit
// carries (Runtime::SetMemoryLimit).
struct MemoryLimitExceeded final : base::ErrorDetail {
  explicit MemoryLimitExceeded(uint64_t limit) : limit(limit) {}
  uint64_t limit;
};
// Whether `err` (or one of its causes) is a call stopped by its memory limit.
bool IsMemoryLimitExceeded(const base::Error& err);

// Options of the conversion of script values to host values.
struct HostOptions {
  // Uint8Array views (and so Buffers) and ArrayBuffers become base::Bytes;
  // otherwise they convert like other objects.
  bool bytes = true;
};

// A script value held by the host. A default-made JsValue is "no value":
// different from undefined, it stands for a missing argument or property.
class JsValue {
 public:
  JsValue() = default;
  JsValue(Runtime& rt, JSValueRef v);
  JsValue(const JsValue& other);
  JsValue(JsValue&& other) noexcept;
  JsValue& operator=(const JsValue& other);
  JsValue& operator=(JsValue&& other) noexcept;
  ~JsValue();

  bool missing() const { return v_ == nullptr; }
  JSValueRef ref() const { return v_; }
  Runtime* runtime() const { return rt_; }

  bool IsUndefined() const;
  bool IsNull() const;
  // Missing, undefined or null.
  bool IsNullish() const;
  // Not missing, undefined, null or NaN.
  bool IsValid() const;
  bool IsBool() const;
  bool IsNumber() const;
  bool IsNaN() const;
  bool IsString() const;
  bool IsObject() const;
  bool IsArray() const;
  bool IsFunction() const;

  // The property `name` of an object; missing when the value is no object
  // or has no such property (own or inherited). A getter that throws gives
  // missing too.
  JsValue Get(std::string_view name) const;
  JsValue Get(const Name& name) const;
  bool Has(std::string_view name) const;
  // Sets a property of an object. The error is the engine's exception when
  // the assignment throws (a frozen object, a throwing setter).
  base::Status Set(std::string_view name, const JsValue& v) const;
  base::Status Set(const Name& name, JSValueRef v) const;
  // Own enumerable property names, in enumeration order; empty for
  // non-objects.
  std::vector<std::string> Keys() const;

  bool ToBool() const;
  // ECMAScript ToNumber; NaN when the conversion throws.
  double ToNumber() const;
  // ECMAScript ToIntegerOrInfinity clamped to int64 (NaN gives 0).
  int64_t ToInteger() const;
  // ECMAScript String(value); "" for missing or when the conversion throws.
  std::string ToString() const;
  // Host form: integers (integral numbers within the int64 range, except
  // -0) as int64, other numbers as double, strings, booleans, arrays as
  // lists, objects as maps of their own enumerable properties, undefined
  // and null as null. See HostOptions for byte arrays.
  base::Value ToHost(HostOptions options = {}) const;

 private:
  Runtime* rt_ = nullptr;
  JSValueRef v_ = nullptr;
};

// What a native function receives.
class CallArgs {
 public:
  CallArgs(Runtime& rt, JSObjectRef self, size_t argc, const JSValueRef* argv)
      : rt_(rt), self_(self), argc_(argc), argv_(argv) {}
  Runtime& runtime() const { return rt_; }
  JSContextRef ctx() const;
  JSObjectRef self() const { return self_; }
  size_t size() const { return argc_; }
  // Whether argument i was passed at all (undefined counts as passed).
  bool has(size_t i) const { return i < argc_; }
  // Argument i, or undefined when not passed.
  JSValueRef raw(size_t i) const;
  // Argument i as a handle; missing when not passed.
  JsValue arg(size_t i) const;
  // Makes the native function throw a script Error with this message once
  // it returns.
  void Throw(std::string_view message) const;
  void Throw(JSValueRef exception) const { thrown_ = exception; }
  JSValueRef thrown() const { return thrown_; }

 private:
  Runtime& rt_;
  JSObjectRef self_;
  size_t argc_;
  const JSValueRef* argv_;
  mutable JSValueRef thrown_ = nullptr;
};

// The result of a native function: a script value, or nullptr for undefined.
using NativeFunction = std::function<JSValueRef(const CallArgs&)>;

// Turns host bytes into a script value (see Runtime::SetBytesMaker).
using BytesMaker = std::function<base::Result<JsValue>(std::string_view bytes)>;

class Runtime {
 public:
  // A new runtime in a context group of its own.
  static base::Result<std::unique_ptr<Runtime>> New();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  JSGlobalContextRef ctx() const { return ctx_; }
  JsValue Global();

  // Holds the runtime's engine lock for a stretch of host work on it (for
  // instance building arguments, calling and converting the result). The
  // lock is recursive and every operation takes it anyway; holding it over
  // many operations makes each of them cheaper. Never hold it while waiting
  // for another thread that uses the same runtime.
  class Lock {
   public:
    explicit Lock(const Runtime& rt);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    JSContextRef ctx_;
  };

  // Runs `work` inside a single entry into the engine, with the runtime's
  // lock held. Every call `work` makes is nested in that entry, so the
  // engine arms its time-limit watchdog once for all of them rather than on
  // each call (arming reads the thread's processor time, a system call that
  // is slow on virtual machines). Each call keeps its own time limit and
  // reports its own stop as before. `work` must not throw.
  void Enter(const std::function<void()>& work);

  // Runs a global script. A thrown exception is the error; its text is the
  // engine's message with the script position ("name:line:column").
  base::Result<JsValue> Run(const Source& source);
  base::Result<JsValue> Run(std::string_view code, std::string name);
  // Checks a script for syntax errors without running it; the error names
  // the position as Run does.
  base::Status CheckSyntax(const Source& source);

  // Calls `fn` with `self` as this (undefined when missing) and the
  // arguments. A thrown exception is the error.
  base::Result<JsValue> Call(const JsValue& fn, const JsValue& self, std::span<const JsValue> args);
  base::Result<JsValue> Call(const JsValue& fn, const JsValue& self, std::span<const JSValueRef> args);
  // new fn(args...)
  base::Result<JsValue> Construct(const JsValue& fn, std::span<const JSValueRef> args);

  // A global binding: a property of the global object or, failing that, a
  // top-level `let`/`const`/`class` declaration. Missing when neither exists.
  JsValue GetGlobal(std::string_view name);
  base::Status SetGlobal(std::string_view name, const JsValue& value);
  base::Status SetGlobal(std::string_view name, JSValueRef value);

  JsValue Undefined();
  JsValue Null();
  JsValue MakeBool(bool b);
  JsValue MakeNumber(double d);
  JsValue MakeString(std::string_view utf8);
  // MakeString without a handle (cheaper: no protection from the collector).
  // Keep the result in a local variable; see FromHostRaw.
  JSValueRef MakeStringRaw(std::string_view utf8);
  JsValue MakeObject();
  JsValue MakeArray(std::span<const JSValueRef> items = {});
  // An instance of the script's Error type with this message.
  JsValue MakeError(std::string_view message);
  // A Uint8Array holding a copy of the bytes.
  JsValue MakeUint8Array(std::string_view bytes);
  // A function object that calls `fn`. `fn` lives as long as the function.
  JsValue MakeFunction(std::string_view name, NativeFunction fn);

  // The host value as a script value: null as null, numbers as numbers,
  // text as strings, lists as arrays, maps as plain objects, bytes through
  // the bytes maker (a Uint8Array copy by default).
  JsValue FromHost(const base::Value& v);
  // FromHost without a handle. Keep the result in a local variable: the
  // collector finds script values on the stack, not on the heap.
  JSValueRef FromHostRaw(const base::Value& v);
  void SetBytesMaker(BytesMaker maker) { bytes_maker_ = std::move(maker); }

  // Values the host keeps with the runtime, out of the scripts' reach (for
  // instance the objects `require` hands out). They live as long as the
  // runtime. Native functions must keep script values here rather than in
  // their closures. HostValue is missing for an unknown key.
  void SetHostValue(std::string_view key, JSValueRef value);
  JsValue HostValue(std::string_view key);
  // The same without a handle: nullptr for an unknown key. The value stays
  // valid as long as the runtime, as the runtime holds it.
  JSValueRef HostValueRef(std::string_view key) const;

  // Stops the running script uncatchably; the host call that runs it
  // returns `err`. Called from a native function on the runtime's thread.
  // A later Interrupt before the call returns keeps the first error.
  void Interrupt(base::Error err);

  // Limits how long one call into script code (Run, Call, Construct, and
  // the host operations that evaluate code) may run, counted from the
  // outermost entry into the engine; script code that host operations run
  // after a call (a getter of its answer) counts on that call's clock. A
  // call past the limit is stopped like an interrupted one and fails with an
  // error carrying TimeLimitExceeded, "script execution time limit of 10s
  // exceeded".
  //
  // What counts is the time the call runs on its thread less the time that
  // thread spends inside base::BlockingScopes: a native function that
  // sleeps or waits for another service (in a scope, as every blocking
  // native of the library does), or a wait for an execution slot, does not
  // count; computing, garbage collection and waiting for a processor on a
  // loaded machine do. The engine's watchdog looks at the clock after every
  // tenth of a second of processor time the script uses, so a script that
  // spins is stopped at most that much processor time after the limit, and
  // a script that only waits is never stopped for that.
  //
  // Zero turns the limit off (the default). Call between calls, on the
  // thread that uses the runtime.
  void SetTimeLimit(std::chrono::nanoseconds limit);
  std::chrono::nanoseconds time_limit() const;

  // Limits the memory a call may make the runtime hold (bytes; zero, the
  // default, turns the limit off): the heap as last weighed (Collect) plus
  // what the call touches for the first time, counted by the page faults of
  // the call's thread. They are read whenever the engine's watchdog looks
  // (after every 25 ms of processor time) and as a call that ran 1 ms or
  // more returns, counted from the call's entry into the engine (once for a
  // whole Enter) when the runtime's last calls ran 1 ms or more, else from
  // the watchdog's first look: each reading is a system call, which the
  // many short calls of most scripts are spared. A call past the limit is
  // stopped like an interrupted one, or fails as it returns, with an error
  // carrying MemoryLimitExceeded, "script heap of 300000000 bytes exceeds
  // the memory limit of 268435456 bytes".
  //
  // So garbage that the engine collects and reuses as the call goes costs
  // it little, and weighing, which means a full collection, is left to
  // moments between calls (a pool collects a runtime whose call ran long).
  // What escapes the count: memory a call reuses that was freed earlier in
  // the process, until it is used up, and what the first call of a short
  // runtime takes in its first 25 ms.
  //
  // Call between calls, on the thread that uses the runtime.
  void SetMemoryLimit(uint64_t bytes);
  uint64_t memory_limit() const;

  // What the runtime's calls did since the last TakeActivity: the memory
  // they touched for the first time as far as the watchdog looked (with a
  // memory limit; calls too short to be looked at add nothing), and how
  // long the longest of them took (from its entry into the engine to its
  // return). A pool asks before it keeps a runtime for later.
  struct Activity {
    uint64_t touched = 0;
    std::chrono::nanoseconds longest{0};
  };
  Activity TakeActivity();
  // How long the last outermost entry into script code took, from the
  // entry to its return (a whole Enter, or a call outside one; blocking
  // waits included): what the host reports as a script call's time without
  // reading the clock again. On the thread that uses the runtime, after
  // the entry returned.
  std::chrono::nanoseconds last_call() const { return last_call_; }

  // Collects the runtime's garbage now (a full collection) and returns the
  // bytes its heap holds afterwards. Costs time in proportion to the live
  // heap. Call between calls, on the thread that uses the runtime.
  uint64_t Collect();

  // Calls report their interruption or time-limit stop themselves. Host
  // operations between calls that run script code (reading a property
  // through a getter, converting a value with a toString of its own) fail
  // quietly instead, and the stop stays pending: while it does, any script
  // code they would run stops at once. This takes the pending stop (Ok
  // when there is none), so that the next call starts clean.
  base::Status TakePendingStop();

  // The error for a script exception value (message and position).
  base::Error ExceptionToError(JSValueRef exception);

 private:
  friend class JsValue;
  friend struct NativeFunctionData;
  Runtime() = default;
  base::Status Init();

  // Brackets every host entry into script code: tracks nesting so that the
  // outermost return reports a pending interruption.
  class Entry;
  base::Result<JsValue> Finish(JSValueRef result, JSValueRef exception);
  static bool ShouldTerminate(JSContextRef ctx, void* self);
  // Arms the engine's watchdog with the time and memory limits, or turns it
  // off. The watchdog next looks at the clock after `first` of processor
  // time, or its usual interval when `first` is zero.
  void ApplyTimeLimit(std::chrono::nanoseconds first = std::chrono::nanoseconds(0));
  // The watchdog's look at the memory a call has touched; what the runtime
  // then holds by that count when it is past `limit`. On the call's thread.
  std::optional<uint64_t> HeapPastLimit(uint64_t limit);
  // The native function behind Enter, and the work it runs.
  static JSValueRef EnterCallback(JSContextRef ctx, JSObjectRef function, JSObjectRef self, size_t argc,
                                  const JSValueRef argv[], JSValueRef* exception);
  JSObjectRef enter_fn_ = nullptr;
  const std::function<void()>* enter_work_ = nullptr;
  bool entered_ = false;
  std::exception_ptr enter_failure_;

  // The clock of SetTimeLimit, restarted at every outermost entry; read by
  // the watchdog's callback on the same thread.
  void StartClock();
  // The memory watch's starting point, read at the outermost entry into the
  // engine (a whole Enter, or a call outside one) while a memory limit is
  // set.
  void StartTouchWatch();
  std::chrono::steady_clock::time_point clock_start_;
  std::chrono::nanoseconds clock_blocked_{0};  // base::BlockedTime() at the start
  std::thread::id clock_thread_;
  // The memory watch of the current call (HeapPastLimit), on its thread:
  // the thread's first-touched bytes when it began and when last seen, and
  // the heap as last weighed (0: never). `watch_memory_` mirrors whether a
  // memory limit is set, for the start of a call.
  std::atomic<bool> watch_memory_{false};
  bool heavy_ = false;  // a call since the last StartTouchWatch ran 1 ms or more
  bool touch_base_set_ = false;
  uint64_t touch_base_ = 0;
  uint64_t touch_seen_ = 0;
  uint64_t heap_weighed_ = 0;
  // For TakeActivity.
  std::atomic<uint64_t> touched_{0};
  std::chrono::nanoseconds longest_{0};    // on the thread that uses the runtime
  std::chrono::nanoseconds last_call_{0};  // how long the last outermost call took

  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef ctx_ = nullptr;
  JSObjectRef object_proto_ = nullptr;
  JSObjectRef array_proto_ = nullptr;
  JSObjectRef function_proto_ = nullptr;
  JSObjectRef object_keys_ = nullptr;
  JSObjectRef function_call_ = nullptr;
  // Each value protected from the collector until the runtime goes.
  std::unordered_map<std::string, JSValueRef> host_values_;
  BytesMaker bytes_maker_;
  int depth_ = 0;
  mutable std::mutex interrupt_mu_;
  std::optional<base::Error> interrupt_;    // guarded by interrupt_mu_
  std::chrono::nanoseconds time_limit_{0};  // guarded by interrupt_mu_
  uint64_t memory_limit_ = 0;               // guarded by interrupt_mu_
  std::unordered_map<std::string, int> column_shifts_;
};

// Text conversion between UTF-8 and the engine's strings. Invalid UTF-8
// and lone surrogates become U+FFFD: one for each invalid sequence, or with
// kPerByte one for each byte that is not part of a valid character (as Go
// and the JSON encoder count them).
enum class InvalidUtf8 { kPerSequence, kPerByte };
JSStringRef MakeJSString(std::string_view utf8, InvalidUtf8 invalid = InvalidUtf8::kPerSequence);
std::string FromJSString(JSStringRef s);
std::string FromJSChars(const JSChar* chars, size_t n);

// A script number in host form, as JsValue::ToHost gives it.
base::Value NumberToHost(double d);
// ECMAScript ToIntegerOrInfinity clamped to int64 (NaN gives 0), as
// JsValue::ToInteger gives it.
int64_t NumberToInteger(double d);

}  // namespace trel::scriptlib::engine
