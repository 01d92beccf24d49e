# Sourced by the benchmarks that drive one `trelmovan-script serve` at a time
# (bench/limits, bench/memory): the build to use, a scratch directory removed
# on exit, and starting and stopping the server.
#
#   source "$(dirname "$0")/../serve_env.sh"
#   start_serve "$TMP/inst.json" /calm     # sets PID and BASE, waits until it answers
#   stop_serve
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
TOOL="$BUILD/trelmovan-script"
for bin in "$TOOL" curl python3; do
  command -v "$bin" >/dev/null || { echo "$(basename "$0"): $bin not found" >&2; exit 1; }
done

TMP="$(mktemp -d)"
PID=""
stop_serve() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  PID=""
}
trap 'stop_serve; rm -rf "$TMP"' EXIT

# start_serve <instance file> <path to POST to until it answers>
start_serve() {
  local port
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  "$TOOL" serve --instance "$1" --port "$port" --drop-points 2>"$TMP/log" &
  PID=$!
  BASE="http://127.0.0.1:$port/trelmovan-ingestor"
  for _ in $(seq 200); do
    curl -s -o /dev/null -X POST "$BASE$2" -d warm && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): serve did not answer: $(cat "$TMP/log")" >&2
  exit 1
}
