#!/usr/bin/env bash
# Peak memory of one accepted request: for each kind of body (ASCII, UTF-8
# with multibyte characters, bytes that are not UTF-8), a fresh
# `trelmovan-script serve` gets one warm-up request and then one request
# with a body of SIZE bytes (16 MiB by default, the default body limit);
# the process's peak resident memory (VmHWM) above its resident memory
# before that request is reported, in MiB and as a multiple of the body.
# Run twice per kind: a script that answers at once, and one that throws,
# so that the error path's logging is measured too.
#
#   bench/memory/run.sh              # uses ./build
#   BUILD=build-x SIZE=$((4<<20)) bench/memory/run.sh
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
SIZE="${SIZE:-$((16 << 20))}"
TOOL="$BUILD/trelmovan-script"
for bin in "$TOOL" curl python3; do
  command -v "$bin" >/dev/null || { echo "run.sh: $bin not found" >&2; exit 1; }
done

TMP="$(mktemp -d)"
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

python3 - "$TMP" "$SIZE" <<'PY'
import json, sys
tmp, size = sys.argv[1], int(sys.argv[2])
scripts = {
    "answers": "function handler(context, request) { return {message: 'len=' + request.body.length}; }",
    "throws": "function handler(context, request) { throw new Error('len=' + request.body.length); }",
}
for name, script in scripts.items():
    table = {"id": "mem", "project": "mem", "device": {"settings": {
        "path": "/m", "method": ["POST"], "parseHandler": script,
        "commandHandler": "function handler() { return {}; }"}}, "devices": []}
    json.dump({"id": "mem", "tables": [table]}, open(f"{tmp}/{name}.json", "w"))
open(f"{tmp}/ascii.bin", "wb").write(b"a" * size)
open(f"{tmp}/utf8.bin", "wb").write(("温" * (size // 3)).encode() + b"a" * (size % 3))
open(f"{tmp}/binary.bin", "wb").write(bytes([0xff, 0xfe, 0x80, 0x81]) * (size // 4) + b"\xff" * (size % 4))
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$PID/status"; }

printf '%-8s %-8s %10s %10s %8s %s\n' script body "peak MiB" "body MiB" ratio status
for script in answers throws; do
  for kind in ascii utf8 binary; do
    port="$(free_port)"
    "$TOOL" serve --instance "$TMP/$script.json" --port "$port" --quiet 2>"$TMP/log" &
    PID=$!
    for _ in $(seq 200); do
      curl -s -o /dev/null -X POST "http://127.0.0.1:$port/trelmovan-ingestor/m" -d warm && break
      sleep 0.1
    done
    echo 5 >"/proc/$PID/clear_refs"  # the peak starts again from here
    before="$(kib VmRSS)"
    status="$(curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary "@$TMP/$kind.bin" \
      "http://127.0.0.1:$port/trelmovan-ingestor/m")"
    peak="$(kib VmHWM)"
    kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
    python3 -c "
import sys
peak, before, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
grow = (peak - before) / 1024
print('%-8s %-8s %10.1f %10.1f %7.1fx %s' % (sys.argv[4], sys.argv[5], grow, size / 1048576, grow * 1048576 / size, sys.argv[6]))
" "$peak" "$before" "$SIZE" "$script" "$kind" "$status"
  done
done
