/*
 * Looks up a script's duration and failure series once, at construction, and keeps pointers to
 * them, so the series must outlive this object and recording a call needs no lookup by label.
 */
#include "internal/runtime/script_metrics.h"

#include "metrics/ingestor.h"
#include "scriptlib/engine/runtime.h"

namespace trel::internal::runtime {

ScriptCallMetrics::ScriptCallMetrics(std::string_view table, std::string_view script) {
  metrics::IngestorMetrics& m = metrics::Ingestor();
  duration_ = &m.script_duration.With({table, script});
  errors_ = &m.script_failures.With({table, script, "error"});
  timeouts_ = &m.script_failures.With({table, script, "timeout"});
}

void ScriptCallMetrics::Record(std::chrono::nanoseconds took, const base::Status& outcome) const {
  // Observed before the outcome is checked, so failed and timed-out calls count in the duration
  // too.
  duration_->Observe(took);
  if (outcome.ok()) return;
  (scriptlib::engine::IsTimeLimitExceeded(outcome.error()) ? timeouts_ : errors_)->Add();
}

}  // namespace trel::internal::runtime
