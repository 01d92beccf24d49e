#include "internal/runtime/vm_pool.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/format.h"
#include "logger/logger.h"
#include "metrics/ingestor.h"

namespace trel::internal::runtime {
namespace {

// Tearing a runtime down (its whole heap) takes milliseconds; the pool's
// surplus is handed to this thread so that no request waits for it.
class Dropper {
 public:
  static Dropper& Get() {
    static Dropper d;
    return d;
  }

  void Drop(std::vector<std::unique_ptr<ScriptVM>> vms) {
    if (vms.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (auto& vm : vms) queue_.push_back(std::move(vm));
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_one();
  }

  ~Dropper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      std::unique_ptr<ScriptVM> vm = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      vm.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<ScriptVM>> queue_;  // guarded by mu_
  bool stop_ = false;                            // guarded by mu_
  std::thread thread_;                           // started on first use; guarded by mu_
};

}  // namespace

void DropLater(std::vector<std::unique_ptr<ScriptVM>> vms) { Dropper::Get().Drop(std::move(vms)); }

VmPool::VmPool(const ScriptOwner& owner, std::shared_ptr<const Program> program, VmSetup setup,
               ScriptLimits limits, AnswerReaderMaker make_answer_reader)
    : group_(owner.group),
      kind_(owner.kind),
      table_(owner.table),
      program_(std::move(program)),
      setup_(std::move(setup)),
      limits_(limits),
      make_answer_reader_(make_answer_reader),
      held_(metrics::Ingestor().runtimes.With({table_})) {}

VmPool::~VmPool() { held_.Add(-static_cast<int64_t>(idle_.size())); }

void VmPool::Drop(std::vector<std::unique_ptr<ScriptVM>> vms) {
  if (vms.empty()) return;
  held_.Add(-static_cast<int64_t>(vms.size()));
  DropLater(std::move(vms));
}

std::vector<std::unique_ptr<ScriptVM>> VmPool::TakeExpired(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<ScriptVM>> expired;
  // Oldest first: idle_ is ordered by the time of return.
  size_t n = 0;
  while (n < idle_.size() && (now - idle_[n].since > kIdleTtl || idle_.size() - n > kMaxIdle)) ++n;
  for (size_t i = 0; i < n; ++i) expired.push_back(std::move(idle_[i].vm));
  idle_.erase(idle_.begin(), idle_.begin() + n);
  return expired;
}

base::Result<std::unique_ptr<ScriptVM>> VmPool::Get() {
  std::unique_ptr<ScriptVM> vm;
  std::vector<std::unique_ptr<ScriptVM>> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    expired = TakeExpired(std::chrono::steady_clock::now());
    if (!idle_.empty()) {
      // The runtime this thread gave back last, if idle: the engine has this
      // thread's state for it already, and its memory is in this
      // processor's caches. Otherwise the one given back last.
      auto it = idle_.end() - 1;
      for (auto i = idle_.rbegin(); i != idle_.rend(); ++i) {
        if (i->last_thread == std::this_thread::get_id()) {
          it = i.base() - 1;
          break;
        }
      }
      vm = std::move(it->vm);
      idle_.erase(it);
    }
  }
  Drop(std::move(expired));
  if (vm) return vm;
  uint32_t n = created_.fetch_add(1) + 1;
  logger::Infof("create a new vm: %d", n);
  ASSIGN_OR_RETURN(vm, ScriptVM::New({.group = group_, .kind = kind_, .table = table_}, program_, limits_, make_answer_reader_));
  held_.Add(1);
  if (setup_) setup_(*vm);
  return vm;
}

void VmPool::Put(std::unique_ptr<ScriptVM> vm) {
  if (!vm) return;
  std::vector<std::unique_ptr<ScriptVM>> expired;
  // Calls that touched much memory, or ran long enough to have made much
  // (what they touched may have been memory freed before), leave their
  // garbage in the runtime, which an idle runtime never collects.
  const engine::Runtime::Activity did = vm->runtime().TakeActivity();
  if (!vm->stopped() && (did.touched >= kCollectAfterBytes || did.longest >= kCollectAfterCall) &&
      vm->runtime().Collect() > kKeepHeap) {
    expired.push_back(std::move(vm));
    Drop(std::move(expired));
    return;
  }
  if (vm->stopped()) {
    expired.push_back(std::move(vm));
    Drop(std::move(expired));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    idle_.push_back(Idle{std::move(vm), now, std::this_thread::get_id()});
    expired = TakeExpired(now);
  }
  Drop(std::move(expired));
}

size_t VmPool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

VmPool::Lease& VmPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (vm_ && pool_ != nullptr) pool_->Put(std::move(vm_));
    pool_ = other.pool_;
    vm_ = std::move(other.vm_);
  }
  return *this;
}

VmPool::Lease::~Lease() {
  if (vm_ && pool_ != nullptr) pool_->Put(std::move(vm_));
}

base::Result<VmPool::Lease> VmPool::Borrow() {
  ASSIGN_OR_RETURN(std::unique_ptr<ScriptVM> vm, Get());
  return Lease(this, std::move(vm));
}

base::Result<std::unique_ptr<VmPool>> NewVmPool(const ScriptOwner& owner, std::string_view script, VmSetup setup, ScriptLimits limits,
                                                AnswerReaderMaker make_answer_reader) {
  auto program = CompileScript(script, kParseScriptName);
  if (!program.ok()) return base::Errorf("解析数据处理脚本失败, %+v", program.error());
  return std::make_unique<VmPool>(owner, std::move(program).value(), std::move(setup), limits, make_answer_reader);
}

}  // namespace trel::internal::runtime
