#!/usr/bin/env bash
# End-to-end load benchmark of the HTTP intake: trelmovan-script serve (one
# table, the default parse script, points dropped) against nginx answering
# 200 "ok" as the ceiling, with wrk over keep-alive connections.
#
#   bench/e2e/run.sh                 # uses ./build
#   BUILD=build-request DURATION=5s WARMUP=5s CONNECTIONS="1 32 128" bench/e2e/run.sh
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-1 32 128}"
TOOL="$BUILD/trelmovan-script"
LUA="$ROOT/bench/e2e/post.lua"

for bin in "$TOOL" wrk nginx curl python3; do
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
run_wrk() {  # url connections -> "rps p50 p99 errors"
  local threads=2
  (( $2 < threads )) && threads=$2
  wrk -t"$threads" -c"$2" -d"$DURATION" --latency -s "$LUA" "$1" | awk '/^RESULT/ {print $2, $3, $4, $5}'
}

# Each level is warmed up first: the driver makes one script runtime per
# request in flight (each loads the whole script library), and that
# start-up cost is not what is measured. Levels should ascend: a pool grown
# by a higher level shrinks again on later requests, which costs them.
wrk -t2 -c2 -d2s -s "$LUA" "$NGINX_URL" >/dev/null

printf '%-6s %-8s %12s %10s %10s %8s\n' conns server "req/s" "p50 ms" "p99 ms" errors
declare -A DRV_RPS NGX_RPS
for c in $CONNECTIONS; do
  WARM_THREADS=2; (( c < 2 )) && WARM_THREADS=1
  wrk -t"$WARM_THREADS" -c"$c" -d"${WARMUP:-5s}" -s "$LUA" "$DRIVER_URL" >/dev/null
  read -r rps p50 p99 errs < <(run_wrk "$DRIVER_URL" "$c")
  DRV_RPS[$c]=$rps
  printf '%-6s %-8s %12s %10s %10s %8s\n' "$c" driver "$rps" "$p50" "$p99" "$errs"
  read -r rps p50 p99 errs < <(run_wrk "$NGINX_URL" "$c")
  NGX_RPS[$c]=$rps
  printf '%-6s %-8s %12s %10s %10s %8s\n' "$c" nginx "$rps" "$p50" "$p99" "$errs"
done

RSS_KB="$(awk '/^VmRSS/ {print $2}' "/proc/$DRIVER_PID/status")"
echo
echo "driver resident memory after the run: $((RSS_KB / 1024)) MiB"
for c in $CONNECTIONS; do
  python3 -c "import sys; print('ratio driver/nginx at %s connections: %.2f' % (sys.argv[1], float(sys.argv[2]) / float(sys.argv[3])))" \
    "$c" "${DRV_RPS[$c]}" "${NGX_RPS[$c]}"
done
