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

SIZE="${SIZE:-$((16 << 20))}"
source "$(dirname "$0")/../serve_env.sh"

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

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$PID/status"; }

printf '%-8s %-8s %10s %10s %8s %s\n' script body "peak MiB" "body MiB" ratio status
for script in answers throws; do
  for kind in ascii utf8 binary; do
    start_serve "$TMP/$script.json" /m
    echo 5 >"/proc/$PID/clear_refs"  # the peak starts again from here
    before="$(kib VmRSS)"
    status="$(curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary "@$TMP/$kind.bin" \
      "$BASE/m")"
    peak="$(kib VmHWM)"
    stop_serve
    python3 -c "
import sys
peak, before, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
grow = (peak - before) / 1024
print('%-8s %-8s %10.1f %10.1f %7.1fx %s' % (sys.argv[4], sys.argv[5], grow, size / 1048576, grow * 1048576 / size, sys.argv[6]))
" "$peak" "$before" "$SIZE" "$script" "$kind" "$status"
  done
done
