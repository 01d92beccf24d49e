#include "scriptlib/engine/runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "base/blocking.h"
#include "base/format.h"
#include "scriptlib/engine/jsc_private.h"

namespace trel::scriptlib::engine {

namespace {

// The engine's optimising compilers leave the watchdog's asynchronous
// check out of hot loops: a loop that was compiled there (a handler that
// loops for ever only now and then, after many calls) would never be
// stopped by an interruption or the time limit. Polling checks in every
// loop close that gap. The engine reads its options from the environment
// once, when the first runtime is made, so they are set before main runs,
// while the process has one thread.
[[maybe_unused]] const bool kPollingTraps = [] {
  ::setenv("JSC_usePollingTraps", "true", /*overwrite=*/0);
  return true;
}();

// How much processor time a script uses between two looks at its clock.
constexpr std::chrono::milliseconds kWatchdogInterval{100};
// The same with a memory limit: what a call may touch between two looks is
// what passes the limit unseen.
constexpr std::chrono::milliseconds kMemoryWatchInterval{25};
// The shortest wait the watchdog is armed for, so that a script near its
// limit is not looked at over and over.
constexpr std::chrono::milliseconds kWatchdogFloor{1};

// A call that ran this long is held to the memory limit as it returns.
constexpr std::chrono::milliseconds kMemoryCheckOnReturnAfter{1};

base::Error MemoryLimitError(uint64_t held, uint64_t limit) {
  return base::Error(base::Sprintf("script heap of %d bytes exceeds the memory limit of %d bytes", held, limit))
      .WithDetail(std::make_shared<MemoryLimitExceeded>(limit));
}

// Bytes of memory the calling thread has touched for the first time since
// it began (its minor page faults).
uint64_t ThreadTouchedBytes() {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  rusage ru{};
  if (::getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
  return static_cast<uint64_t>(ru.ru_minflt) * page;
}

// RAII owner of a JSStringRef.
class JSString {
 public:
  explicit JSString(JSStringRef s) : s_(s) {}
  explicit JSString(std::string_view utf8) : s_(MakeJSString(utf8)) {}
  ~JSString() {
    if (s_ != nullptr) JSStringRelease(s_);
  }
  JSString(const JSString&) = delete;
  JSString& operator=(const JSString&) = delete;
  JSStringRef get() const { return s_; }

 private:
  JSStringRef s_;
};

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Name

Name::Name(std::string_view name) : ref_(MakeJSString(name)), str_(name) {}
Name::~Name() { JSStringRelease(ref_); }

// ---------------------------------------------------------------- Source

std::shared_ptr<const Source> Source::Make(std::string_view text, std::string name, int column_shift) {
  std::shared_ptr<Source> s(new Source());
  s->text_ = MakeJSString(text);
  s->url_ = MakeJSString(name);
  s->name_ = std::move(name);
  s->column_shift_ = column_shift;
  s->size_ = text.size();
  return s;
}

Source::~Source() {
  if (text_ != nullptr) JSStringRelease(text_);
  if (url_ != nullptr) JSStringRelease(url_);
}

// ---------------------------------------------------------------- JsValue

JsValue::JsValue(Runtime& rt, JSValueRef v) : rt_(&rt), v_(v) {
  if (v_ != nullptr) JSValueProtect(rt_->ctx_, v_);
}

JsValue::JsValue(const JsValue& other) : rt_(other.rt_), v_(other.v_) {
  if (v_ != nullptr) JSValueProtect(rt_->ctx_, v_);
}

JsValue::JsValue(JsValue&& other) noexcept : rt_(other.rt_), v_(other.v_) {
  other.rt_ = nullptr;
  other.v_ = nullptr;
}

JsValue& JsValue::operator=(const JsValue& other) {
  if (this != &other) {
    JsValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsValue& JsValue::operator=(JsValue&& other) noexcept {
  if (this != &other) {
    if (v_ != nullptr) JSValueUnprotect(rt_->ctx_, v_);
    rt_ = other.rt_;
    v_ = other.v_;
    other.rt_ = nullptr;
    other.v_ = nullptr;
  }
  return *this;
}

JsValue::~JsValue() {
  if (v_ != nullptr) JSValueUnprotect(rt_->ctx_, v_);
}

bool JsValue::IsUndefined() const { return v_ != nullptr && JSValueIsUndefined(rt_->ctx_, v_); }
bool JsValue::IsNull() const { return v_ != nullptr && JSValueIsNull(rt_->ctx_, v_); }
bool JsValue::IsNullish() const {
  return v_ == nullptr || JSValueIsUndefined(rt_->ctx_, v_) || JSValueIsNull(rt_->ctx_, v_);
}
bool JsValue::IsValid() const { return !IsNullish() && !IsNaN(); }
bool JsValue::IsBool() const { return v_ != nullptr && JSValueIsBoolean(rt_->ctx_, v_); }
bool JsValue::IsNumber() const { return v_ != nullptr && JSValueIsNumber(rt_->ctx_, v_); }
bool JsValue::IsNaN() const {
  return IsNumber() && std::isnan(JSValueToNumber(rt_->ctx_, v_, nullptr));
}
bool JsValue::IsString() const { return v_ != nullptr && JSValueIsString(rt_->ctx_, v_); }
bool JsValue::IsObject() const { return v_ != nullptr && JSValueIsObject(rt_->ctx_, v_); }
bool JsValue::IsArray() const { return v_ != nullptr && JSValueIsArray(rt_->ctx_, v_); }
bool JsValue::IsFunction() const {
  return IsObject() && JSObjectIsFunction(rt_->ctx_, const_cast<JSObjectRef>(v_));
}

JsValue JsValue::Get(const Name& name) const {
  if (!IsObject()) return {};
  JSObjectRef obj = const_cast<JSObjectRef>(v_);
  if (!JSObjectHasProperty(rt_->ctx_, obj, name.ref())) return {};
  JSValueRef exc = nullptr;
  JSValueRef r = JSObjectGetProperty(rt_->ctx_, obj, name.ref(), &exc);
  if (exc != nullptr || r == nullptr) return {};
  return JsValue(*rt_, r);
}

JsValue JsValue::Get(std::string_view name) const {
  if (!IsObject()) return {};
  JSString n(name);
  JSObjectRef obj = const_cast<JSObjectRef>(v_);
  if (!JSObjectHasProperty(rt_->ctx_, obj, n.get())) return {};
  JSValueRef exc = nullptr;
  JSValueRef r = JSObjectGetProperty(rt_->ctx_, obj, n.get(), &exc);
  if (exc != nullptr || r == nullptr) return {};
  return JsValue(*rt_, r);
}

bool JsValue::Has(std::string_view name) const {
  if (!IsObject()) return false;
  JSString n(name);
  return JSObjectHasProperty(rt_->ctx_, const_cast<JSObjectRef>(v_), n.get());
}

base::Status JsValue::Set(std::string_view name, const JsValue& v) const {
  if (!IsObject()) return base::Error("TypeError: not an object");
  JSString n(name);
  JSValueRef exc = nullptr;
  JSValueRef value = v.missing() ? JSValueMakeUndefined(rt_->ctx_) : v.ref();
  JSObjectSetProperty(rt_->ctx_, const_cast<JSObjectRef>(v_), n.get(), value, kJSPropertyAttributeNone, &exc);
  if (exc != nullptr) return rt_->ExceptionToError(exc);
  return base::Ok();
}

base::Status JsValue::Set(const Name& name, JSValueRef v) const {
  if (!IsObject()) return base::Error("TypeError: not an object");
  JSValueRef exc = nullptr;
  JSObjectSetProperty(rt_->ctx_, const_cast<JSObjectRef>(v_), name.ref(),
                      v == nullptr ? JSValueMakeUndefined(rt_->ctx_) : v, kJSPropertyAttributeNone, &exc);
  if (exc != nullptr) return rt_->ExceptionToError(exc);
  return base::Ok();
}

bool JsValue::ToBool() const { return v_ != nullptr && JSValueToBoolean(rt_->ctx_, v_); }

double JsValue::ToNumber() const {
  if (v_ == nullptr) return std::numeric_limits<double>::quiet_NaN();
  JSValueRef exc = nullptr;
  double d = JSValueToNumber(rt_->ctx_, v_, &exc);
  return exc != nullptr ? std::numeric_limits<double>::quiet_NaN() : d;
}

int64_t JsValue::ToInteger() const { return NumberToInteger(ToNumber()); }

std::string JsValue::ToString() const {
  if (v_ == nullptr) return {};
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(rt_->ctx_, v_, &exc);
  if (s == nullptr || exc != nullptr) {
    if (s != nullptr) JSStringRelease(s);
    return {};
  }
  JSString owner(s);
  return FromJSString(s);
}

// ---------------------------------------------------------------- CallArgs

JSContextRef CallArgs::ctx() const { return rt_.ctx(); }

JSValueRef CallArgs::raw(size_t i) const {
  return i < argc_ ? argv_[i] : JSValueMakeUndefined(rt_.ctx());
}

JsValue CallArgs::arg(size_t i) const {
  if (i >= argc_) return {};
  return JsValue(rt_, argv_[i]);
}

void CallArgs::Throw(std::string_view message) const { thrown_ = rt_.MakeError(message).ref(); }

// ---------------------------------------------------------------- native functions

struct NativeFunctionData {
  Runtime* rt;
  NativeFunction fn;

  static JSValueRef Call(JSContextRef ctx, JSObjectRef function, JSObjectRef self, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception) {
    auto* data = static_cast<NativeFunctionData*>(JSObjectGetPrivate(function));
    if (data == nullptr) return JSValueMakeUndefined(ctx);
    CallArgs args(*data->rt, self, argc, argv);
    JSValueRef result = nullptr;
    // Host exceptions must not unwind through the engine's frames.
    try {
      result = data->fn(args);
    } catch (const std::exception& e) {
      args.Throw(base::Sprintf("native function failed: %s", e.what()));
    } catch (...) {
      args.Throw("native function failed");
    }
    if (args.thrown() != nullptr) {
      *exception = args.thrown();
      return JSValueMakeUndefined(ctx);
    }
    return result != nullptr ? result : JSValueMakeUndefined(ctx);
  }

  static void Finalize(JSObjectRef object) { delete static_cast<NativeFunctionData*>(JSObjectGetPrivate(object)); }

  static JSClassRef Class() {
    // One class for every runtime; JSClassRef may be shared across context groups.
    static JSClassRef cls = [] {
      JSClassDefinition def = kJSClassDefinitionEmpty;
      def.className = "Function";
      def.callAsFunction = &NativeFunctionData::Call;
      def.finalize = &NativeFunctionData::Finalize;
      return JSClassCreate(&def);
    }();
    return cls;
  }
};

// ---------------------------------------------------------------- Runtime

Runtime::Lock::Lock(const Runtime& rt) : ctx_(rt.ctx_) { JSLock(ctx_); }
Runtime::Lock::~Lock() { JSUnlock(ctx_); }

class Runtime::Entry {
 public:
  explicit Entry(Runtime& rt) : rt_(rt) {
    if (rt_.depth_++ == 0) {
      rt_.StartClock();
      // Inside Enter the memory watch began with the entry.
      if (!rt_.entered_) rt_.StartTouchWatch();
    }
  }
  ~Entry() {
    if (--rt_.depth_ == 0) {
      rt_.last_call_ = std::chrono::steady_clock::now() - rt_.clock_start_;
      rt_.longest_ = std::max(rt_.longest_, rt_.last_call_);
      if (rt_.last_call_ >= kMemoryCheckOnReturnAfter) rt_.heavy_ = true;
    }
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  Runtime& rt_;
};

base::Result<std::unique_ptr<Runtime>> Runtime::New() {
  std::unique_ptr<Runtime> rt(new Runtime());
  RETURN_IF_ERROR(rt->Init());
  return rt;
}

base::Status Runtime::Init() {
  group_ = JSContextGroupCreate();
  if (group_ == nullptr) return base::Error("cannot create a script context group");
  ctx_ = JSGlobalContextCreateInGroup(group_, nullptr);
  if (ctx_ == nullptr) return base::Error("cannot create a script context");
  JSValueRef exc = nullptr;
  JSString code("[Object.prototype, Array.prototype, Function.prototype, Object.keys, Function.prototype.call]");
  JSValueRef r = JSEvaluateScript(ctx_, code.get(), nullptr, nullptr, 1, &exc);
  if (exc != nullptr || r == nullptr) return base::Error("cannot initialise a script context");
  JSObjectRef list = JSValueToObject(ctx_, r, nullptr);
  auto item = [&](unsigned i) {
    JSObjectRef o = JSValueToObject(ctx_, JSObjectGetPropertyAtIndex(ctx_, list, i, nullptr), nullptr);
    JSValueProtect(ctx_, o);
    return o;
  };
  object_proto_ = item(0);
  array_proto_ = item(1);
  function_proto_ = item(2);
  object_keys_ = item(3);
  function_call_ = item(4);
  // The function behind Enter: a host function, so that the engine's entry
  // stays open while it runs; it is never given to scripts.
  static JSClassRef enter_class = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Enter";
    def.callAsFunction = &Runtime::EnterCallback;
    return JSClassCreate(&def);
  }();
  enter_fn_ = JSObjectMake(ctx_, enter_class, this);
  JSValueProtect(ctx_, enter_fn_);
  // The watchdog behind Interrupt must exist before a script runs: one made
  // while a script runs only arms on the next entry into the engine.
  JSContextGroupSetExecutionTimeLimit(group_, 1e9, &Runtime::ShouldTerminate, this);
  JSContextGroupClearExecutionTimeLimit(group_);
  return base::Ok();
}

Runtime::~Runtime() {
  if (ctx_ != nullptr) {
    for (JSObjectRef o : {object_proto_, array_proto_, function_proto_, object_keys_, function_call_, enter_fn_}) {
      if (o != nullptr) JSValueUnprotect(ctx_, o);
    }
    for (const auto& [key, v] : host_values_) JSValueUnprotect(ctx_, v);
    JSGlobalContextRelease(ctx_);
  }
  if (group_ != nullptr) JSContextGroupRelease(group_);
}

void Runtime::Enter(const std::function<void()>& work) {
  Lock lock(*this);
  if (entered_) {
    work();
    return;
  }
  enter_work_ = &work;
  enter_failure_ = nullptr;
  StartTouchWatch();
  JSValueRef exc = nullptr;
  JSObjectCallAsFunction(ctx_, enter_fn_, nullptr, 0, nullptr, &exc);
  // A stop inside was reported by the call it stopped; what the engine says
  // of it as the entry closes adds nothing.
  if (enter_work_ != nullptr) {
    // The engine refused the entry (no stack left, say): the work runs
    // without the shared entry.
    enter_work_ = nullptr;
    work();
    return;
  }
  if (enter_failure_) std::rethrow_exception(std::exchange(enter_failure_, nullptr));
}

JSValueRef Runtime::EnterCallback(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t, const JSValueRef[],
                                  JSValueRef*) {
  auto* rt = static_cast<Runtime*>(JSObjectGetPrivate(function));
  const std::function<void()>* work = rt != nullptr ? std::exchange(rt->enter_work_, nullptr) : nullptr;
  if (work == nullptr) return JSValueMakeUndefined(ctx);
  // The engine lets go of the runtime's lock around a host function; the
  // work holds it again for its whole length.
  Lock lock(*rt);
  rt->entered_ = true;
  // Host exceptions must not unwind through the engine's frames: Enter
  // throws them again once the entry has closed.
  try {
    (*work)();
  } catch (...) {
    rt->enter_failure_ = std::current_exception();
  }
  rt->entered_ = false;
  return JSValueMakeUndefined(ctx);
}

JsValue Runtime::Global() { return JsValue(*this, JSContextGetGlobalObject(ctx_)); }

base::Result<JsValue> Runtime::Finish(JSValueRef result, JSValueRef exception) {
  if (depth_ == 0) {
    // A call long enough to have taken much memory in one go (a huge string,
    // say), between two looks of the watchdog or before the first, is held
    // to the memory limit as it returns.
    if (last_call_ >= kMemoryCheckOnReturnAfter && touch_base_set_ && watch_memory_.load(std::memory_order_relaxed)) {
      const uint64_t limit = memory_limit();
      if (std::optional<uint64_t> held = HeapPastLimit(limit)) {
        std::lock_guard<std::mutex> lock(interrupt_mu_);
        if (!interrupt_) interrupt_ = MemoryLimitError(*held, limit);
      }
    }
    // A stop replaced the limit with an immediate one; taking it restores
    // the limit.
    if (base::Status stop = TakePendingStop(); !stop.ok()) return stop.error();
  }
  if (exception != nullptr) return ExceptionToError(exception);
  return JsValue(*this, result != nullptr ? result : JSValueMakeUndefined(ctx_));
}

base::Result<JsValue> Runtime::Run(const Source& source) {
  if (source.column_shift() != 0) column_shifts_[source.name()] = source.column_shift();
  JSValueRef exc = nullptr;
  JSValueRef r;
  {
    Entry entry(*this);
    r = JSEvaluateScript(ctx_, source.text(), nullptr, source.url(), 1, &exc);
  }
  return Finish(r, exc);
}

base::Result<JsValue> Runtime::Run(std::string_view code, std::string name) {
  JSString text(code);
  JSString url(name);
  JSValueRef exc = nullptr;
  JSValueRef r;
  {
    Entry entry(*this);
    r = JSEvaluateScript(ctx_, text.get(), nullptr, url.get(), 1, &exc);
  }
  return Finish(r, exc);
}

base::Status Runtime::CheckSyntax(const Source& source) {
  if (source.column_shift() != 0) column_shifts_[source.name()] = source.column_shift();
  JSValueRef exc = nullptr;
  if (JSCheckScriptSyntax(ctx_, source.text(), source.url(), 1, &exc)) return base::Ok();
  if (exc == nullptr) return base::Error("SyntaxError");
  return ExceptionToError(exc);
}

base::Result<JsValue> Runtime::Call(const JsValue& fn, const JsValue& self, std::span<const JsValue> args) {
  // Up to 8 arguments on the stack, where the collector sees them anyway.
  constexpr size_t kInline = 8;
  JSValueRef inline_args[kInline];
  std::vector<JSValueRef> heap_args;
  JSValueRef* argv = inline_args;
  if (args.size() > kInline) {
    heap_args.resize(args.size());
    argv = heap_args.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].missing() ? JSValueMakeUndefined(ctx_) : args[i].ref();
  }
  // The JsValue handles keep every argument protected during the call.
  return Call(fn, self, std::span<const JSValueRef>(argv, args.size()));
}

base::Result<JsValue> Runtime::Call(const JsValue& fn, const JsValue& self, std::span<const JSValueRef> args) {
  Lock lock(*this);
  if (!fn.IsFunction()) return base::Error("TypeError: not a function");
  JSObjectRef this_obj = nullptr;
  if (self.IsObject()) this_obj = const_cast<JSObjectRef>(self.ref());
  JSValueRef exc = nullptr;
  JSValueRef r;
  if (this_obj != nullptr) {
    Entry entry(*this);
    r = JSObjectCallAsFunction(ctx_, const_cast<JSObjectRef>(fn.ref()), this_obj, args.size(), args.data(), &exc);
  } else {
    // The engine would pass the global object as `this`; scripts get
    // undefined through Function.prototype.call.
    constexpr size_t kInline = 9;
    JSValueRef inline_args[kInline];
    std::vector<JSValueRef> heap_args;
    JSValueRef* argv = inline_args;
    if (args.size() + 1 > kInline) {
      heap_args.resize(args.size() + 1);
      argv = heap_args.data();
    }
    argv[0] = JSValueMakeUndefined(ctx_);
    for (size_t i = 0; i < args.size(); ++i) argv[i + 1] = args[i];
    Entry entry(*this);
    r = JSObjectCallAsFunction(ctx_, function_call_, const_cast<JSObjectRef>(fn.ref()), args.size() + 1, argv, &exc);
  }
  return Finish(r, exc);
}

base::Result<JsValue> Runtime::Construct(const JsValue& fn, std::span<const JSValueRef> args) {
  if (!fn.IsObject() || !JSObjectIsConstructor(ctx_, const_cast<JSObjectRef>(fn.ref()))) {
    return base::Error("TypeError: not a constructor");
  }
  JSValueRef exc = nullptr;
  JSObjectRef r;
  {
    Entry entry(*this);
    r = JSObjectCallAsConstructor(ctx_, const_cast<JSObjectRef>(fn.ref()), args.size(), args.data(), &exc);
  }
  return Finish(r, exc);
}

JsValue Runtime::GetGlobal(std::string_view name) {
  JsValue global = Global();
  JsValue v = global.Get(name);
  if (!v.missing() || !IsIdentifier(name)) return v;
  // Top-level lexical declarations are bindings of the global scope but not
  // properties of the global object.
  JSString code(base::Sprintf("typeof %s === 'undefined' ? undefined : %s", name, name));
  JSValueRef exc = nullptr;
  JSValueRef r;
  {
    Entry entry(*this);
    r = JSEvaluateScript(ctx_, code.get(), nullptr, nullptr, 1, &exc);
  }
  if (exc != nullptr || r == nullptr || JSValueIsUndefined(ctx_, r)) return {};
  return JsValue(*this, r);
}

base::Status Runtime::SetGlobal(std::string_view name, const JsValue& value) {
  return SetGlobal(name, value.missing() ? JSValueMakeUndefined(ctx_) : value.ref());
}

base::Status Runtime::SetGlobal(std::string_view name, JSValueRef value) {
  JSString n(name);
  JSValueRef exc = nullptr;
  JSObjectSetProperty(ctx_, JSContextGetGlobalObject(ctx_), n.get(), value, kJSPropertyAttributeNone, &exc);
  if (exc != nullptr) return ExceptionToError(exc);
  return base::Ok();
}

JsValue Runtime::Undefined() { return JsValue(*this, JSValueMakeUndefined(ctx_)); }
JsValue Runtime::Null() { return JsValue(*this, JSValueMakeNull(ctx_)); }
JsValue Runtime::MakeBool(bool b) { return JsValue(*this, JSValueMakeBoolean(ctx_, b)); }
JsValue Runtime::MakeNumber(double d) { return JsValue(*this, JSValueMakeNumber(ctx_, d)); }

JsValue Runtime::MakeString(std::string_view utf8) { return JsValue(*this, MakeStringRaw(utf8)); }

JSValueRef Runtime::MakeStringRaw(std::string_view utf8) {
  JSString s(utf8);
  return JSValueMakeString(ctx_, s.get());
}

JsValue Runtime::MakeObject() { return JsValue(*this, JSObjectMake(ctx_, nullptr, nullptr)); }

JsValue Runtime::MakeArray(std::span<const JSValueRef> items) {
  JSObjectRef a = JSObjectMakeArray(ctx_, items.size(), items.data(), nullptr);
  return JsValue(*this, a);
}

JsValue Runtime::MakeError(std::string_view message) {
  JSString s(message);
  JSValueRef arg = JSValueMakeString(ctx_, s.get());
  JSObjectRef e = JSObjectMakeError(ctx_, 1, &arg, nullptr);
  return JsValue(*this, e);
}

JsValue Runtime::MakeUint8Array(std::string_view bytes) {
  JSValueRef exc = nullptr;
  JSObjectRef a = JSObjectMakeTypedArray(ctx_, kJSTypedArrayTypeUint8Array, bytes.size(), &exc);
  if (a == nullptr || exc != nullptr) return Undefined();
  if (!bytes.empty()) {
    void* p = JSObjectGetTypedArrayBytesPtr(ctx_, a, nullptr);
    std::memcpy(p, bytes.data(), bytes.size());
  }
  return JsValue(*this, a);
}

JsValue Runtime::MakeFunction(std::string_view name, NativeFunction fn) {
  auto* data = new NativeFunctionData{this, std::move(fn)};
  JSObjectRef f = JSObjectMake(ctx_, NativeFunctionData::Class(), data);
  static const Name kName("name");
  JSString n(name);
  // Before the prototype changes: Function.prototype's own read-only
  // `name` would refuse the assignment.
  JSObjectSetProperty(ctx_, f, kName.ref(), JSValueMakeString(ctx_, n.get()),
                      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum, nullptr);
  // Function.prototype gives scripts call/apply/bind on native functions.
  JSObjectSetPrototype(ctx_, f, function_proto_);
  return JsValue(*this, f);
}

void Runtime::SetHostValue(std::string_view key, JSValueRef value) {
  JSValueProtect(ctx_, value);
  auto [it, inserted] = host_values_.try_emplace(std::string(key), value);
  if (!inserted) {
    JSValueUnprotect(ctx_, it->second);
    it->second = value;
  }
}

JsValue Runtime::HostValue(std::string_view key) {
  JSValueRef v = HostValueRef(key);
  return v == nullptr ? JsValue() : JsValue(*this, v);
}

JSValueRef Runtime::HostValueRef(std::string_view key) const {
  auto it = host_values_.find(std::string(key));
  return it == host_values_.end() ? nullptr : it->second;
}

JsValue Runtime::FromHost(const base::Value& v) { return JsValue(*this, FromHostRaw(v)); }

bool IsTimeLimitExceeded(const base::Error& err) { return err.As<TimeLimitExceeded>() != nullptr; }

bool IsMemoryLimitExceeded(const base::Error& err) { return err.As<MemoryLimitExceeded>() != nullptr; }

void Runtime::StartTouchWatch() {
  // The page faults are read (a system call) only where a call may take
  // much: when the runtime's last calls ran 1 ms or more. Others are
  // counted from the watchdog's first look on.
  touch_base_set_ = heavy_ && watch_memory_.load(std::memory_order_relaxed);
  heavy_ = false;
  if (touch_base_set_) touch_base_ = touch_seen_ = ThreadTouchedBytes();
}

void Runtime::StartClock() {
  clock_start_ = std::chrono::steady_clock::now();
  clock_blocked_ = base::BlockedTime();
  clock_thread_ = std::this_thread::get_id();
}

// Runs on the script's thread when the watchdog fires: after an Interrupt,
// or each time the script has used the watchdog's interval of processor time.
bool Runtime::ShouldTerminate(JSContextRef, void* self) {
  auto* rt = static_cast<Runtime*>(self);
  bool again = false;
  std::chrono::nanoseconds left{0};
  uint64_t memory_limit = 0;
  {
    std::lock_guard<std::mutex> lock(rt->interrupt_mu_);
    if (rt->interrupt_) return true;
    memory_limit = rt->memory_limit_;
    if (rt->clock_thread_ != std::this_thread::get_id()) {
      // Host operations on another thread than the last call's: their
      // clock starts now.
      rt->StartClock();
      again = true;
    } else if (rt->time_limit_.count() == 0) {
      again = true;
    } else {
      const auto ran =
          (std::chrono::steady_clock::now() - rt->clock_start_) - (base::BlockedTime() - rt->clock_blocked_);
      again = ran < rt->time_limit_;
      // The watchdog may have been armed before this call began (by an
      // enclosing Enter): look again when the limit would be reached.
      if (again) left = rt->time_limit_ - ran;
    }
    if (!again) {
      rt->interrupt_ = base::Error(base::Sprintf("script execution time limit of %v exceeded", rt->time_limit_))
                           .WithDetail(std::make_shared<TimeLimitExceeded>(rt->time_limit_));
    }
  }
  if (again && memory_limit > 0) {
    if (std::optional<uint64_t> heap = rt->HeapPastLimit(memory_limit)) {
      std::lock_guard<std::mutex> lock(rt->interrupt_mu_);
      if (!rt->interrupt_) {
        rt->interrupt_ = MemoryLimitError(*heap, memory_limit);
      }
      again = false;
    }
  }
  if (again) {
    // Not yet: the watchdog looks again when the limit is due, or after its
    // interval if that comes first. It does not re-arm itself after a
    // callback that declines, so the limit is set anew.
    rt->ApplyTimeLimit(left);
    return false;
  }
  // Until the host takes the stop, any script code that host operations
  // run (a getter of the answer, say) stops at once instead of getting a
  // fresh limit of its own.
  JSContextGroupSetExecutionTimeLimit(rt->group_, 0, &Runtime::ShouldTerminate, rt);
  return true;
}

std::optional<uint64_t> Runtime::HeapPastLimit(uint64_t limit) {
  const uint64_t touched = ThreadTouchedBytes();
  if (!touch_base_set_) {
    touch_base_set_ = true;
    touch_base_ = touch_seen_ = touched;
    return std::nullopt;
  }
  if (touched > touch_seen_) touched_.fetch_add(touched - touch_seen_, std::memory_order_relaxed);
  touch_seen_ = touched;
  const uint64_t held = heap_weighed_ + (touched - touch_base_);
  if (held <= limit) return std::nullopt;
  return held;
}

Runtime::Activity Runtime::TakeActivity() {
  return Activity{touched_.exchange(0, std::memory_order_relaxed), std::exchange(longest_, {})};
}

uint64_t Runtime::Collect() {
  Lock lock(*this);
  JSSynchronousGarbageCollectForDebugging(ctx_);
  static const Name kHeapSize("heapSize");
  JSObjectRef stats = JSGetMemoryUsageStatistics(ctx_);
  const double size =
      stats == nullptr ? 0 : JSValueToNumber(ctx_, JSObjectGetProperty(ctx_, stats, kHeapSize.ref(), nullptr), nullptr);
  heap_weighed_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  return heap_weighed_;
}

base::Status Runtime::TakePendingStop() {
  std::optional<base::Error> pending;
  {
    std::lock_guard<std::mutex> lock(interrupt_mu_);
    pending.swap(interrupt_);
  }
  if (!pending) return base::Ok();
  ApplyTimeLimit();
  return *pending;
}

void Runtime::SetTimeLimit(std::chrono::nanoseconds limit) {
  {
    std::lock_guard<std::mutex> lock(interrupt_mu_);
    time_limit_ = limit.count() > 0 ? limit : std::chrono::nanoseconds(0);
  }
  ApplyTimeLimit();
}

std::chrono::nanoseconds Runtime::time_limit() const {
  std::lock_guard<std::mutex> lock(interrupt_mu_);
  return time_limit_;
}

void Runtime::SetMemoryLimit(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(interrupt_mu_);
    memory_limit_ = bytes;
  }
  watch_memory_.store(bytes > 0, std::memory_order_relaxed);
  ApplyTimeLimit();
}

uint64_t Runtime::memory_limit() const {
  std::lock_guard<std::mutex> lock(interrupt_mu_);
  return memory_limit_;
}

void Runtime::ApplyTimeLimit(std::chrono::nanoseconds first) {
  // Not under interrupt_mu_: the engine takes its own lock here, and the
  // watchdog's callback takes interrupt_mu_ under that one.
  std::chrono::nanoseconds limit;
  bool watch_memory;
  {
    std::lock_guard<std::mutex> lock(interrupt_mu_);
    limit = time_limit_;
    watch_memory = memory_limit_ > 0;
  }
  if (limit.count() > 0 || watch_memory) {
    // The watchdog counts processor time, which lags the script's clock
    // when it waits for a processor: it only says when to look at the clock.
    std::chrono::nanoseconds interval = watch_memory ? kMemoryWatchInterval : kWatchdogInterval;
    if (limit.count() > 0) interval = std::min(interval, limit);
    if (first.count() > 0) {
      const std::chrono::nanoseconds floor = std::min<std::chrono::nanoseconds>(kWatchdogFloor, interval);
      interval = std::clamp<std::chrono::nanoseconds>(first, floor, interval);
    }
    JSContextGroupSetExecutionTimeLimit(group_, std::chrono::duration<double>(interval).count(),
                                        &Runtime::ShouldTerminate, this);
  } else {
    JSContextGroupClearExecutionTimeLimit(group_);
  }
}

void Runtime::Interrupt(base::Error err) {
  {
    std::lock_guard<std::mutex> lock(interrupt_mu_);
    if (interrupt_) return;
    interrupt_ = std::move(err);
  }
  // Fires asynchronously; Finish reports the error whenever the script
  // ends first.
  JSContextGroupSetExecutionTimeLimit(group_, 0, &Runtime::ShouldTerminate, this);
}

base::Error Runtime::ExceptionToError(JSValueRef exception) {
  Lock lock(*this);
  JsValue exc(*this, exception);
  std::string text = exc.ToString();
  if (!exc.IsObject()) return base::Error(text);
  // Error objects carry the position of the throw; other thrown objects
  // may not.
  JsValue line = exc.Get("line");
  if (!line.IsNumber()) return base::Error(text);
  std::string url = exc.Get("sourceURL").ToString();
  JsValue column = exc.Get("column");
  int64_t l = line.ToInteger();
  std::string pos = url.empty() ? std::string("<eval>") : url;
  pos += ':';
  pos += std::to_string(l);
  if (column.IsNumber()) {
    int64_t c = column.ToInteger();
    if (l == 1) {
      auto it = column_shifts_.find(url);
      if (it != column_shifts_.end() && c > it->second) c -= it->second;
    }
    pos += ':';
    pos += std::to_string(c);
  }
  return base::Error(base::Sprintf("%s at %s", text, pos));
}

}  // namespace trel::scriptlib::engine
