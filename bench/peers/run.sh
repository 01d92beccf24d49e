#!/usr/bin/env bash
# What hostile and careless peers can take from `trelmovan-script serve`
# with every limit at its default (the driver serves devices with the same
# listener). bench/peers/peers.py plays the peers and reads the process's
# resident memory and threads from /proc:
#   1. NONREADERS connections (80 and 200 by default) that each send four
#      pipelined requests for a 1 MiB reply and read nothing: how long an
#      ordinary request then takes, threads and memory;
#   2. a chunk-size line and a trailer field that never end (FLOOD MiB of
#      bytes at most): how much the server takes before it answers, memory;
#   3. 20 bodies declared 16,000,000 bytes long that stop after 15 MB:
#      memory, how many were refused, and (with HALF_SENT_WAIT seconds, 65
#      by default, 0: skip) how many are still open after that long;
#   4. 200 idle keep-alive connections after one request with a 0.9 MB
#      header each: memory while they wait;
#   5. uploads over the body limit: 40 MiB with curl (no Expect), and 20
#      and 40 MiB from a client that sends its whole chunked body before it
#      reads: whether each saw its 413 or a reset.
# Figures only; it fails only when the server does not come up.
#
#   bench/peers/run.sh                    # uses ./build
#   BUILD=build-x NONREADERS="80" HALF_SENT_WAIT=0 bench/peers/run.sh
#   SCENARIOS="idle early" bench/peers/run.sh    # some of them: nonreaders-N extension trailer half-sent idle early
set -euo pipefail

NONREADERS="${NONREADERS:-80 200}"
FLOOD="${FLOOD:-400}"
HALF_SENT_WAIT="${HALF_SENT_WAIT:-65}"
source "$(dirname "$0")/../serve_env.sh"

python3 - "$TMP" <<'PY'
import json, sys
def table(tid, path, script):
    return {"id": tid, "project": "p", "device": {"settings": {
        "path": path, "parseHandler": script, "commandHandler": "function handler() { return {}; }"}},
        "devices": []}
big = "function handler(context, request) { return {statusCode: 200, message: 'x'.repeat(1 << 20)}; }"
calm = "function handler(context, request) { return {statusCode: 200, message: 'ok'}; }"
json.dump({"id": "peers", "tables": [table("big", "/big", big), table("calm", "/calm", calm)]},
          open(sys.argv[1] + "/inst.json", "w"))
PY

# A fresh server for each, so that memory an earlier one freed (which the
# allocator keeps) does not hide what the next takes.
scenarios=()
for n in $NONREADERS; do scenarios+=("nonreaders-$n"); done
scenarios+=(extension trailer half-sent idle early)
[ -z "${SCENARIOS:-}" ] || read -r -a scenarios <<<"$SCENARIOS"
for scenario in "${scenarios[@]}"; do
  start_serve "$TMP/inst.json" /calm
  python3 "$(dirname "$0")/peers.py" "$scenario" "$PID" "$BASE" "$FLOOD" "$HALF_SENT_WAIT"
  echo "    (server: $(awk '$1 == "Threads:" {print $2}' "/proc/$PID/status") threads, $(awk '$1 == "VmRSS:" {printf "%.0f", $2 / 1024}' "/proc/$PID/status") MiB resident after)"
  stop_serve
done
