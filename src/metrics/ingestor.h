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
  // outcome: "published" (the broker took it), "spooled" (store and
  // forward kept it on disk while the broker could not take it) or
  // "failed".
  CounterFamily& points;
  // trelmovan_ingestor_queue_up{type}: 1 while the broker's connection is
  // up, 0 otherwise; set when the metrics are read.
  GaugeFamily& queue_up;
  // trelmovan_ingestor_manager_up: 1 while a stream with the driver
  // manager is open; set when the metrics are read.
  GaugeFamily& manager_up;
  // trelmovan_ingestor_script_duration_seconds{table,script}: the time of
  // one script call, `script` "parse" (a device request), "handler" (a
  // command's request description) or "callback" (a command's response).
  HistogramFamily& script_duration;
  // trelmovan_ingestor_script_failures_total{table,script,reason}: script
  // calls that failed, `reason` "timeout" (stopped at
  // "server.scriptTimeout") or "error" (threw, ran out of memory, or
  // returned what cannot be read).
  CounterFamily& script_failures;
  // trelmovan_ingestor_received_bytes_total{table}: body bytes of the
  // device requests routed to the table.
  CounterFamily& received_bytes;
  // trelmovan_ingestor_commands_total{table,outcome}: commands of the table
  // by the outcome reported for them: "success", "pending", or "failure"
  // (the callback said so, or the command failed).
  CounterFamily& commands;
  // trelmovan_ingestor_queue_reconnects_total{type}: the broker's
  // connection made again after it was lost.
  CounterFamily& queue_reconnects;
  // trelmovan_ingestor_manager_reconnects_total: the link with the driver
  // manager open again (a stream open) after every stream was lost.
  CounterFamily& manager_reconnects;
  // trelmovan_ingestor_runtimes{table}: parse runtimes the table's pool
  // holds now, idle or in use.
  GaugeFamily& runtimes;
  // trelmovan_ingestor_script_slot_waits_total: script runs that waited
  // for a free execution slot because all were taken.
  CounterFamily& script_slot_waits;
};

// The families above on Default(), with RegisterProcessMetrics; made on
// first use.
IngestorMetrics& Ingestor();

}  // namespace trel::metrics
