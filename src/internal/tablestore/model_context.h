// The key/value store that all scripts of one table share, across requests,
// commands and runtimes, and the context object through which a script
// sees it.
//
//   auto store = NewModelContext(app, log_ctx);   // one per table
//   engine::JsValue ctx = store->ToObject(vm->runtime());   // one per script call
//   vm->Call({ctx, request});
//
//   script: context.put('last', {t: 21.5}); context.get('last').t   // 21.5
//
// Keys are the script string form of what the script passes (the number 1
// and the string "1" name one entry). Values are copied when stored, in
// host form (objects as maps of their own enumerable properties, arrays as
// lists, Buffers as bytes), so no runtime ever sees another runtime's live
// objects; `get` makes a fresh script value in the calling runtime. The
// copy keeps undefined apart from null; functions and symbols inside
// objects become null, Dates their ISO text.
//
// The store is bounded (max_bytes, "server.tableStoreMaxBytes"): entries
// count for their key and the text, numbers and bytes of their value, with
// a little for each item (EntrySize). A `put` that would pass the bound
// stores nothing and throws an error the script can catch; the store logs
// one warning a minute at most while it refuses, with how many it refused.
//
// Thread-safe: a reader/writer lock guards the entries; the store is used
// by the parse runtimes and the command runtime of its table at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "logger/throttle.h"
#include "scriptlib/engine/runtime.h"
#include "sdk/driver/driver.h"

namespace trel::internal::tablestore {

namespace engine = scriptlib::engine;

// The bytes a table's store may hold when the configuration sets none.
inline constexpr uint64_t kDefaultMaxBytes = 64u << 20;

class ModelContext : public std::enable_shared_from_this<ModelContext> {
 public:
  // A stored value: nullopt stands for undefined.
  using Stored = std::optional<base::Value>;

  // Use NewModelContext.
  ModelContext(sdk::driver::App& app, base::Context logger_ctx, uint64_t max_bytes,
               std::function<base::Clock::time_point()> clock = nullptr);
  ModelContext(const ModelContext&) = delete;
  ModelContext& operator=(const ModelContext&) = delete;

  // A new script object for `rt` with the functions put, containsKey, get,
  // remove, getAndRemove and reportCommand, in that order. The object keeps
  // this store alive.
  engine::JsValue ToObject(engine::Runtime& rt);

  // The operations behind those functions, on normalised keys. Put fails,
  // storing nothing, when the entry would take the store past its bound
  // (the error is the one the script gets).
  base::Status Put(const std::string& key, Stored value);
  bool ContainsKey(const std::string& key) const;
  // The entry, or nullopt when there is none.
  std::optional<Stored> Get(const std::string& key) const;
  void Remove(const std::string& key);
  std::optional<Stored> GetAndRemove(const std::string& key);
  // Sends a command run log through App::RunLog. The table (trimmed) must not
  // be empty. Returns the error the script gets as an error object.
  base::Status ReportCommand(const std::string& serial_no, const std::string& table, const std::string& state,
                             const std::string& result);

  const base::Context& logger_ctx() const { return logger_ctx_; }
  // What the entries count for now (EntrySize), and the bound (0: none).
  uint64_t bytes() const;
  uint64_t max_bytes() const { return max_bytes_; }

 private:
  // The script function that makes context objects for `rt`.
  engine::JsValue MakeObjectMaker(engine::Runtime& rt);

  // Names this store's cached functions in a runtime; unique across the
  // lifetimes of all stores.
  const std::string cache_key_;
  const base::Context logger_ctx_;
  sdk::driver::App& app_;
  const uint64_t max_bytes_;
  mutable std::shared_mutex lock_;
  // Values are immutable once stored: readers convert them outside the lock.
  struct Entry {
    std::shared_ptr<const Stored> value;
    uint64_t size = 0;  // EntrySize
  };
  std::unordered_map<std::string, Entry> data_;  // guarded by lock_
  uint64_t bytes_ = 0;                           // guarded by lock_; the entries' sizes
  logger::Throttle refusals_;                    // of the warning about refused puts
};

// What an entry counts for against the store's bound: the key, the text of
// strings and map keys, the bytes of byte strings, 8 bytes for every other
// value and 16 for each item of a list or map.
uint64_t EntrySize(std::string_view key, const ModelContext::Stored& value);

// A new, empty store of at most `max_bytes` (0: no bound) whose log lines
// carry the attributes of `log_ctx` (the driver's group and project) and
// the module "数据上下文".
std::shared_ptr<ModelContext> NewModelContext(sdk::driver::App& app, const base::Context& log_ctx,
                                              uint64_t max_bytes = kDefaultMaxBytes);

}  // namespace trel::internal::tablestore
