// Inside the driver-manager link (client.h): the connection and the state
// shared by the connection loop (client.cc) and the request streams
// (streams.cc). Not for use outside this library.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/thread_group.h"
#include "sdk/driver/client.h"
#include "sdk/driver/device_index.h"
#include "sdk/driver/proto/driver.grpc.pb.h"

namespace trel::sdk::driver {

namespace pb = ::driver;

// The settings the link uses, read from Cfg() when needed.
struct LinkSettings {
  std::string target;  // host:port
  std::chrono::nanoseconds request_time{0};
  int64_t retry = 0;
  std::chrono::nanoseconds wait_time{0};
  std::chrono::nanoseconds timeout{0};
  int64_t limit_bytes = 0;
  std::string service_id;
  std::string project;
  std::string driver_id;
  std::string driver_name;
};
LinkSettings ReadSettings();
// The driver group id now ("" when none); a start request may replace it.
std::string CurrentGroup();
void ReplaceGroup(const std::string& group);
// A fresh root context carrying the module name and, when there is one, the
// current group, for log lines.
base::Context LogContext(const std::string& module);

// A failed call in the form the platform's services print:
// "rpc error: code = Unavailable desc = ...".
base::Error RpcError(const grpc::Status& status);
// The error of a call on a connection that was closed.
base::Error ClosingError();

// One gRPC connection to the manager. Every call registers its
// ClientContext while it runs, so that Close() ends them all at once
// (streams included); calls after Close() fail with ClosingError().
class ManagerConnection {
 public:
  ManagerConnection(std::shared_ptr<grpc::Channel> channel, int64_t max_message_bytes);
  ~ManagerConnection();

  struct Lease {
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<pb::DriverService::Stub> stub;
    explicit operator bool() const { return stub != nullptr; }
  };
  // Registers `call` and hands out the stub; empty once closed.
  Lease Acquire(grpc::ClientContext* call);
  void Release(grpc::ClientContext* call);
  // Cancels every registered call and lets the channel go when the last
  // lease ends. Idempotent.
  void Close();
  bool closed() const;
  int64_t max_message_bytes() const { return max_message_bytes_; }

  // Waits until the channel is connected; fails at once when it is in
  // transient failure (the manager unreachable) or the connection closed.
  base::Status WaitReady(const Lease& lease) const;

  // One unary call under `ctx` (deadline and cancellation). `start` begins
  // the asynchronous call: start(async_stub, client_context, done).
  using Start = std::function<void(pb::DriverService::Stub::async_interface*, grpc::ClientContext*,
                                   std::function<void(grpc::Status)>)>;
  base::Status Unary(const base::Context& ctx, const Start& start);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<grpc::ClientContext*> calls_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb::DriverService::Stub> stub_;
  const int64_t max_message_bytes_;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(App& a, Driver& d) : app(a), driver(d) {}

  App& app;
  Driver& driver;

  // `lock` guards `conn` (the connection and its stub).
  std::shared_mutex lock;
  std::shared_ptr<ManagerConnection> conn;

  DeviceIndex devices;
  std::atomic<int32_t> stream_count{0};
  // Whether a stream has been open since Start: one that opens when none is
  // open after that counts as the link made again (manager_reconnects).
  std::atomic<bool> streamed{false};

  std::mutex life_mu;
  bool started = false;
  base::CancelFunc clean;  // cancels the connection loop
  std::thread loop_thread;

  // The driver's lifecycle. Start requests and the process's stop call the
  // driver under `lifecycle_mu`, so it never starts and stops at once. Start
  // requests are numbered as they arrive (in the start stream's receiving
  // loop); one that finds a later one applied already leaves the driver as
  // it is, so the last configuration wins whatever order the tasks run in.
  std::mutex lifecycle_mu;
  std::atomic<uint64_t> start_requests{0};
  uint64_t applied_start = 0;   // guarded by lifecycle_mu
  bool driver_stopped = false;  // guarded by lifecycle_mu: the process is stopping

  // Threads of the request tasks (a start or stop request each), joined
  // when the client goes.
  net::ThreadGroup tasks;
  // Request tasks running now, for a stop that lets them finish.
  std::mutex running_mu;
  std::condition_variable running_cv;
  size_t running = 0;  // guarded by running_mu

  // The current connection, or nullptr before the first one.
  std::shared_ptr<ManagerConnection> Current();

  void Loop(const base::Context& ctx);
  base::Status RunOnce(const base::Context& ctx);
  base::Status ConnDriver();
  void CloseConnection();
  void HealthCheck(const base::Context& run_ctx);

  // The seven supervisors of one connection (streams.cc).
  std::vector<std::thread> StartSupervisors(const base::Context& run_ctx);

  // Runs `fn` on a thread of `tasks`; false when no thread could be had
  // (fn was not run).
  bool Spawn(std::function<void()> fn);
  // Waits for the tasks to end; no task runs after it.
  void WaitTasks();
};

}  // namespace trel::sdk::driver
