-- One ~150-byte JSON reading per request, on keep-alive connections.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"time":1700000000000,"payload":{"temperature":21.5,"humidity":48.2,' ..
           '"pressure":1013.25,"voltage":229.7,"current":4.21,"status":"running"}}'

-- Machine-readable summary: requests/s, p50 ms, p99 ms, failed requests,
-- requests answered.
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local errs = summary.errors.connect + summary.errors.read + summary.errors.write +
               summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.1f %.3f %.3f %d %d\n", summary.requests / secs,
                         latency:percentile(50) / 1000, latency:percentile(99) / 1000, errs,
                         summary.requests))
end
