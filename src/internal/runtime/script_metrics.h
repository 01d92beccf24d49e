// What a table's script calls record for operators: the time of each call
// and its failures by reason (metrics::IngestorMetrics::script_duration and
// script_failures).
//
//   ScriptCallMetrics parse(table, kParseScriptMetric);   // once, with the table's handler
//   const auto start = std::chrono::steady_clock::now();
//   auto answer = vm.Call({...});
//   parse.Record(start, answer.ok() ? base::Ok() : base::Status(answer.error()));
//
// The series are looked up once, when the object is made; Record is a few
// relaxed atomic adds. Any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "metrics/metrics.h"

namespace trel::internal::runtime {

// The values of the `script` label.
inline constexpr std::string_view kParseScriptMetric = "parse";
inline constexpr std::string_view kHandlerScriptMetric = "handler";
inline constexpr std::string_view kCallbackScriptMetric = "callback";

class ScriptCallMetrics {
 public:
  ScriptCallMetrics(std::string_view table, std::string_view script);

  // One call that began at `start` and ended now with `outcome`: a failure
  // stopped by the time limit (engine::IsTimeLimitExceeded) counts as
  // "timeout", any other as "error".
  void Record(std::chrono::steady_clock::time_point start, const base::Status& outcome) const;

 private:
  metrics::Histogram* duration_;
  metrics::Counter* errors_;
  metrics::Counter* timeouts_;
};

}  // namespace trel::internal::runtime
