/*
 * Keeps script runtimes for reuse, all made from one compiled program. Borrow wraps the runtime
 * from Get in a Lease, which hands it back through Put when destroyed or overwritten. The mutex
 * guards the idle list, and surplus or aged runtimes are removed only during Get and Put, so an
 * unused pool keeps what it holds.
 */
#include "internal/service/vm_pool.h"

#include "base/format.h"
#include "logger/logger.h"

namespace trel::internal::service {

VmPool::VmPool(std::string kind, std::string table, std::shared_ptr<const Program> program, VmSetup setup)
    : kind_(std::move(kind)), table_(std::move(table)), program_(std::move(program)), setup_(std::move(setup)) {}

// The caller must hold mu_. Entries go from the front until one is both young enough and within
// kMaxIdle: with two too many, the two oldest go even if fresh.
std::vector<VmPool::Idle> VmPool::TakeExpired(std::chrono::steady_clock::time_point now) {
  std::vector<Idle> expired;
  // Oldest first: idle_ is ordered by the time of return.
  size_t n = 0;
  while (n < idle_.size() && (now - idle_[n].since > kIdleTtl || idle_.size() - n > kMaxIdle)) ++n;
  if (n > 0) {
    expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(idle_.begin() + n));
    idle_.erase(idle_.begin(), idle_.begin() + n);
  }
  return expired;
}

base::Result<std::unique_ptr<ScriptVM>> VmPool::Get() {
  // Declared outside the locked block, so on the early return too the lock is released before
  // these runtimes are destroyed.
  std::vector<Idle> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    expired = TakeExpired(std::chrono::steady_clock::now());
    if (!idle_.empty()) {
      // Takes the most recently returned runtime, which lets the rarely needed ones at the front
      // age out.
      std::unique_ptr<ScriptVM> vm = std::move(idle_.back().vm);
      idle_.pop_back();
      return vm;
    }
  }
  expired.clear();  // runtimes are dropped outside the lock
  uint32_t n = created_.fetch_add(1) + 1;
  logger::Infof("create a new vm: %d", n);
  ASSIGN_OR_RETURN(std::unique_ptr<ScriptVM> vm, ScriptVM::New(kind_, table_, program_));
  // Runs for new runtimes only; a reused one keeps what its first setup did.
  if (setup_) setup_(*vm);
  return vm;
}

void VmPool::Put(std::unique_ptr<ScriptVM> vm) {
  if (!vm) return;
  std::vector<Idle> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read under the lock, so entries are appended in time order, as TakeExpired requires.
    auto now = std::chrono::steady_clock::now();
    idle_.push_back(Idle{std::move(vm), now});
    expired = TakeExpired(now);
  }
}

size_t VmPool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

VmPool::Lease& VmPool::Lease::operator=(Lease&& other) noexcept {
  // Without this test a self-assignment would return the lease's own runtime to the pool.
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

base::Result<std::unique_ptr<VmPool>> NewVmPool(std::string_view kind, std::string_view table,
                                                std::string_view script, VmSetup setup) {
  // Compiling here reports a broken script when the pool is made, not at the first Borrow.
  auto program = CompileScript(script, kParseScriptName);
  if (!program.ok()) return base::Errorf("解析数据处理脚本失败, %+v", program.error());
  return std::make_unique<VmPool>(std::string(kind), std::string(table), std::move(program).value(),
                                  std::move(setup));
}

}  // namespace trel::internal::service
