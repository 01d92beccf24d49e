#!/usr/bin/env bash
# End-to-end load benchmark of the HTTP intake: trelmovan-script serve (one
# table, the default parse script, points dropped) against nginx answering
# 200 "ok" as the ceiling, with wrk over keep-alive connections. Then the
# same load with every point published on a real mosquitto broker (QoS 0,
# then QoS 1 with each request answered once its point is acknowledged), on a
# Kafka cluster (kafka-sim, which counts what it stores) and on a real rabbitmq-server, where a reader
# counts what arrives; then the whole product (trelmovan-ingestor with etcd,
# manager-sim and platform-sim, publishing on mosquitto) beside a plain
# Node.js service doing the same job (bench/node-peer, installed by
# scripts/setup.sh).
#
#   bench/e2e/run.sh                 # uses ./build
#   BUILD=build-request DURATION=5s WARMUP=5s CONNECTIONS="1 32 128" ROUNDS=3 BROKER_CONNECTIONS=32 bench/e2e/run.sh
#   BROKER_CONNECTIONS= SOAK= bench/e2e/run.sh     # without the broker and memory stages
#   FULL_PATH= bench/e2e/run.sh                    # without the whole product and its Node peer
#   KEEP_BENCH_DIR=1 bench/e2e/run.sh              # keep every process's log
set -Eeuo pipefail
# A failing step ends the run: say which, rather than stop without a word.
trap 'echo "run.sh: line $LINENO: \"$BASH_COMMAND\" failed" >&2' ERR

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

for bin in "$TOOL" "$BUILD/kafka-sim" "$BUILD/rabbit-sub" "$BUILD/trelmovan-ingestor" "$BUILD/manager-sim" \
  "$BUILD/platform-sim" "$BUILD/mqtt-count" /usr/lib/rabbitmq/bin/rabbitmq-server wrk nginx curl python3 mosquitto mosquitto_sub \
  etcd etcdctl node od; do
  command -v "$bin" >/dev/null || { echo "run.sh: $bin not found" >&2; exit 1; }
done

TMP="$(mktemp -d)"
PIDS=()
# scripts/rabbitmq.sh stops the broker once nothing holds its standard input
# open any more (processes started after it inherited that too, so they are
# stopped first).
RABBIT_FD=
stop_rabbit() {
  [ -n "$RABBIT_FD" ] || return 0
  exec {RABBIT_FD}>&-
  RABBIT_FD=
  wait "$RABBIT_RUNNER" 2>/dev/null || true
}
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_rabbit
  if [ -n "${KEEP_BENCH_DIR:-}" ]; then echo "logs kept in $TMP"; else rm -rf "$TMP"; fi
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
"$TOOL" serve --instance "$TMP/instance.json" --port "$DRIVER_PORT" --drop-points 2>"$TMP/driver.log" &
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
NGINX_PID=$!
PIDS+=("$NGINX_PID")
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

CLK_TCK="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system time of a process
# Ticks of a process and its children (nginx's workers).
tree_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do total=$((total + $(cpu_ticks "$p"))); done
  echo "$total"
}
# timed_wrk <pid> <url> <connections> -> "rps p50 p99 errors cpu": run_wrk's
# figures and the process's (and its children's) CPU time per answered
# request in microseconds, from /proc.
timed_wrk() {
  local t0 t1 rps p50 p99 errs answered
  t0="$(tree_ticks "$1")"
  read -r rps p50 p99 errs answered < <(run_wrk "$2" "$3")
  t1="$(tree_ticks "$1")"
  echo "$rps $p50 $p99 $errs $(python3 -c "import sys; t, n = int(sys.argv[1]), int(sys.argv[3]); print('%.1f' % (t * 1e6 / int(sys.argv[2]) / n) if n else '-')" "$((t1 - t0))" "$CLK_TCK" "$answered")"
}

# nginx's figure moves a lot between runs on a shared machine, so each level
# runs ROUNDS times, driver and nginx back to back, and the ratio reported
# is the median of the rounds' ratios. Each row gives the server's CPU time
# per answered request (nginx's workers included).
printf '%-6s %-8s %12s %10s %10s %8s %12s\n' conns server "req/s" "p50 ms" "p99 ms" errors "cpu us/req"
declare -A DRV_RPS RATIOS
for c in $CONNECTIONS; do
  WARM_THREADS=2; (( c < 2 )) && WARM_THREADS=1
  wrk -t"$WARM_THREADS" -c"$c" -d"${WARMUP:-5s}" -s "$LUA" "$DRIVER_URL" >/dev/null
  for ((round = 1; round <= ROUNDS; round++)); do
    read -r rps p50 p99 errs cpu < <(timed_wrk "$DRIVER_PID" "$DRIVER_URL" "$c")
    DRV_RPS[$c]=$rps
    printf '%-6s %-8s %12s %10s %10s %8s %12s\n' "$c" driver "$rps" "$p50" "$p99" "$errs" "$cpu"
    read -r nrps np50 np99 nerrs ncpu < <(timed_wrk "$NGINX_PID" "$NGINX_URL" "$c")
    printf '%-6s %-8s %12s %10s %10s %8s %12s\n' "$c" nginx "$nrps" "$np50" "$np99" "$nerrs" "$ncpu"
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

# --- the same load with every point published ---------------------------------
# One row per configuration, all at BROKER_CONNECTIONS connections: the
# workbench without a broker (points converted, encoded and printed to
# /dev/null), with MQTT and
# Kafka; then the whole product (trelmovan-ingestor with etcd, the manager
# and platform substitutes, MQTT) and, as its peer in the same run, a plain
# Node.js service doing the same job (bench/node-peer: http + vm + mqtt.js).
[ -n "$BROKER_CONNECTIONS" ] || exit 0
kill "$DRIVER_PID" 2>/dev/null; wait "$DRIVER_PID" 2>/dev/null || true

# Busy and total ticks of the whole machine (every process, other users' too).
machine_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }
rss_mib() { awk '/^VmRSS/ {printf "%d", $2 / 1024}' "/proc/$1/status"; }
# Context switches of all the process's threads (those that ended are not
# counted; one that ends while being read fails cat, which is no failure).
switches() { { cat /proc/"$1"/task/*/status 2>/dev/null || true; } | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }

# measure <pid> <url> [<name>=<pid> ...]: a warm-up run, then the measured
# run while the process's resident memory is sampled every 2 s. Sets M_RPS
# M_P50 M_P99 M_ERRS M_ANSWERED (warm-up and measured) M_CPU (user + system
# time of the process during the measured run, from /proc, over the requests
# answered in it, in microseconds), M_SW (its threads' context switches per
# request), M_RSS (the memory series in MiB) and M_SPLIT: where the CPU of
# the measured run went, in microseconds per request, for the process, each
# named peer process and wrk itself, their sum, the rate at which the
# machine's cores would be used up at that sum, and how busy the machine
# was (every process's share, other users' included).
measure() {
  local pid=$1 url=$2 c="$BROKER_CONNECTIONS" wanswered t0 t1 s0 s1 m0 m1 wrk_pid
  shift 2
  local peers=("$@") p0=() p1=() i
  read -r _ _ _ _ wanswered < <(run_wrk "$url" "$c" "${WARMUP:-5s}")
  s0="$(switches "$pid")"
  t0="$(cpu_ticks "$pid")"
  for i in "${peers[@]}"; do p0+=("$(cpu_ticks "${i#*=}")"); done
  m0="$(machine_ticks)"
  # bash's `time` gives wrk's own user and system time (with awk's, which is nothing).
  (
    TIMEFORMAT='%3U %3S'
    time run_wrk "$url" "$c" >"$TMP/wrk.out"
  ) 2>"$TMP/wrk.time" &
  wrk_pid=$!
  M_RSS="$(rss_mib "$pid")"
  # Looks often so that the figures below are read soon after wrk's end.
  local ticks=0
  while kill -0 "$wrk_pid" 2>/dev/null; do
    sleep 0.25
    ((++ticks % 8)) || { kill -0 "$wrk_pid" 2>/dev/null && M_RSS="$M_RSS $(rss_mib "$pid")"; }
  done
  wait "$wrk_pid" || true
  t1="$(cpu_ticks "$pid")"
  for i in "${peers[@]}"; do p1+=("$(cpu_ticks "${i#*=}")"); done
  m1="$(machine_ticks)"
  s1="$(switches "$pid")"
  M_RSS="$M_RSS $(rss_mib "$pid")"
  read -r M_RPS M_P50 M_P99 M_ERRS M_ANSWERED <"$TMP/wrk.out"
  M_CPU="$(python3 -c "import sys; print('%.0f' % ((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]) * 1e6 / max(1, int(sys.argv[4]))))" \
    "$t0" "$t1" "$CLK_TCK" "$M_ANSWERED")"
  M_SW="$(python3 -c "import sys; print('%.2f' % ((int(sys.argv[2]) - int(sys.argv[1])) / max(1, int(sys.argv[3]))))" \
    "$s0" "$s1" "$M_ANSWERED")"
  local args=("$M_ANSWERED" "$CLK_TCK" "$(nproc)" $m0 $m1 $(cat "$TMP/wrk.time") "server=$t0:$t1")
  for i in "${!peers[@]}"; do args+=("${peers[$i]%%=*}=${p0[$i]}:${p1[$i]}"); done
  M_SPLIT="$(python3 - "${args[@]}" <<'PY'
import sys
answered, tck, cores = max(1, int(sys.argv[1])), int(sys.argv[2]), int(sys.argv[3])
mb0, mt0, mb1, mt1 = (int(x) for x in sys.argv[4:8])
wrk_user, wrk_sys = (float(x) for x in sys.argv[8:10])
parts = []
for a in sys.argv[10:]:
    name, span = a.split("=", 1)
    t0, t1 = (int(x) for x in span.split(":"))
    parts.append((name, (t1 - t0) / tck * 1e6 / answered))
parts.append(("wrk", (wrk_user + wrk_sys) * 1e6 / answered))
total = sum(us for _, us in parts)
busy = 100.0 * (mb1 - mb0) / max(1, mt1 - mt0)
print("%s; sum %.0f us/req, at most %.0f req/s on %d cores; machine busy %.0f%%" % (
    ", ".join("%s %.0f" % p for p in parts), total, cores * 1e6 / max(total, 1e-9), cores, busy))
PY
)"
  M_ANSWERED=$((wanswered + M_ANSWERED))
}

# settle <count-command> [<looks>]: waits until what <count-command> reports
# stops growing (<looks> looks 0.2 s apart, 5 by default, show nothing new: a
# reader on a busy machine may pause a second; at most 30 s) and prints it.
settle() {
  local last=-1 now same=0 looks=${2:-5}
  for _ in $(seq 150); do
    now="$($1)"
    if [ "$now" = "$last" ]; then
      ((++same >= looks)) && break
    else
      same=0
    fi
    last=$now
    sleep 0.2
  done
  echo "$last"
}

# row <label> <written> <received> <failed> [<explain-command>]: records the
# row of the last measure and checks that every point written arrived; on a
# mismatch the explaining command's output follows. wrk stops counting at
# the end of each of its two runs while up to one request per connection may
# still be answered: those are written but not counted as answered.
ROWS=()
MISMATCH=0
declare -A CPU RPS
row() {
  local label=$1 written=$2 received=$3 failed=$4 explain=${5:-} c="$BROKER_CONNECTIONS"
  CPU[$label]=$M_CPU
  RPS[$label]=$M_RPS
  ROWS+=("$(printf '%-6s %-10s %10s %8s %8s %7s %11s %8s %10s %10s' "$c" "$label" "$M_RPS" "$M_P50" "$M_P99" "$M_ERRS" "$M_CPU" "$M_SW" "$written" "$received")")
  echo "$label: resident memory (MiB) every 2 s of the measured run: $M_RSS"
  echo "$label: CPU us per request: $M_SPLIT"
  if [ "$failed" = 0 ] && { [ "$received" = - ] || [ "$received" = "$written" ]; } &&
    ((written >= M_ANSWERED && written - M_ANSWERED <= 2 * c)); then
    echo "$label: points written $written, received $received; answered requests ($M_ANSWERED) match within the $c per wrk run still in flight at its end"
  else
    echo "$label: points MISMATCH: written $written (failed $failed), received $received, answered $M_ANSWERED" >&2
    [ -z "$explain" ] || echo "$label: $($explain)" >&2
    MISMATCH=1
  fi
}

# workbench_row <label> <count-command|-> <serve flags...>: the workbench
# publishing through the given flags; it reports the points it wrote. The
# CPU of the processes in PEERS (<name>=<pid>, the broker side) is measured
# beside it.
PEERS=()
EXPLAIN=
workbench_row() {
  local label=$1 count=$2; shift 2
  local port pid url written
  port="$(free_port)"
  # Without a broker every point is printed: to /dev/null, after conversion
  # and encoding as for a broker.
  "$TOOL" serve --instance "$TMP/instance.json" --port "$port" "$@" >/dev/null 2>"$TMP/$label.log" &
  pid=$!
  PIDS+=("$pid")
  url="http://127.0.0.1:$port/trelmovan-ingestor/device/data?deviceId=dev1"
  wait_up "$url"
  # Counts of an earlier row on the same broker are not this row's.
  local before=0
  [ "$count" = - ] || before="$(settle "$count")"
  measure "$pid" "$url" "${PEERS[@]}"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  written="$(sed -n 's/.*points written \([0-9]*\), failed \([0-9]*\).*/\1 \2/p' "$TMP/$label.log")"
  read -r written failed <<<"${written:-0 0}"
  local received=-
  [ "$count" = - ] || received=$(($(settle "$count") - before))
  row "$label" "$written" "$received" "$failed" "$EXPLAIN"
}

echo
workbench_row none -

# MQTT: a real mosquitto broker; mqtt-count counts every publication that
# arrives (points on data/..., and any log the driver publishes on logs/...,
# which the broker's count below includes too); it reads in bursts a
# millisecond apart and prints nothing per message, so that the reader takes
# little of the cores the measured path needs. The broker's own count of PUBLISH packets received ($SYS, renewed every
# second) tells what the whole product wrote.
BROKER_PORT="$(free_port)"
mkdir -p "$TMP/mosquitto"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nsys_interval 1\n' "$BROKER_PORT" >"$TMP/mosquitto/mosquitto.conf"
mosquitto -c "$TMP/mosquitto/mosquitto.conf" >"$TMP/mosquitto/log" 2>&1 &
BROKER_PID=$!
PIDS+=("$BROKER_PID")
for _ in $(seq 100); do
  mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t probe -C 1 -W 1 >/dev/null 2>&1 && break
  [ $? -eq 27 ] && break  # timed out waiting for a message: the broker is up
  sleep 0.1
done
# Every point goes to data/<project>/<table>/<device>.
"$BUILD/mqtt-count" -p "$BROKER_PORT" -t '#' >"$TMP/received" 2>"$TMP/sub.log" &
SUB_PID=$!
PIDS+=("$SUB_PID")
MQTT_PEERS=("mosquitto=$BROKER_PID" "subscriber=$SUB_PID")
for _ in $(seq 100); do grep -q subscribed "$TMP/sub.log" && break; sleep 0.1; done
grep -q subscribed "$TMP/sub.log" || { echo "run.sh: mqtt-count did not subscribe: $(cat "$TMP/sub.log")" >&2; exit 1; }
mqtt_received() { tail -n 1 "$TMP/received"; }
broker_sys() { mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t "\$SYS/broker/$1" -C 1 -W 5 2>/dev/null || echo 0; }
broker_published() { broker_sys publish/messages/received; }
broker_dropped() { echo "the broker counts $(broker_sys publish/messages/dropped) messages dropped since it started"; }
PEERS=("${MQTT_PEERS[@]}")
EXPLAIN=broker_dropped
workbench_row mqtt mqtt_received --mqtt "127.0.0.1:$BROKER_PORT"
# Acknowledged delivery: QoS 1, each request answered once the broker has
# acknowledged its point (PUBACK), 503 when it has not.
mkdir -p "$TMP/qos1"
printf 'mq: {mqtt: {qos: 1}}\nserver: {publishFailureStatus: 503}\n' >"$TMP/qos1/config.yaml"
workbench_row mqtt-qos1 mqtt_received --mqtt "127.0.0.1:$BROKER_PORT" --config "$TMP/qos1"
# Store and forward switched on while the broker is up: nothing should go to
# disk, so the row should match the mqtt row.
mkdir -p "$TMP/spooled" "$TMP/spool"
printf 'mq: {spool: {dir: "%s"}}\n' "$TMP/spool" >"$TMP/spooled/config.yaml"
workbench_row mqtt-spool mqtt_received --mqtt "127.0.0.1:$BROKER_PORT" --config "$TMP/spooled"

# Kafka: kafka-sim (librdkafka's mock cluster, three brokers); points go to
# topic "data". The cluster's own count (its partitions' end offsets) tells
# what it stored: it keeps only 5 MiB per partition, more than a run writes,
# so the lines it prints may miss the oldest when printing falls behind.
"$BUILD/kafka-sim" --brokers 3 --topic data:3 >"$TMP/kafka.out" 2>"$TMP/kafka.err" &
KAFKA_PID=$!
PIDS+=("$KAFKA_PID")
for _ in $(seq 100); do
  grep -q '^kafka-sim bootstrap ' "$TMP/kafka.out" && break
  sleep 0.1
done
KAFKA_BROKERS="$(sed -n 's/^kafka-sim bootstrap //p' "$TMP/kafka.out")"
[ -n "$KAFKA_BROKERS" ] || { echo "run.sh: kafka-sim did not start: $(cat "$TMP/kafka.err")" >&2; exit 1; }
kafka_received() { "$BUILD/kafka-sim" count "$KAFKA_BROKERS" data 2>>"$TMP/kafka.err" || echo 0; }
PEERS=("kafka-sim=$KAFKA_PID")
EXPLAIN=
workbench_row kafka kafka_received --kafka "$KAFKA_BROKERS"
kill "$KAFKA_PID" 2>/dev/null; wait "$KAFKA_PID" 2>/dev/null || true

# RabbitMQ: a real rabbitmq-server (scripts/rabbitmq.sh stops it when its
# standard input closes); rabbit-sub declares the exchange the driver
# publishes to and writes one line per point of a queue bound to it with
# data.#.
export RABBIT_USER=bench RABBIT_PASSWORD="bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
RABBIT_PORT="$(free_port)"
exec {RABBIT_FD}> >(exec bash "$ROOT/scripts/rabbitmq.sh" "$TMP/rabbitmq" "$RABBIT_PORT" "$(free_port)" "$(free_port)" \
  >"$TMP/rabbitmq.log" 2>&1)
RABBIT_RUNNER=$!
for _ in $(seq 900); do
  (exec 3<>"/dev/tcp/127.0.0.1/$RABBIT_PORT") 2>/dev/null && break
  sleep 0.1
done
"$BUILD/rabbit-sub" -p "$RABBIT_PORT" -e trelmovan -t 'data.#' >"$TMP/rabbit-received" 2>"$TMP/rabbit-sub.log" &
RABBIT_SUB_PID=$!
PIDS+=("$RABBIT_SUB_PID")
for _ in $(seq 100); do grep -q subscribed "$TMP/rabbit-sub.log" && break; sleep 0.1; done
grep -q subscribed "$TMP/rabbit-sub.log" ||
  { echo "run.sh: rabbitmq-server did not start: $(tail -3 "$TMP/rabbitmq.log" "$TMP/rabbit-sub.log")" >&2; exit 1; }
rabbit_received() { wc -l <"$TMP/rabbit-received"; }
# The broker's Erlang VM, in the process group that rabbitmq.sh records.
RABBIT_VM="$(pgrep -g "$(cat "$TMP/rabbitmq/broker.pid" 2>/dev/null || echo 0)" beam.smp | head -1 || true)"
PEERS=("rabbit-sub=$RABBIT_SUB_PID")
[ -z "$RABBIT_VM" ] || PEERS=("rabbitmq=$RABBIT_VM" "${PEERS[@]}")
workbench_row rabbitmq rabbit_received --rabbit "127.0.0.1:$RABBIT_PORT" --exchange trelmovan
kill "$RABBIT_SUB_PID" 2>/dev/null; wait "$RABBIT_SUB_PID" 2>/dev/null || true
stop_rabbit

# --- the whole product, and the plain Node service beside it -------------------
if [ -z "${FULL_PATH-1}" ]; then
  FULL_PATH_DONE=0
else
  FULL_PATH_DONE=1
  ETCD_PORT="$(free_port)"
  ETCD_PEER="$(free_port)"
  etcd --name bench --data-dir "$TMP/etcd" \
    --listen-client-urls "http://127.0.0.1:$ETCD_PORT" --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --listen-peer-urls "http://127.0.0.1:$ETCD_PEER" --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER" \
    --initial-cluster "bench=http://127.0.0.1:$ETCD_PEER" >"$TMP/etcd.log" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 300); do
    ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$ETCD_PORT" get /probe >/dev/null 2>&1 && break
    sleep 0.1
  done
  "$BUILD/platform-sim" --etcd "127.0.0.1:$ETCD_PORT" --ak bench-ak --sk bench-sk --id platform-bench \
    </dev/null >"$TMP/platform-sim.log" 2>&1 &
  PIDS+=("$!")
  MANAGER_PORT="$(free_port)"
  "$BUILD/manager-sim" --listen "127.0.0.1:$MANAGER_PORT" --config "$TMP/instance.json" \
    </dev/null >"$TMP/manager-sim.log" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 150); do
    grep -q '"listening"' "$TMP/manager-sim.log" && grep -q "serving on" "$TMP/platform-sim.log" && break
    sleep 0.1
  done
  mkdir -p "$TMP/etc"
  cat >"$TMP/etc/config.yaml" <<YAML
serviceId: bench-service
project: bench
driver: {id: bench-driver, name: trelmovan-ingestor}
driverGrpc: {host: 127.0.0.1, port: $MANAGER_PORT, waitTime: 1s}
mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: $BROKER_PORT}}
log: {level: 4, format: json, output: stdout}
etcd: {endpoints: ["127.0.0.1:$ETCD_PORT"], dialTimeout: 5s}
grpcClient: {type: project, projectId: bench, ak: bench-ak, sk: bench-sk}
YAML
  INGESTOR_PORT="$(free_port)"
  CONFIG_PORT="$INGESTOR_PORT" "$BUILD/trelmovan-ingestor" --config "$TMP/etc/" >"$TMP/ingestor.log" 2>&1 &
  INGESTOR_PID=$!
  PIDS+=("$INGESTOR_PID")
  url="http://127.0.0.1:$INGESTOR_PORT/trelmovan-ingestor/device/data?deviceId=dev1"
  for _ in $(seq 600); do
    curl -s -o /dev/null -X POST "$url" -d '{"payload":{"temperature":1}}' && break
    kill -0 "$INGESTOR_PID" 2>/dev/null || { echo "run.sh: trelmovan-ingestor ended: $(tail -5 "$TMP/ingestor.log")" >&2; exit 1; }
    sleep 0.1
  done
  # Both counts once they hold still (the broker renews its own every
  # second): the probe's point is in both.
  before="$(settle broker_published 8)"
  before_received="$(settle mqtt_received)"
  log_before="$(wc -l <"$TMP/ingestor.log")"
  measure "$INGESTOR_PID" "$url" "${MQTT_PEERS[@]}"
  kill -TERM "$INGESTOR_PID"; wait "$INGESTOR_PID" 2>/dev/null || true
  received=$(($(settle mqtt_received) - before_received))
  written=$(($(settle broker_published 8) - before))
  # A point that could not be published is logged by the request's handler.
  failed="$(tail -n "+$((log_before + 1))" "$TMP/ingestor.log" | grep -c '上报实时数据失败' || true)"
  row ingestor "$written" "$received" "$failed" broker_dropped

  NODE_PORT="$(free_port)"
  node "$ROOT/bench/node-peer/server.js" --instance "$TMP/instance.json" --port "$NODE_PORT" \
    --mqtt "127.0.0.1:$BROKER_PORT" 2>"$TMP/node-peer.log" &
  NODE_PID=$!
  PIDS+=("$NODE_PID")
  url="http://127.0.0.1:$NODE_PORT/trelmovan-ingestor/device/data?deviceId=dev1"
  wait_up "$url"
  before_received="$(mqtt_received)"
  measure "$NODE_PID" "$url" "${MQTT_PEERS[@]}"
  kill -TERM "$NODE_PID"; wait "$NODE_PID" 2>/dev/null || true
  received=$(($(settle mqtt_received) - before_received))
  read -r written failed <<<"$(sed -n 's/.*points written \([0-9]*\), failed \([0-9]*\).*/\1 \2/p' "$TMP/node-peer.log")"
  row node-peer "${written:-0}" "$received" "${failed:-0}" broker_dropped
fi

echo
printf '%-6s %-10s %10s %8s %8s %7s %11s %8s %10s %10s\n' conns server "req/s" "p50 ms" "p99 ms" errors "cpu us/req" "csw/req" written received
for r in "${ROWS[@]}"; do echo "$r"; done
echo
python3 - "${CPU[none]}" "${CPU[mqtt]}" "${CPU[mqtt-qos1]}" "${CPU[rabbitmq]}" "${CPU[mqtt-spool]}" <<'PY'
import sys
none, mqtt, qos1, rabbit, spool = (float(x) for x in sys.argv[1:6])
for name, cpu in (("MQTT", mqtt), ("MQTT QoS 1", qos1), ("RabbitMQ", rabbit), ("MQTT with the spool on", spool)):
    print("publishing a point over %s costs the driver %+.0f us of CPU per request (%.0f with, %.0f without)" % (name, cpu - none, cpu, none))
print("the spool switched on while the broker is up: %.2fx the CPU per request of the mqtt row" % (spool / max(mqtt, 1)))
PY
if [ "$FULL_PATH_DONE" = 1 ]; then
  python3 - "${RPS[ingestor]}" "${RPS[node-peer]}" "${CPU[ingestor]}" "${CPU[none]}" <<'PY'
import sys
ing, node, cpu, none = (float(x) for x in sys.argv[1:5])
print("whole product / plain Node service: %.2f (req/s); its CPU per published point %+.0f us over the workbench without a broker" % (ing / node, cpu - none))
PY
fi
exit "$MISMATCH"
