// The pool of a table's parse-script runtimes.
//
//   ASSIGN_OR_RETURN(auto pool, NewVmPool({.kind = kParseScriptKind, .table = table}, script_text));
//   {
//     ASSIGN_OR_RETURN(VmPool::Lease vm, pool->Borrow());   // back to the pool at scope end
//     ASSIGN_OR_RETURN(auto answer, vm->Call({ctx_object, request_object}));
//   }
//
// The pool keeps no minimum and no maximum of runtimes in use: Get makes a
// new runtime whenever none is idle (logging "create a new vm: %d" with the
// pool's running count), so requests of a table run in parallel, each in a
// runtime of its own. A thread gets back the runtime it used last when that
// one is idle (the engine keeps per-thread state for a runtime, and moving
// between threads costs), else the one returned last. Idle runtimes are
// dropped when there are more than kMaxIdle of them or when one has not been
// used for kIdleTtl, so a burst of requests does not keep its memory for
// ever; the teardown runs on a thread of its own, never on a request's.
// A runtime whose call was stopped by a limit (ScriptVM::stopped) is
// dropped rather than taken back. One whose calls touched much memory or
// one of which ran long (engine::Runtime::TakeActivity: kCollectAfterBytes,
// kCollectAfterCall) is collected before it goes back, and dropped when
// its heap is still over kKeepHeap, so that idle runtimes do not keep the
// garbage, nor the heap, of a large request.
//
// The runtimes a pool holds (idle or handed out) are the gauge
// trelmovan_ingestor_runtimes{table}, kept as they are made and dropped.
//
// Thread-safe. The pool must outlive the runtimes it hands out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "internal/runtime/script_vm.h"
#include "metrics/metrics.h"

namespace trel::internal::runtime {

// Runs on every runtime the pool makes, before it is handed out: the place
// for extra globals (the platform client, for instance). It deals with its
// own failures (log them; the runtime is handed out anyway).
using VmSetup = std::function<void(ScriptVM&)>;

class VmPool {
 public:
  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::minutes kIdleTtl{10};
  static constexpr uint64_t kCollectAfterBytes = 16u << 20;
  static constexpr std::chrono::milliseconds kCollectAfterCall{20};
  static constexpr uint64_t kKeepHeap = 32u << 20;

  // `owner`, `limits` and `make_answer_reader`: every runtime's (ScriptVM::New).
  VmPool(const ScriptOwner& owner, std::shared_ptr<const Program> program, VmSetup setup = nullptr,
         ScriptLimits limits = {}, AnswerReaderMaker make_answer_reader = nullptr);
  ~VmPool();
  VmPool(const VmPool&) = delete;
  VmPool& operator=(const VmPool&) = delete;

  // An idle runtime, or a new one. A runtime that cannot be made (its
  // top-level code throws, it has no `handler`, ...) is never handed out:
  // the error is ScriptVM::New's, and the next Get tries again.
  base::Result<std::unique_ptr<ScriptVM>> Get();
  // Returns a runtime for reuse. A runtime whose last call failed is fine
  // to return: it stays usable; one that was stopped() is dropped.
  void Put(std::unique_ptr<ScriptVM> vm);

  // A runtime that goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(VmPool* pool, std::unique_ptr<ScriptVM> vm) : pool_(pool), vm_(std::move(vm)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    ScriptVM* operator->() const { return vm_.get(); }
    ScriptVM& operator*() const { return *vm_; }

   private:
    VmPool* pool_;
    std::unique_ptr<ScriptVM> vm_;
  };
  base::Result<Lease> Borrow();

  // Runtimes made so far (the factory's counter).
  uint32_t created() const { return created_.load(); }
  size_t idle() const;
  const std::string& kind() const { return kind_; }
  const std::string& table() const { return table_; }

 private:
  struct Idle {
    std::unique_ptr<ScriptVM> vm;
    std::chrono::steady_clock::time_point since;
    std::thread::id last_thread;  // the thread that gave it back
  };
  // Takes out the idle runtimes that have waited too long or are too many;
  // the caller hands them to the dropping thread outside the lock.
  std::vector<std::unique_ptr<ScriptVM>> TakeExpired(std::chrono::steady_clock::time_point now);
  // Hands `vms` to the dropping thread; they leave the pool's count.
  void Drop(std::vector<std::unique_ptr<ScriptVM>> vms);

  const std::string group_;
  const std::string kind_;
  const std::string table_;
  const std::shared_ptr<const Program> program_;
  const VmSetup setup_;
  const ScriptLimits limits_;
  const AnswerReaderMaker make_answer_reader_;
  std::atomic<uint32_t> created_{0};
  metrics::Gauge& held_;  // the runtimes this pool holds, idle or handed out
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_; the most recently used last
};

// Hands runtimes over to the thread that tears them down (started on first
// use, joined at process exit), so that the caller does not wait for it.
// Any thread; the runtimes must not be in use.
void DropLater(std::vector<std::unique_ptr<ScriptVM>> vms);

// Compiles the parse script (strict mode, name "script") and makes the
// pool. A compile error fails with "解析数据处理脚本失败, %+v".
base::Result<std::unique_ptr<VmPool>> NewVmPool(const ScriptOwner& owner,
                                                std::string_view script, VmSetup setup = nullptr,
                                                ScriptLimits limits = {},
                                                AnswerReaderMaker make_answer_reader = nullptr);

}  // namespace trel::internal::runtime
