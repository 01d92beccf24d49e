// An application object for driver tests: records the points and run logs
// the driver hands it and can be told to fail them. Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/null_app.h"

namespace trel::internal::service::testing {

class FakeApp final : public testsupport::NullApp {
 public:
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
  // Points of device `id` are recorded, then refused with "queue down".
  void FailFor(std::string id) {
    std::lock_guard lock(mu_);
    fail_points_.insert(std::move(id));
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
  std::set<std::string> fail_points_;
  bool fail_run_logs_ = false;
};

}  // namespace trel::internal::service::testing
