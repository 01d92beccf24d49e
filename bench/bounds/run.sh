#!/usr/bin/env bash
# What scripts and devices can make `trelmovan-script serve` hold or log,
# with every limit at its default (a fresh server for each row; memory is
# the process's resident growth, read from /proc):
#   alloc     a parse script that allocates in a loop until it is stopped:
#             its answer, and the most the process grew meanwhile;
#   json      four 16 MB JSON bodies at once through the default parse
#             script: statuses, peak growth, and growth 3 s later;
#   store     200 context.put calls of 1 MB each: how many were stored,
#             growth, and the warning lines;
#   log       a 3 MB request for an unknown device and one whose value is
#             3 MB: bytes of log written; then 1000 requests with a method
#             the table refuses: lines of log written;
#   secrets   a failing script's request with a token in its query and in
#             X-Api-Key / X-Auth-Token headers: whether they reach the log.
# Figures only; it fails only when the server does not come up.
#
#   bench/bounds/run.sh                    # uses ./build
#   BUILD=build-x ROWS="alloc store" bench/bounds/run.sh
set -euo pipefail

ROWS="${ROWS:-alloc json store log secrets}"
source "$(dirname "$0")/../serve_env.sh"

"$TOOL" default-script parse >"$TMP/parse.js"
python3 - "$TMP" <<'PY'
import json, sys
tmp = sys.argv[1]
def table(tid, path, script, methods=None, devices=()):
    settings = {"path": path, "parseHandler": script, "commandHandler": "function handler() { return {}; }"}
    if methods:
        settings["method"] = methods
    tags = [{"id": t, "name": t} for t in ("temperature", "humidity")]
    return {"id": tid, "project": "p", "device": {"tags": tags, "settings": settings},
            "devices": [{"id": d, "device": {"settings": {"customID": d}}} for d in devices]}
alloc = ("function handler(context, request) {\n"
         "  const kept = []; for (let i = 0; ; i++) kept.push({i: i, s: 'v' + i});\n}\n")
store = ("function handler(context, request) {\n"
         "  const n = Number(request.query.n[0]);\n"
         "  try { context.put('k' + n, 'x'.repeat(1 << 20)); return {statusCode: 200, message: 'stored'}; }\n"
         "  catch (e) { return {statusCode: 200, message: 'refused'}; }\n}\n")
fail = "function handler(context, request) { throw new Error('failed ' + request.url); }\n"
default = open(tmp + "/parse.js").read()
json.dump({"id": "bounds", "tables": [
    table("alloc", "/alloc", alloc), table("json", "/json", default, devices=["dev1"]),
    table("store", "/store", store), table("log", "/log", default, methods=["POST"], devices=["dev1"]),
    table("fail", "/fail", fail)]}, open(tmp + "/inst.json", "w"))
PY

for row in $ROWS; do
  start_serve "$TMP/inst.json" /fail
  python3 "$(dirname "$0")/bounds.py" "$row" "$PID" "$BASE" "$TMP/log"
  stop_serve
done
