// The link with the platform's driver manager (gRPC service
// driver.DriverService).
//
// A Client keeps one connection to the manager for the life of the process:
// it connects (plaintext HTTP/2, without waiting for the manager to be
// reachable), keeps the seven request streams open (schema, start, run,
// write tag, batch run, debug, HTTP proxy), serves every request the
// manager pushes on them by calling the Driver in a thread of its own, and
// checks the manager's health of this driver every "driverGrpc.waitTime".
// The connection is torn down and made again after "driverGrpc.waitTime"
// when the health requests fail "driverGrpc.health.retry" + 1 times in a
// row, when the manager answers SERVICE_UNKNOWN, or when fewer than seven
// streams are open at a stream check.
//
//   Client client(app, driver);
//   client.Start();                   // returns at once
//   ...
//   RETURN_IF_ERROR(client.RunLog(ctx, log));
//   client.Stop();
//
// Settings come from Cfg() (the DriverGrpc section, the service, project
// and driver ids); they are read when used, so a client started after a
// change of Cfg() sees it.
//
// Threads: every member may be called from any thread. The unary calls
// block the caller for the call's duration, bounded by the caller's context
// (deadline and cancellation). Requests of the manager run in threads of
// their own, any number at once, each under the time limit
// "driverGrpc.timeout"; replies on one stream are sent one at a time.
//
// Lifetime: `app` and `driver` must outlive the client. Stop() returns
// promptly; the destructor stops the client and then waits for every thread
// it started, including requests of the manager still running in the driver.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/reporter.h"
#include "sdk/driver/types.h"

namespace trel::sdk::driver {

// The number of request streams kept open per connection.
inline constexpr int kExpectedStreams = 7;

// The answer to a start request that comes while the process stops.
inline constexpr const char* kDriverStopping = "驱动正在停止";

// Error message of the unary calls before the first connection was made.
inline constexpr const char* kNotConnected = "驱动管理连接未建立";

class Client {
 public:
  Client(App& app, Driver& driver);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the connection loop in a thread of its own and returns at once.
  // Called once.
  void Start();
  // Ends the connection loop and closes the connection; calls in flight on
  // it fail at once. Does not wait for requests still running in the driver.
  // Idempotent.
  void Stop();

  // The process's stop of the driver: waits for a start request the driver
  // is serving, stops the driver and turns every later start request away
  // (code 400, kDriverStopping), so nothing starts it again. Returns the
  // driver's Stop result.
  base::Status StopDriver(const base::Context& ctx);

  // Waits until no request of the manager is running in the driver any
  // more (commands finish and send their run logs meanwhile) or `ctx` is
  // done; returns how many still run. Call before Stop.
  size_t Drain(const base::Context& ctx);

  // Reports an event (unary "Event"). Fails with "表、设备或事件ID为空"
  // before sending when the table, device or event id is empty.
  base::Status WriteEvent(const base::Context& ctx, const Event& event);
  // Reads the platform record of a device (unary "FindTableData") and
  // decodes its JSON answer into *dst (left as it is when the answer is
  // empty). Fails with "设备ID为空", or "解析请求结果错误: %v" when the
  // answer does not decode.
  base::Status FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                          base::Value* dst);
  // Writes a command run log (unary "CommandLog"). Fails with "流水号为空".
  base::Status RunLog(const base::Context& ctx, const Log& log);
  // Updates a platform record (unary "UpdateTableData") and decodes the
  // answer into *dst when it is given and the answer is not empty. Fails
  // with "表或记录id为空".
  base::Status UpdateTableData(const base::Context& ctx, const TableData& data, base::Value::Map* dst);
  // Every unary call also fails with the transport's error ("rpc error:
  // code = ... desc = ..."), with the manager's `info` text unchanged when
  // it answers status false, and with kNotConnected before the first
  // connection.

  // The device-to-table index of the last accepted start request.
  DeviceTables TableOf(const std::string& device) const;
  std::optional<std::string> LastTableOf(const std::string& device) const;
  std::set<std::string> TablesOf(const std::string& device) const;

  // Request streams open now.
  int StreamCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace trel::sdk::driver
