// An application object that accepts everything and does nothing: the base
// of the recording fakes in tests, and the App of benchmarks that measure
// the driver alone. Override what a test needs to see.
//
// Header-only: link trel::sdk_driver.
#pragma once

#include <string>

#include "sdk/driver/driver.h"

namespace trel::testsupport {

class NullApp : public sdk::driver::App {
 public:
  base::Status FindDevice(const base::Context&, const std::string&, const std::string&, base::Value*) override {
    return base::Ok();
  }
  std::string GetProjectId() const override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const base::Value&) override {}
  void LogError(const std::string&, const std::string&, const base::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const base::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const base::Value&) override {}
  base::Status RunLog(const base::Context&, const sdk::driver::Log&) override { return base::Ok(); }
  void Start(sdk::driver::Driver&) override {}
  base::Status UpdateTableData(const base::Context&, const std::string&, const std::string&,
                               const base::Value::Map&) override {
    return base::Ok();
  }
  base::Status WriteEvent(const base::Context&, const sdk::driver::Event&) override { return base::Ok(); }
  base::Status WritePoints(const base::Context&, const sdk::driver::Point&) override { return base::Ok(); }
  base::Status WriteWarning(const base::Context&, const sdk::driver::Warn&) override { return base::Ok(); }
  base::Status WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                    const sdk::driver::WarnRecovery&) override {
    return base::Ok();
  }
};

}  // namespace trel::testsupport
