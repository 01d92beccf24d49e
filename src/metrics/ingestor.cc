#include "metrics/ingestor.h"

namespace trel::metrics {

IngestorMetrics& Ingestor() {
  static IngestorMetrics* const metrics = [] {
    Registry& reg = Default();
    RegisterProcessMetrics(reg);
    return new IngestorMetrics{
        .points = reg.AddCounter("trelmovan_ingestor_points_total",
                                 "Data points written, by table and outcome (published: taken by the queue; failed).",
                                 {"table", "outcome"}),
        .queue_up = reg.AddGauge("trelmovan_ingestor_queue_up",
                                 "1 while the connection to the message broker is up, 0 otherwise.", {"type"}),
        .manager_up = reg.AddGauge("trelmovan_ingestor_manager_up",
                                   "1 while a stream with the driver manager is open, 0 otherwise."),
    };
  }();
  return *metrics;
}

}  // namespace trel::metrics
