// The workbench's application object: what the platform would do with the
// points, logs and run logs of the driver, done on this machine instead.
//
//   PrintingApp app(std::cout, PointOutput::kPrinted);   // points as JSON lines
//   PrintingApp app(std::cout, PointOutput::kPrinted, broker->mq.get(), 5s);  // published
//
// Thread-safe; the stream and the broker must outlive the app.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/reporter.h"

namespace trel::cmd::script {

// The message queue of the workbench: hands every message that point
// writing would publish to a sink instead of sending it.
class PrintingQueue final : public sdk::conn::mq::MQ {
 public:
  using Sink = std::function<void(const std::vector<std::string>& topic, std::string_view payload)>;
  explicit PrintingQueue(Sink sink) : sink_(std::move(sink)) {}
  void Callback(std::shared_ptr<sdk::conn::mq::Callback>) override {}
  base::Status Consume(const base::Context&, const std::vector<std::string>&, int, sdk::conn::mq::Handler) override {
    return base::Ok();
  }
  base::Status Publish(const base::Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    sink_(topic, payload);
    return base::Ok();
  }
  base::Status UnSubscription(const base::Context&, const std::vector<std::string>&) override { return base::Ok(); }
  bool Connected() const override { return true; }

 private:
  Sink sink_;
};

// What becomes of the points written.
enum class PointOutput {
  kPrinted,  // converted, then printed (or published on the broker)
  kCounted,  // converted and counted, not printed (published on the broker)
  kDropped,  // dropped unconverted, not counted: for load tests of the HTTP path
};

// Points go through the real point writer (checks, conversion, value cache)
// and are printed on `out` as one JSON line each:
// {"topic":"data/...","payload":{...}}, or published on `broker` when one is
// given. Every other operation logs what it was asked and succeeds.
class PrintingApp final : public sdk::driver::App {
 public:
  // `publish_timeout` bounds each publication on `broker` (0: none).
  PrintingApp(std::ostream& out, PointOutput output, sdk::conn::mq::MQ* broker = nullptr,
              std::chrono::nanoseconds publish_timeout = {});

  base::Status FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                          base::Value* dst) override;
  std::string GetProjectId() const override { return "workbench"; }
  void LogDebug(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogError(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogInfo(const std::string& table, const std::string& id, const base::Value& message) override;
  void LogWarn(const std::string& table, const std::string& id, const base::Value& message) override;
  base::Status RunLog(const base::Context& ctx, const sdk::driver::Log& log) override;
  void Start(sdk::driver::Driver&) override {}
  base::Status UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                               const base::Value::Map& fields) override;
  base::Status WriteEvent(const base::Context& ctx, const sdk::driver::Event& event) override;
  base::Status WritePoints(const base::Context& ctx, const sdk::driver::Point& point) override;
  void WritePointsAsync(const base::Context& ctx, const sdk::driver::Point& point,
                        std::function<void(base::Status)> done) override;
  base::Status WriteWarning(const base::Context& ctx, const sdk::driver::Warn& warn) override;
  base::Status WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                    const sdk::driver::WarnRecovery& recovery) override;

  // Points printed, counted or published, and points whose writing failed.
  int points() const;
  int failed() const;
  // The last run log handed to RunLog.
  std::optional<sdk::driver::Log> last_run_log() const;

 private:
  void Print(const std::vector<std::string>& topic, std::string_view payload);
  void Count(const base::Status& st);

  std::ostream& out_;
  const PointOutput output_;
  mutable std::mutex mu_;
  int points_ = 0;  // guarded by mu_
  int failed_ = 0;  // guarded by mu_
  std::optional<sdk::driver::Log> last_run_log_;  // guarded by mu_
  const bool published_;
  PrintingQueue queue_;
  sdk::driver::DataReporter reporter_;
};

}  // namespace trel::cmd::script
