/*
 * Creates the ingestor's metrics in the default registry and gives the whole process one shared
 * set of handles to them. The first call to Ingestor registers the process metrics, then adds each
 * counter, gauge and histogram with its help text and label names; later calls just return the
 * same object. Code that records a value goes through the returned struct and needs no metric name
 * of its own.
 */
#include "metrics/ingestor.h"

namespace trel::metrics {

// The metrics are added on the first call, not at program start, so until something calls this
// function they are not in the registry.
IngestorMetrics& Ingestor() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it. The object is never deleted, so references stay valid while other statics
  // are destroyed at exit.
  static IngestorMetrics* const metrics = [] {
    Registry& reg = Default();
    RegisterProcessMetrics(reg);
    // Designated initialisers must follow the order in which IngestorMetrics declares its fields,
    // so a new metric goes at the matching place in both. Label values multiply into separate
    // series: 5 tables with the 3 outcomes of `points` make up to 15, so labels should take few
    // distinct values. open_connections stores the result of Get(), not what AddGauge returns.
    // script_duration passes its own bounds, in seconds, so that a call of 0.3 ms falls between
    // 0.00025 and 0.0005.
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
                                 "Data points written, by table and outcome (published: taken by the broker; spooled: kept on "
                                 "disk by store and forward; failed).",
                                 {"table", "outcome"}),
        .queue_up = reg.AddGauge("trelmovan_ingestor_queue_up",
                                 "1 while the connection to the message broker is up, 0 otherwise.", {"type"}),
        .manager_up = reg.AddGauge("trelmovan_ingestor_manager_up",
                                   "1 while a stream with the driver manager is open, 0 otherwise."),
        .script_duration = reg.AddHistogram(
            "trelmovan_ingestor_script_duration_seconds",
            "Time of one script call, by table and script (parse: a device request; handler and callback: a "
            "command).",
            {"table", "script"},
            // A small script answers in microseconds; "server.scriptTimeout" stops one at 10 s by default.
            {0.00001, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
             2.5, 5, 10}),
        .script_failures = reg.AddCounter(
            "trelmovan_ingestor_script_failures_total",
            "Script calls that failed, by table, script and reason (timeout: stopped at server.scriptTimeout; error: "
            "threw, ran out of memory or returned what cannot be read).",
            {"table", "script", "reason"}),
        .received_bytes = reg.AddCounter("trelmovan_ingestor_received_bytes_total",
                                         "Body bytes of the device requests routed to the table (headers not "
                                         "counted).",
                                         {"table"}),
        .commands = reg.AddCounter("trelmovan_ingestor_commands_total",
                                   "Commands by table and reported outcome (success, pending, failure).",
                                   {"table", "outcome"}),
        .queue_reconnects = reg.AddCounter("trelmovan_ingestor_queue_reconnects_total",
                                           "Times the connection to the message broker was made again after it "
                                           "was lost.",
                                           {"type"}),
        .manager_reconnects = reg.AddCounter("trelmovan_ingestor_manager_reconnects_total",
                                             "Times a stream with the driver manager was open again after every "
                                             "stream was lost."),
        .runtimes = reg.AddGauge("trelmovan_ingestor_runtimes",
                                 "Parse-script runtimes the table's pool holds now, idle or in use.", {"table"}),
        .script_slot_waits = reg.AddCounter("trelmovan_ingestor_script_slot_waits_total",
                                            "Script runs that waited for a free execution slot (all were taken)."),
    };
  }();
  return *metrics;
}

}  // namespace trel::metrics
