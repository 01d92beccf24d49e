// The two interfaces between the driver framework and a driver.
//
// `Driver` is what a driver implements; the framework calls it when the
// driver manager asks (schema, start, stop, commands, debug, proxy).
// `App` is what the framework offers the driver: publishing points, warnings
// and log messages, command run logs and events, platform records.
//
// Every operation may be called from any thread; implementations are safe
// for concurrent use unless they say otherwise.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "sdk/driver/types.h"

namespace trel::sdk::driver {

class App;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<base::Value> BatchRun(const base::Context& ctx, App& app, const BatchCommand& cmd) = 0;
  virtual base::Result<base::Value> Debug(const base::Context& ctx, App& app, const std::string& data) = 0;
  virtual base::Result<base::Value> HttpProxy(const base::Context& ctx, App& app, const std::string& type,
                                              const Headers& headers, const std::string& data) = 0;
  virtual base::Result<base::Value> Run(const base::Context& ctx, App& app, const Command& cmd) = 0;
  virtual base::Result<std::string> Schema(const base::Context& ctx, App& app) = 0;
  // `config` is the driver-instance configuration document, unchanged.
  virtual base::Status Start(const base::Context& ctx, App& app, const std::string& config) = 0;
  virtual base::Status Stop(const base::Context& ctx, App& app) = 0;
  virtual base::Result<base::Value> WriteTag(const base::Context& ctx, App& app, const Command& cmd) = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Reads one platform record of the device; its JSON answer goes to `dst`.
  virtual base::Status FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                                  base::Value* dst) = 0;
  virtual std::string GetProjectId() const = 0;
  // Publish a log message for a device on the queue (topic "logs"/project/level/table/device).
  virtual void LogDebug(const std::string& table, const std::string& id, const base::Value& message) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const base::Value& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const base::Value& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const base::Value& message) = 0;
  virtual base::Status RunLog(const base::Context& ctx, const Log& log) = 0;
  // Runs the driver until the process is told to stop; does not return.
  virtual void Start(Driver& driver) = 0;
  virtual base::Status UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                       const base::Value::Map& fields) = 0;
  virtual base::Status WriteEvent(const base::Context& ctx, const Event& event) = 0;
  virtual base::Status WritePoints(const base::Context& ctx, const Point& point) = 0;
  // WritePoints for a caller that does not wait for the broker: `done` gets
  // its outcome once, on the caller's thread or on the queue client's, and
  // must return quickly. By default the point is written as WritePoints
  // does, before this returns.
  virtual void WritePointsAsync(const base::Context& ctx, const Point& point, std::function<void(base::Status)> done) {
    done(WritePoints(ctx, point));
  }
  virtual base::Status WriteWarning(const base::Context& ctx, const Warn& warn) = 0;
  virtual base::Status WriteWarningRecovery(const base::Context& ctx, const std::string& table,
                                            const std::string& id, const WarnRecovery& recovery) = 0;
};

}  // namespace trel::sdk::driver
