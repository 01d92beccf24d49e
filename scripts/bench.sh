#!/usr/bin/env bash
# `make bench`: the end-to-end HTTP intake benchmark (bench/e2e/run.sh), then
# the cost of one publication alone over MQTT and over RabbitMQ
# (build/bench/mqtt_publish_bench, build/bench/rabbit_publish_bench) and
# store and forward's rates (build/bench/spooled_publish_bench),
# against the build in $BUILD (default: build).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
export BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
status=0
bash "$ROOT/bench/e2e/run.sh" || status=$?
echo
echo "Publish alone (QoS 0, a 200-byte point, waiting until written), one and 32 publishing threads:"
"$BUILD/bench/mqtt_publish_bench" --benchmark_counters_tabular=true || status=$?
echo
echo "The same over RabbitMQ (a channel per publication, waiting for the broker's close-ok), beside baselines:"
"$BUILD/bench/rabbit_publish_bench" --benchmark_counters_tabular=true || status=$?
echo
echo "Store and forward over MQTT: publications without and with the spool while the broker is up, into the spool while it is unreachable, and the drain once it is back:"
"$BUILD/bench/spooled_publish_bench" --benchmark_counters_tabular=true || status=$?
exit "$status"
