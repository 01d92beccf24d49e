// The driver's own metrics, as operators' dashboards and alerts know them:
// every family the driver records, made once on the default registry
// together with the process figures.
//
//   metrics::Ingestor().points.With({table, "published"}).Add();
//
// Label values come from the configuration (table ids) or from fixed sets
// (outcomes, queue types), never from what a device sends.
#pragma once

#include "metrics/metrics.h"

namespace trel::metrics {

struct IngestorMetrics {
  // What the device listener's peers get (http::ListenerMetrics):
  // trelmovan_ingestor_requests_total{table,code}: requests answered, by
  // table id ("" for no table's route and the server's own refusals) and
  // HTTP status.
  CounterFamily& requests;
  // trelmovan_ingestor_request_duration_seconds{table}: from a request's
  // first byte to its answer.
  HistogramFamily& request_duration;
  // trelmovan_ingestor_open_connections: device connections open now.
  Gauge& open_connections;
  // trelmovan_ingestor_rejected_connections_total{reason}: connections a
  // bound refused or cut (the connection cap, the time-outs, the sizes).
  CounterFamily& rejected_connections;
  // trelmovan_ingestor_points_total{table,outcome}: points written, by
  // outcome: "published" (the queue took it: on the broker, or kept in the
  // spool) or "failed".
  CounterFamily& points;
  // trelmovan_ingestor_queue_up{type}: 1 while the broker's connection is
  // up, 0 otherwise; set when the metrics are read.
  GaugeFamily& queue_up;
  // trelmovan_ingestor_manager_up: 1 while a stream with the driver
  // manager is open; set when the metrics are read.
  GaugeFamily& manager_up;
};

// The families above on Default(), with RegisterProcessMetrics; made on
// first use.
IngestorMetrics& Ingestor();

}  // namespace trel::metrics
