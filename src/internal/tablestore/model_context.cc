/*
 * A size-limited key-value store that scripts reach through an object of six native functions.
 * Values are kept as host values behind shared pointers to const, so a reader takes a pointer
 * under the lock and copies the value after releasing it. Put, Remove and GetAndRemove keep bytes_
 * equal to the summed sizes of the entries. ToObject caches one object maker per runtime and
 * store, and the functions behind it hold a reference that keeps the store alive.
 */
#include "internal/tablestore/model_context.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "scriptlib/engine/slots.h"

namespace trel::internal::tablestore {

namespace {

// Makes each store's cache key distinct, so two stores used in one runtime do not pick up each
// other's functions.
std::atomic<uint64_t> g_next_id{1};

bool ValidKey(const engine::CallArgs& args) { return args.has(0) && args.arg(0).IsValid(); }

// Keys are compared as text, so 1 and "1" name the same entry. Callers check ValidKey first.
std::string KeyOf(const engine::CallArgs& args) { return args.arg(0).ToString(); }

// A text argument: missing, undefined and null give "".
std::string TextArg(const engine::CallArgs& args, size_t i) {
  engine::JsValue v = args.arg(i);
  return v.IsNullish() ? std::string() : v.ToString();
}

ModelContext::Stored Copy(const engine::CallArgs& args, size_t i) {
  // An explicit undefined is stored as an entry without a value, so containsKey is true for it
  // although get returns undefined.
  if (JSValueIsUndefined(args.ctx(), args.raw(i))) return std::nullopt;
  return args.arg(i).ToHost();
}

JSValueRef ToScript(engine::Runtime& rt, const std::optional<ModelContext::Stored>& entry) {
  // The outer optional is empty when the key is absent, the inner one when undefined was stored.
  // Scripts see undefined for both and need containsKey to tell them apart.
  if (!entry || !*entry) return JSValueMakeUndefined(rt.ctx());
  return rt.FromHostRaw(**entry);
}

// The functions of a context object, in their order.
constexpr const char* kFunctionNames[] = {"put", "containsKey", "get", "remove", "getAndRemove", "reportCommand"};

// Once a minute at most: the warning about refused puts.
constexpr std::chrono::minutes kRefusalWarningEvery{1};

// An estimate used for the limit, not real memory use. Text and bytes count their length alone;
// other values count 8, plus 16 and its own size for each element, plus the key's length in maps.
// So {"a":"xy"} counts 8 + 16 + 1 + 2 = 27, and [1,2] counts 8 + 2 * (16 + 8) = 56.
uint64_t ValueSize(const base::Value& v) {
  if (const std::string* s = v.string()) return s->size();
  if (const base::Bytes* b = v.bytes()) return b->data.size();
  uint64_t n = 8;
  if (const base::Value::List* l = v.list()) {
    for (const base::Value& item : *l) n += 16 + ValueSize(item);
  } else if (const base::Value::Map* m = v.map()) {
    for (const auto& [k, item] : *m) n += 16 + k.size() + ValueSize(item);
  }
  return n;
}

}  // namespace

uint64_t EntrySize(std::string_view key, const ModelContext::Stored& value) {
  return key.size() + (value ? ValueSize(*value) : 8);
}

ModelContext::ModelContext(sdk::driver::App& app, base::Context logger_ctx, uint64_t max_bytes,
                           std::function<base::Clock::time_point()> clock)
    : cache_key_("model-context:" + std::to_string(g_next_id.fetch_add(1))),
      logger_ctx_(std::move(logger_ctx)),
      app_(app),
      max_bytes_(max_bytes),
      refusals_(kRefusalWarningEvery, std::move(clock)) {}

std::shared_ptr<ModelContext> NewModelContext(sdk::driver::App& app, const base::Context& log_ctx,
                                              uint64_t max_bytes) {
  return std::make_shared<ModelContext>(app, logger::NewModuleContext(log_ctx, "数据上下文"), max_bytes);
}

base::Status ModelContext::Put(const std::string& key, Stored value) {
  const uint64_t size = EntrySize(key, value);
  // Allocated before the lock is taken, to keep the exclusive section short.
  auto stored = std::make_shared<const Stored>(std::move(value));
  uint64_t used = 0;
  {
    std::unique_lock lock(lock_);
    auto it = data_.find(key);
    const uint64_t replaced = it == data_.end() ? 0 : it->second.size;
    // What the other entries hold: a replaced entry's size is credited first, so overwriting a
    // value with a smaller one frees room.
    used = bytes_ - replaced;
    // Testing size first keeps the unsigned max_bytes_ - size from wrapping. With a limit of 100,
    // 90 in use and an old entry of 30, used is 60: a new entry of 35 fits (60 <= 65), one of 45
    // does not (60 > 55), and the old entry then stays.
    if (max_bytes_ == 0 || (size <= max_bytes_ && used <= max_bytes_ - size)) {
      bytes_ = used + size;
      if (it == data_.end()) {
        data_.emplace(key, Entry{std::move(stored), size});
      } else {
        it->second = Entry{std::move(stored), size};
      }
      return base::Ok();
    }
  }
  // Reached with the lock released, so logging does not hold up other callers. Only the warning is
  // rate-limited; the error is returned for each refusal.
  if (auto held_back = refusals_.Allow()) {
    logger::WarnContext(logger_ctx_,
                        "保存数据被拒绝: 数据上下文已用 %d 字节, 再存 %d 字节将超过 server.tableStoreMaxBytes 限定的 %d "
                        "字节 (上次提示以来另有 %d 次被拒绝)",
                        used, size, max_bytes_, *held_back);
  }
  return base::Errorf("保存数据失败: 数据上下文将超过 server.tableStoreMaxBytes 限定的 %d 字节 (已用 %d 字节, 本条 %d "
                      "字节), 未保存",
                      max_bytes_, used, size);
}

bool ModelContext::ContainsKey(const std::string& key) const {
  std::shared_lock lock(lock_);
  return data_.contains(key);
}

std::optional<ModelContext::Stored> ModelContext::Get(const std::string& key) const {
  std::shared_ptr<const Stored> v;
  {
    std::shared_lock lock(lock_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    // Sharing ownership keeps the value alive if another thread replaces or removes the entry
    // before the copy below is made.
    v = it->second.value;
  }
  return *v;
}

void ModelContext::Remove(const std::string& key) {
  std::unique_lock lock(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return;
  // Must come before the erase, which invalidates the iterator.
  bytes_ -= it->second.size;
  data_.erase(it);
}

std::optional<ModelContext::Stored> ModelContext::GetAndRemove(const std::string& key) {
  std::shared_ptr<const Stored> v;
  {
    // One holding of the lock: of two concurrent callers exactly one gets it.
    std::unique_lock lock(lock_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    v = std::move(it->second.value);
    bytes_ -= it->second.size;
    data_.erase(it);
  }
  // Copied rather than moved out, since the value is const and a concurrent Get may still be
  // reading it.
  return *v;
}

uint64_t ModelContext::bytes() const {
  std::shared_lock lock(lock_);
  return bytes_;
}

base::Status ModelContext::ReportCommand(const std::string& serial_no, const std::string& table,
                                         const std::string& state, const std::string& result) {
  if (base::TrimSpace(table).empty()) {
    logger::ErrorContext(logger_ctx_, "上报指令执行结果, 参数 'table' 的值不能空");
    return base::Error("上报指令执行结果函数中的 'table' 参数的值不能空");
  }
  sdk::driver::Log log;
  log.serial_no = serial_no;
  log.status = state;
  // Milliseconds since the epoch, not seconds.
  log.unix_time = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Cut as log lines are: the text is the script's.
  base::AppendLimited(log.desc, result, logger::kLogTextLimit);
  base::Status st = base::Ok();
  {
    // The inner block ends the yield as soon as the call is over, before the error handling.
    scriptlib::engine::ExecutionSlots::Yield away;  // a call to the driver manager
    st = app_.RunLog(base::Context::Background(), log);
  }
  if (!st.ok()) {
    logger::ErrorContext(logger_ctx_, "上报指令执行结果失败, result = %+v, %+v", log, st.error());
    return st.error();
  }
  return base::Ok();
}

engine::JsValue ModelContext::ToObject(engine::Runtime& rt) {
  engine::Runtime::Lock lock(rt);
  // The six functions are made once per runtime and store, together with a
  // script function that makes a new object holding them: each call gets
  // its own object for the price of one call into the engine.
  JSValueRef maker = rt.HostValueRef(cache_key_);
  if (maker == nullptr) {
    engine::JsValue made = MakeObjectMaker(rt);
    // The failure is not cached: this caller gets an empty object without functions, and the next
    // call tries again.
    if (made.missing()) return rt.MakeObject();
    rt.SetHostValue(cache_key_, made.ref());
    maker = made.ref();
  }
  // The maker takes no arguments and returns a fresh object, so properties a script adds to one
  // context object do not show up in another.
  JSValueRef obj = JSObjectCallAsFunction(rt.ctx(), const_cast<JSObjectRef>(maker), nullptr, 0, nullptr, nullptr);
  return obj == nullptr ? rt.MakeObject() : engine::JsValue(rt, obj);
}

engine::JsValue ModelContext::MakeObjectMaker(engine::Runtime& rt) {
  // Works only while a shared_ptr owns the store, as NewModelContext arranges. Each function
  // captures this reference.
  std::shared_ptr<ModelContext> self = shared_from_this();
  engine::Runtime* r = &rt;
  engine::NativeFunction impl[] = {
      // put(key, value)
      [self](const engine::CallArgs& args) -> JSValueRef {
        // An invalid key or an omitted value is only logged, and the script carries on. Only a
        // refusal by Put, such as a full store, throws into the script.
        if (!ValidKey(args)) {
          logger::WarnContext(self->logger_ctx_, "保存数据: key 无效");
        } else if (!args.has(1)) {
          logger::WarnContext(self->logger_ctx_, "保存数据: value 不能为空");
        } else if (base::Status st = self->Put(KeyOf(args), Copy(args, 1)); !st.ok()) {
          args.Throw(st.error().message());
        }
        return nullptr;
      },
      // containsKey(key)
      [self](const engine::CallArgs& args) -> JSValueRef {
        if (!ValidKey(args)) {
          logger::WarnContext(self->logger_ctx_, "判断数据是否存在: key 无效");
          return JSValueMakeBoolean(args.ctx(), false);
        }
        return JSValueMakeBoolean(args.ctx(), self->ContainsKey(KeyOf(args)));
      },
      // get(key)
      [self, r](const engine::CallArgs& args) -> JSValueRef {
        if (!ValidKey(args)) {
          logger::WarnContext(self->logger_ctx_, "获取数据: key 无效");
          return nullptr;
        }
        return ToScript(*r, self->Get(KeyOf(args)));
      },
      // remove(key)
      [self](const engine::CallArgs& args) -> JSValueRef {
        if (!ValidKey(args)) {
          logger::WarnContext(self->logger_ctx_, "删除数据: key 无效");
        } else {
          self->Remove(KeyOf(args));
        }
        return nullptr;
      },
      // getAndRemove(key)
      [self, r](const engine::CallArgs& args) -> JSValueRef {
        if (!ValidKey(args)) {
          logger::WarnContext(self->logger_ctx_, "获取并删除数据: key 无效");
          return nullptr;
        }
        return ToScript(*r, self->GetAndRemove(KeyOf(args)));
      },
      // reportCommand(serialNo, table, state, result)
      [self, r](const engine::CallArgs& args) -> JSValueRef {
        engine::JsValue result = args.arg(3);
        std::string text = result.IsValid() ? result.ToString() : std::string();
        base::Status st = self->ReportCommand(TextArg(args, 0), TextArg(args, 1), TextArg(args, 2), text);
        // Handed back as an Error object instead of thrown, unlike in put, so the script has to
        // look at the return value.
        if (!st.ok()) return r->MakeError(st.error().message()).ref();
        return nullptr;
      },
  };
  std::vector<engine::JsValue> fns;
  // Pairs functions with names by position. The order of impl, of kFunctionNames and of the
  // factory's parameters must agree, or a script would call the wrong function.
  for (size_t i = 0; i < std::size(impl); ++i) fns.push_back(rt.MakeFunction(kFunctionNames[i], std::move(impl[i])));
  // The outer function receives the six native functions once, and the inner one it returns keeps
  // them in its closure. That inner function is the maker ToObject caches.
  auto factory = rt.Run(
      "(function (put, containsKey, get, remove, getAndRemove, reportCommand) {"
      "  return function () {"
      "    return {put, containsKey, get, remove, getAndRemove, reportCommand};"
      "  };"
      "})",
      "context-object");
  // The empty value tells ToObject that no maker could be built.
  if (!factory.ok()) return {};
  auto maker = rt.Call(*factory, engine::JsValue(), std::span<const engine::JsValue>(fns));
  if (!maker.ok()) return {};
  return *maker;
}

}  // namespace trel::internal::tablestore
