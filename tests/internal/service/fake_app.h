// An application object for driver tests: records the points, logs and run
// logs the driver hands it and otherwise does nothing. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sdk/driver/driver.h"

namespace trel::internal::service::testing {

class FakeApp final : public sdk::driver::App {
 public:
  base::Status FindDevice(const base::Context&, const std::string&, const std::string&, base::Value*) override {
    return base::Ok();
  }
  std::string GetProjectId() const override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const base::Value&) override {}
  void LogError(const std::string&, const std::string&, const base::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const base::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const base::Value&) override {}
  base::Status RunLog(const base::Context&, const sdk::driver::Log& log) override {
    std::lock_guard lock(mu_);
    run_logs_.push_back(log);
    return base::Ok();
  }
  void Start(sdk::driver::Driver&) override {}
  base::Status UpdateTableData(const base::Context&, const std::string&, const std::string&,
                               const base::Value::Map&) override {
    return base::Ok();
  }
  base::Status WriteEvent(const base::Context&, const sdk::driver::Event&) override { return base::Ok(); }
  base::Status WritePoints(const base::Context&, const sdk::driver::Point& point) override {
    std::lock_guard lock(mu_);
    points_.push_back(point);
    return base::Ok();
  }
  base::Status WriteWarning(const base::Context&, const sdk::driver::Warn&) override { return base::Ok(); }
  base::Status WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                    const sdk::driver::WarnRecovery&) override {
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

 private:
  mutable std::mutex mu_;
  std::vector<sdk::driver::Point> points_;
  std::vector<sdk::driver::Log> run_logs_;
};

}  // namespace trel::internal::service::testing
