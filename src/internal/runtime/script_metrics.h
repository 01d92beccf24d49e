// What a table's script calls record for operators: the time of each call
// and its failures by reason (metrics::IngestorMetrics::script_duration and
// script_failures).
//
//   ScriptCallMetrics parse(table, kParseScriptMetric);   // once, with the table's handler
//   auto answer = vm.Call({...});
//   parse.Record(vm.runtime().last_call(), answer.ok() ? base::Ok() : base::Status(answer.error()));
//
// The series are looked up once, when the object is made; Record is a few
// relaxed atomic adds and reads no clock (the runtime has timed the call
// already). Any thread.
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

  // One call that took `took` and ended with `outcome`: a failure stopped
  // by the time limit (engine::IsTimeLimitExceeded) counts as "timeout",
  // any other as "error".
  void Record(std::chrono::nanoseconds took, const base::Status& outcome) const;

 private:
  metrics::Histogram* duration_;
  metrics::Counter* errors_;
  metrics::Counter* timeouts_;
};

}  // namespace trel::internal::runtime
