#!/usr/bin/env bash
# How the server's limits hold under hostile load, on `trelmovan-script serve`
# with the default settings:
#   1. ENDLESS requests whose parse script loops for ever, all at once, while
#      one client keeps sending ordinary requests to another table: how long
#      each endless request takes to be stopped (wall time, status), and the
#      ordinary requests' latency and failures meanwhile;
#   2. SLEEPERS requests at once whose script sleeps 3 s: the most threads
#      the process had (server.maxThreads bounds those serving connections),
#      and that every one was answered: those waiting for a thread must not
#      be cut as slow peers.
# Figures only; it fails only when the server does not come up.
#
#   bench/limits/run.sh                 # uses ./build
#   BUILD=build-x ENDLESS=8 SLEEPERS=300 bench/limits/run.sh
set -euo pipefail

ENDLESS="${ENDLESS:-4}"
SLEEPERS="${SLEEPERS:-200}"
source "$(dirname "$0")/../serve_env.sh"

python3 - "$TMP" <<'PY'
import json, sys
script = ("function handler(context, request) {\n"
          "  if (request.query.loop) while (true) {}\n"
          "  if (request.query.sleep) apilib.SleepMill(3000);\n"
          "  return {message: 'ok'};\n}\n")
def table(tid, path):
    return {"id": tid, "project": "p", "device": {"settings": {
        "path": path, "parseHandler": script, "commandHandler": "function handler() { return {}; }"}},
        "devices": []}
json.dump({"id": "limits", "tables": [table("busy", "/busy"), table("calm", "/calm")]}, open(sys.argv[1] + "/inst.json", "w"))
PY

start_serve "$TMP/inst.json" /calm
base="$BASE"
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$PID/status"; }
echo "threads when idle: $(threads)"

# 1. Endless scripts against ordinary requests.
for i in $(seq "$ENDLESS"); do
  curl -s -o "$TMP/endless.$i.body" -w '%{http_code} %{time_total}\n' -m 120 "$base/busy?loop=1" >"$TMP/endless.$i" &
done
sleep 0.5
: >"$TMP/calm"
while [ "$(cat "$TMP"/endless.* 2>/dev/null | wc -l)" -lt "$ENDLESS" ]; do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -m 10 "$base/calm" >>"$TMP/calm" || echo "000 10" >>"$TMP/calm"
  threads >>"$TMP/threads1"
  sleep 0.1
done
python3 - "$TMP" <<'PY'
import glob, statistics, sys
tmp = sys.argv[1]
ends = [l.split() for f in sorted(glob.glob(tmp + "/endless.[0-9]*")) if not f.endswith(".body") for l in open(f)]
print("endless requests: status and seconds until stopped:", ", ".join(f"{s} {float(t):.1f}s" for s, t in ends))
print("  body:", open(glob.glob(tmp + "/endless.*.body")[0]).read())
calm = [l.split() for l in open(tmp + "/calm")]
lat = sorted(float(t) * 1000 for s, t in calm if s == "200")
bad = sum(1 for s, t in calm if s != "200")
print(f"ordinary requests meanwhile: {len(calm)} sent, {bad} not answered 200; latency ms p50 {statistics.median(lat):.1f}, "
      f"p90 {lat[int(len(lat) * 0.9)]:.1f}, max {lat[-1]:.1f}")
print("most threads meanwhile:", max(int(x) for x in open(tmp + "/threads1")))
PY

# 2. Many sleeping scripts at once.
for i in $(seq "$SLEEPERS"); do
  curl -s -o /dev/null -w '%{http_code} %{time_total} %{errormsg}\n' -m 120 "$base/calm?sleep=1" >>"$TMP/sleepers" &
done
most=0
while [ "$(wc -l <"$TMP/sleepers" 2>/dev/null || echo 0)" -lt "$SLEEPERS" ]; do
  t="$(threads)"; [ "$t" -gt "$most" ] && most="$t"
  sleep 0.1
done
python3 - "$TMP/sleepers" "$SLEEPERS" "$most" <<'PY'
import collections, sys
rows = [l.rstrip("\n").split(" ", 2) for l in open(sys.argv[1])]
ok = sorted(float(t) for s, t, *_ in rows if s == "200")
failed = collections.Counter(f"{s} {m[0] if m else ''}".strip() for s, t, *m in rows if s != "200")
print(f"sleeping requests: {sys.argv[2]} at once, {len(ok)} answered 200 (last after {ok[-1] if ok else 0:.1f}s); "
      f"most threads: {sys.argv[3]}" + "".join(f"; {n}x {what}" for what, n in failed.most_common(5)))
PY
