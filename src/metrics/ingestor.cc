#include "metrics/ingestor.h"

namespace trel::metrics {

IngestorMetrics& Ingestor() {
  static IngestorMetrics* const metrics = [] {
    Registry& reg = Default();
    RegisterProcessMetrics(reg);
    return new IngestorMetrics{
        .requests = reg.AddCounter("trelmovan_ingestor_requests_total",
                                   "Device requests answered, by table and HTTP status (table \"\": no table's route, "
                                   "or refused by the server before routing).",
                                   {"table", "code"}),
        .request_duration = reg.AddHistogram("trelmovan_ingestor_request_duration_seconds",
                                             "Time from a device request's first byte to its answer.", {"table"}),
        .open_connections =
            reg.AddGauge("trelmovan_ingestor_open_connections", "Device connections open now.").Get(),
        .rejected_connections = reg.AddCounter(
            "trelmovan_ingestor_rejected_connections_total",
            "Device connections refused or cut by a bound: connection_limit, header_timeout, read_timeout, "
            "write_timeout, header_too_large, body_too_large, buffer_full, malformed.",
            {"reason"}),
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
