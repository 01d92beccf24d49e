#!/usr/bin/env bash
# End-to-end load benchmark of the HTTP intake: trelmovan-script serve (one
# table, the default parse script, points dropped) against nginx answering
# 200 "ok" as the ceiling, with wrk over keep-alive connections. Then the
# same load with every point published on a real mosquitto broker and on a
# Kafka cluster (kafka-sim), where a reader counts what arrives.
#
#   bench/e2e/run.sh                 # uses ./build
#   BUILD=build-request DURATION=5s WARMUP=5s CONNECTIONS="1 32 128" ROUNDS=3 BROKER_CONNECTIONS=32 bench/e2e/run.sh
#   BROKER_CONNECTIONS= SOAK= bench/e2e/run.sh     # without the broker and memory stages
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-1 32 128}"
ROUNDS="${ROUNDS:-3}"
BROKER_CONNECTIONS="${BROKER_CONNECTIONS-32}"
SOAK="${SOAK-60}"  # seconds of steady load at 32 connections while resident memory is sampled; empty: none
TOOL="$BUILD/trelmovan-script"
LUA="$ROOT/bench/e2e/post.lua"

for bin in "$TOOL" "$BUILD/kafka-sim" wrk nginx curl python3 mosquitto mosquitto_sub; do
  command -v "$bin" >/dev/null || { echo "run.sh: $bin not found" >&2; exit 1; }
done

TMP="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until the URL answers (any status), for up to 20 s.
wait_up() {
  for _ in $(seq 200); do
    curl -s -o /dev/null -X POST "$1" && return 0
    sleep 0.1
  done
  echo "run.sh: $1 did not come up" >&2
  exit 1
}

# --- the driver -----------------------------------------------------------
"$TOOL" default-script parse >"$TMP/parse.js"
"$TOOL" default-script command >"$TMP/command.js"
python3 - "$TMP" <<'PY'
import json, sys
tmp = sys.argv[1]
tags = [{"id": t, "name": t} for t in ("temperature", "humidity", "pressure", "voltage", "current", "status")]
table = {
    "id": "bench", "project": "bench",
    "device": {"tags": tags, "settings": {
        "path": "/device/data", "method": ["POST"],
        "parseHandler": open(tmp + "/parse.js").read(),
        "commandHandler": open(tmp + "/command.js").read()}},
    "devices": [{"id": "d1", "device": {"settings": {"customID": "dev1"}}}],
}
json.dump({"id": "bench", "name": "bench", "tables": [table]}, open(tmp + "/instance.json", "w"))
PY
DRIVER_PORT="$(free_port)"
"$TOOL" serve --instance "$TMP/instance.json" --port "$DRIVER_PORT" --quiet 2>"$TMP/driver.log" &
DRIVER_PID=$!
PIDS+=("$DRIVER_PID")
DRIVER_URL="http://127.0.0.1:$DRIVER_PORT/trelmovan-ingestor/device/data?deviceId=dev1"
wait_up "$DRIVER_URL"

# --- the ceiling: nginx answering 200 "ok" ---------------------------------
NGINX_PORT="$(free_port)"
mkdir -p "$TMP/nginx/logs"
cat >"$TMP/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "ok"; }
  }
}
CONF
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" 2>>"$TMP/nginx/logs/error.log" &
PIDS+=("$!")
NGINX_URL="http://127.0.0.1:$NGINX_PORT/trelmovan-ingestor/device/data?deviceId=dev1"
wait_up "$NGINX_URL"

# --- load -------------------------------------------------------------------
run_wrk() {  # url connections [duration] -> "rps p50 p99 errors answered"
  local threads=2
  (( $2 < threads )) && threads=$2
  wrk -t"$threads" -c"$2" -d"${3:-$DURATION}" --latency -s "$LUA" "$1" | awk '/^RESULT/ {print $2, $3, $4, $5, $6}'
}

# Each level is warmed up first: the driver makes one script runtime per
# request in flight (each loads the whole script library), and that
# start-up cost is not what is measured. Levels should ascend: a pool grown
# by a higher level shrinks again on later requests, which costs them.
wrk -t2 -c2 -d2s -s "$LUA" "$NGINX_URL" >/dev/null

# nginx's figure moves a lot between runs on a shared machine, so each level
# runs ROUNDS times, driver and nginx back to back, and the ratio reported
# is the median of the rounds' ratios.
printf '%-6s %-8s %12s %10s %10s %8s\n' conns server "req/s" "p50 ms" "p99 ms" errors
declare -A DRV_RPS RATIOS
for c in $CONNECTIONS; do
  WARM_THREADS=2; (( c < 2 )) && WARM_THREADS=1
  wrk -t"$WARM_THREADS" -c"$c" -d"${WARMUP:-5s}" -s "$LUA" "$DRIVER_URL" >/dev/null
  for ((round = 1; round <= ROUNDS; round++)); do
    read -r rps p50 p99 errs _ < <(run_wrk "$DRIVER_URL" "$c")
    DRV_RPS[$c]=$rps
    printf '%-6s %-8s %12s %10s %10s %8s\n' "$c" driver "$rps" "$p50" "$p99" "$errs"
    read -r nrps np50 np99 nerrs _ < <(run_wrk "$NGINX_URL" "$c")
    printf '%-6s %-8s %12s %10s %10s %8s\n' "$c" nginx "$nrps" "$np50" "$np99" "$nerrs"
    RATIOS[$c]="${RATIOS[$c]:-} $(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$rps" "$nrps")"
  done
done

RSS_KB="$(awk '/^VmRSS/ {print $2}' "/proc/$DRIVER_PID/status")"
echo
echo "driver resident memory after the run: $((RSS_KB / 1024)) MiB"
for c in $CONNECTIONS; do
  python3 -c "import statistics, sys; r = [float(x) for x in sys.argv[2:]]; print('ratio driver/nginx at %s connections: %.2f (median of rounds: %s)' % (sys.argv[1], statistics.median(r), ' '.join(sys.argv[2:])))" \
    "$c" ${RATIOS[$c]}
done

# --- resident memory under steady load ---------------------------------------
if [ -n "$SOAK" ]; then
  wrk -t2 -c32 -d"${SOAK}s" -s "$LUA" "$DRIVER_URL" >/dev/null &
  SOAK_PID=$!
  series=()
  for ((t = 0; t <= SOAK; t += 10)); do
    series+=("$(awk '/^VmRSS/ {printf "%d", $2 / 1024}' "/proc/$DRIVER_PID/status")")
    ((t + 10 <= SOAK)) && sleep 10
  done
  wait "$SOAK_PID" || true
  echo
  echo "resident memory (MiB) every 10 s over ${SOAK} s at 32 connections: ${series[*]}"
fi

# --- points on a real broker --------------------------------------------------
[ -n "$BROKER_CONNECTIONS" ] || exit 0
kill "$DRIVER_PID" 2>/dev/null; wait "$DRIVER_PID" 2>/dev/null || true

CLK_TCK="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system time of a process

# broker_row <label> <count-command> <serve flags...>: loads a driver that
# publishes every point through the given flags, then prints its row and
# checks that what <count-command> reports as received is what the driver
# wrote. CPU per point is the driver's user + system time during the
# measured run (from /proc) over the requests answered in it.
ROWS=()
broker_row() {
  local label=$1 count=$2; shift 2
  local port url pid
  port="$(free_port)"
  "$TOOL" serve --instance "$TMP/instance.json" --port "$port" "$@" >/dev/null 2>"$TMP/$label.log" &
  pid=$!
  PIDS+=("$pid")
  url="http://127.0.0.1:$port/trelmovan-ingestor/device/data?deviceId=dev1"
  wait_up "$url"

  local c="$BROKER_CONNECTIONS" werrs wanswered brps bp50 bp99 berrs banswered t0 t1
  read -r _ _ _ werrs wanswered < <(run_wrk "$url" "$c" "${WARMUP:-5s}")
  t0="$(cpu_ticks "$pid")"
  read -r brps bp50 bp99 berrs banswered < <(run_wrk "$url" "$c")
  t1="$(cpu_ticks "$pid")"
  # Stop the driver: it reports how many points it wrote; then let the
  # broker's reader take what is still on its way.
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  local written bwritten bfailed last now received answered cpu
  written="$(sed -n 's/.*points written \([0-9]*\), failed \([0-9]*\).*/\1 \2/p' "$TMP/$label.log")"
  read -r bwritten bfailed <<<"${written:-0 0}"
  last=-1
  for _ in $(seq 100); do
    now="$($count)"
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.2
  done
  received="$($count)"
  answered=$((wanswered + banswered))
  cpu="$(python3 -c "import sys; print('%.0f' % ((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]) * 1e6 / max(1, int(sys.argv[4]))))" \
    "$t0" "$t1" "$CLK_TCK" "$banswered")"
  ROWS+=("$(printf '%-6s %-12s %12s %10s %10s %8s %12s %10s %10s' "$c" "$label" "$brps" "$bp50" "$bp99" "$berrs" "$cpu" "$bwritten" "$received")")
  if [ -n "${DRV_RPS[$c]:-}" ]; then
    python3 -c "import sys; print('%s: ratio with broker / points dropped at %s connections: %.2f' % (sys.argv[1], sys.argv[2], float(sys.argv[3]) / float(sys.argv[4])))" \
      "$label" "$c" "$brps" "${DRV_RPS[$c]}"
  fi
  # The wait above stops when a 0.2 s look shows nothing new, or after 20 s.
  # wrk stops counting at the end of its run while up to one request per
  # connection may still be answered: those are written but not counted.
  if [ "$received" = "$bwritten" ] && [ "$bfailed" = 0 ] && ((bwritten >= answered && bwritten - answered <= 2 * c)); then
    echo "$label: every point written arrived ($received); answered requests ($answered) match within the $c requests per wrk run still in flight at its end"
  else
    echo "$label: points MISMATCH: written $bwritten (failed $bfailed), received $received, answered $answered" >&2
    MISMATCH=1
  fi
}
MISMATCH=0
echo

# MQTT: a real mosquitto broker; a subscriber writes one line per point.
BROKER_PORT="$(free_port)"
mkdir -p "$TMP/mosquitto"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$BROKER_PORT" >"$TMP/mosquitto/mosquitto.conf"
mosquitto -c "$TMP/mosquitto/mosquitto.conf" >"$TMP/mosquitto/log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 100); do
  mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t probe -C 1 -W 1 >/dev/null 2>&1 && break
  [ $? -eq 27 ] && break  # timed out waiting for a message: the broker is up
  sleep 0.1
done
# Every point the driver publishes goes to data/<project>/<table>/<device>.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'data/#' -q 0 >"$TMP/received" 2>"$TMP/sub.log" &
PIDS+=("$!")
sleep 0.5
mqtt_received() { wc -l <"$TMP/received"; }
broker_row mqtt mqtt_received --mqtt "127.0.0.1:$BROKER_PORT"

# Kafka: kafka-sim (librdkafka's mock cluster, three brokers) prints one line
# per stored message; points go to topic "data".
"$BUILD/kafka-sim" --brokers 3 --topic data:3 >"$TMP/kafka.out" 2>"$TMP/kafka.err" &
PIDS+=("$!")
for _ in $(seq 100); do
  grep -q '^kafka-sim bootstrap ' "$TMP/kafka.out" && break
  sleep 0.1
done
KAFKA_BROKERS="$(sed -n 's/^kafka-sim bootstrap //p' "$TMP/kafka.out")"
[ -n "$KAFKA_BROKERS" ] || { echo "run.sh: kafka-sim did not start: $(cat "$TMP/kafka.err")" >&2; exit 1; }
kafka_received() { grep -c '^topic=data ' "$TMP/kafka.out" || true; }
broker_row kafka kafka_received --kafka "$KAFKA_BROKERS"

echo
printf '%-6s %-12s %12s %10s %10s %8s %12s %10s %10s\n' conns server "req/s" "p50 ms" "p99 ms" errors "cpu us/point" written received
for row in "${ROWS[@]}"; do echo "$row"; done
exit "$MISMATCH"
