/*
 * Carries out the calls a driver makes on its application: points go through a reporter, while
 * logs, events, warnings and table updates become log lines. Without a broker the reporter
 * publishes into an in-process queue whose sink is Print; with one it publishes there and Print is
 * not reached. Both paths end in counters guarded by mu_, which the accessors read under the same
 * lock.
 */
#include "cmd/script/printing_app.h"

#include <utility>

#include "base/format.h"
#include "json/writer.h"
#include "logger/logger.h"

namespace trel::cmd::script {

namespace {

void LogMessage(std::string_view level, const std::string& table, const std::string& id, const base::Value& msg) {
  logger::Infof("平台日志(%s): 设备表=%s,设备=%s. %v", level, table, id, msg);
}

}  // namespace

base::Status PrintingApp::FindDevice(const base::Context&, const std::string& table, const std::string& id,
                                     base::Value*) {
  // Succeeds without writing to the output value, so the caller is left with what it passed in.
  logger::Infof("FindDevice: 设备表=%s,设备=%s. 工作台中没有平台数据", table, id);
  return base::Ok();
}
void PrintingApp::LogDebug(const std::string& t, const std::string& id, const base::Value& m) {
  LogMessage("debug", t, id, m);
}
void PrintingApp::LogError(const std::string& t, const std::string& id, const base::Value& m) {
  LogMessage("error", t, id, m);
}
void PrintingApp::LogInfo(const std::string& t, const std::string& id, const base::Value& m) {
  LogMessage("info", t, id, m);
}
void PrintingApp::LogWarn(const std::string& t, const std::string& id, const base::Value& m) {
  LogMessage("warn", t, id, m);
}
base::Status PrintingApp::RunLog(const base::Context&, const sdk::driver::Log& log) {
  logger::Infof("RunLog: %+v", log);
  // Only the latest run log is kept; a new one replaces it.
  std::lock_guard lock(mu_);
  last_run_log_ = log;
  return base::Ok();
}
base::Status PrintingApp::UpdateTableData(const base::Context&, const std::string& table, const std::string& id,
                                          const base::Value::Map& fields) {
  logger::Infof("UpdateTableData: 设备表=%s,设备=%s. %v", table, id, fields);
  return base::Ok();
}
base::Status PrintingApp::WriteEvent(const base::Context&, const sdk::driver::Event& event) {
  logger::Infof("WriteEvent: %+v", event);
  return base::Ok();
}
base::Status PrintingApp::WriteWarning(const base::Context&, const sdk::driver::Warn& warn) {
  logger::Infof("WriteWarning: %+v", warn);
  return base::Ok();
}
base::Status PrintingApp::WriteWarningRecovery(const base::Context&, const std::string& table, const std::string& id,
                                               const sdk::driver::WarnRecovery& recovery) {
  logger::Infof("WriteWarningRecovery: 设备表=%s,设备=%s. %+v", table, id, recovery);
  return base::Ok();
}

// queue_ is declared before reporter_, so it exists by the time the reporter is bound to it. Its
// sink captures this, which ties the queue to this object's address.
PrintingApp::PrintingApp(std::ostream& out, PointOutput output, sdk::conn::mq::MQ* broker,
                         std::chrono::nanoseconds publish_timeout)
    : out_(out),
      output_(output),
      published_(broker != nullptr),
      queue_([this](const std::vector<std::string>& topic, std::string_view payload) { Print(topic, payload); }),
      reporter_(broker != nullptr ? *broker : static_cast<sdk::conn::mq::MQ&>(queue_),
                sdk::driver::DataReporter::Options{
                            .project = GetProjectId(),
                            .timeout = publish_timeout,
                            .group_id = [] { return std::string(); },
                            .tables_of = [](const std::string&) { return sdk::driver::DeviceTables{}; }}) {}

// Publications are counted here; printed points as they are printed.
void PrintingApp::Count(const base::Status& st) {
  // A success without a broker is skipped because Print counts that message; counting it here too
  // would turn one printed message into 2. Failures are counted here on both paths.
  if (!st.ok() || published_) {
    std::lock_guard lock(mu_);
    ++(st.ok() ? points_ : failed_);
  }
}

base::Status PrintingApp::WritePoints(const base::Context& ctx, const sdk::driver::Point& point) {
  if (output_ == PointOutput::kDropped) return base::Ok();
  base::Status st = reporter_.WritePoints(ctx, point);
  Count(st);
  return st;
}

void PrintingApp::WritePointsAsync(const base::Context& ctx, const sdk::driver::Point& point,
                                   std::function<void(base::Status)> done) {
  // Dropping still calls done, before this method returns, so a caller waiting for it is not left
  // hanging.
  if (output_ == PointOutput::kDropped) {
    done(base::Ok());
    return;
  }
  // The closure uses this, so the app must outlive writes still under way. Counting comes before
  // done, so counters read from done already include this write.
  reporter_.WritePointsAsync(ctx, point, [this, done = std::move(done)](base::Status st) {
    Count(st);
    done(std::move(st));
  });
}

void PrintingApp::Print(const std::vector<std::string>& topic, std::string_view payload) {
  // Reached with kCounted when there is no broker: the message is counted but no line is built.
  if (output_ != PointOutput::kPrinted) {
    std::lock_guard lock(mu_);
    ++points_;
    return;
  }
  std::string line = "{\"topic\":";
  json::AppendString(line, sdk::conn::mq::JoinTopic(topic, "/"));
  line += ",\"payload\":";
  // The payload is pasted in unescaped, so it must already be JSON text: topic data, a with
  // payload {"v":1} gives {"topic":"data/a","payload":{"v":1}}.
  line += payload;
  line += '}';
  // The lock covers the write as well as the count, so lines from two threads do not mix.
  std::lock_guard lock(mu_);
  ++points_;
  out_ << line << '\n';
  out_.flush();
}

int PrintingApp::points() const {
  std::lock_guard lock(mu_);
  return points_;
}

int PrintingApp::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::optional<sdk::driver::Log> PrintingApp::last_run_log() const {
  std::lock_guard lock(mu_);
  return last_run_log_;
}

}  // namespace trel::cmd::script
