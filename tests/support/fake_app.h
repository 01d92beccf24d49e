// An application object for driver tests: records the points, run logs and
// device log messages the driver hands it and can be told to fail them.
// Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/null_app.h"

namespace trel::testsupport {

class FakeApp final : public testsupport::NullApp {
 public:
  // One LogInfo / LogError call.
  struct DeviceLog {
    std::string level;  // "info" or "error"
    std::string table;
    std::string id;
    base::Value message;
  };

  void LogInfo(const std::string& table, const std::string& id, const base::Value& message) override {
    std::lock_guard lock(mu_);
    if (throw_on_log_) throw std::runtime_error("log sink exploded");
    device_logs_.push_back(DeviceLog{"info", table, id, message});
  }
  void LogError(const std::string& table, const std::string& id, const base::Value& message) override {
    std::lock_guard lock(mu_);
    if (throw_on_log_) throw std::runtime_error("log sink exploded");
    device_logs_.push_back(DeviceLog{"error", table, id, message});
  }
  base::Status RunLog(const base::Context&, const sdk::driver::Log& log) override {
    std::lock_guard lock(mu_);
    run_logs_.push_back(log);
    if (fail_run_logs_) return base::Error("driver manager unreachable");
    return base::Ok();
  }
  base::Status WritePoints(const base::Context&, const sdk::driver::Point& point) override {
    std::lock_guard lock(mu_);
    points_.push_back(point);
    if (fail_points_.count(point.id) > 0) return base::Error("queue down");
    return base::Ok();
  }

  std::vector<sdk::driver::Point> points() const {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::vector<sdk::driver::Log> run_logs() const {
    std::lock_guard lock(mu_);
    return run_logs_;
  }
  std::vector<DeviceLog> device_logs() const {
    std::lock_guard lock(mu_);
    return device_logs_;
  }
  // Points of device `id` are recorded, then refused with "queue down".
  void FailFor(std::string id) {
    std::lock_guard lock(mu_);
    fail_points_.insert(std::move(id));
  }
  // LogInfo and LogError throw, as a broken queue client might.
  void ThrowOnDeviceLogs() {
    std::lock_guard lock(mu_);
    throw_on_log_ = true;
  }
  // Run logs are recorded, then refused with "driver manager unreachable".
  void FailRunLogs() {
    std::lock_guard lock(mu_);
    fail_run_logs_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<sdk::driver::Point> points_;
  std::vector<sdk::driver::Log> run_logs_;
  std::vector<DeviceLog> device_logs_;
  std::set<std::string> fail_points_;
  bool fail_run_logs_ = false;
  bool throw_on_log_ = false;
};

}  // namespace trel::testsupport
