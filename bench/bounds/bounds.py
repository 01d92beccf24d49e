"""One row of bench/bounds/run.sh against a fresh server.

    bounds.py ROW PID BASE_URL LOG_FILE
"""
import json
import os
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

ROW, PID, BASE, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
MIB = 1 << 20


def rss():
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Peak:
    """Samples resident memory every 20 ms until stopped."""

    def __init__(self):
        self.most = rss()
        self.running = True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            self.most = max(self.most, rss())
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.most


def post(path, body=b"", method="POST", headers=None, timeout=120):
    req = urllib.request.Request(BASE + path, data=body if method != "GET" else None, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        return f"({e})", b""


def log_size():
    return os.path.getsize(LOG)


def log_lines():
    with open(LOG, "rb") as f:
        return f.read().count(b"\n")


def row(what, figures):
    print(f"  {what:<52} {figures}")


def alloc():
    base = rss()
    peak = Peak()
    start = time.monotonic()
    status, body = post("/alloc")
    took = time.monotonic() - start
    most = peak.stop()
    row("script allocating in a loop", f"status {status} after {took:.1f} s ({body[:60].decode(errors='replace')}); "
        f"process grew by up to {most - base:.0f} MiB")


def json_bodies():
    # The reading the script takes, and a history of readings beside it that
    # JSON.parse builds all the same.
    one = {"temperature": 21.5, "humidity": 48.2, "status": "running"}
    history = [one] * (16_000_000 // len(json.dumps(one)))
    body = json.dumps({"time": 1700000000000, "payload": {"temperature": 21.5, "humidity": 48.2},
                       "history": history}).encode()
    base = rss()
    peak = Peak()
    results = []
    threads = [threading.Thread(target=lambda: results.append(post("/json?deviceId=dev1", body)[0])) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    most = peak.stop()
    time.sleep(3)
    row(f"4 JSON bodies of {len(body) / MIB:.1f} MiB at once (default script)",
        f"statuses {sorted(map(str, results))}; peak +{most - base:.0f} MiB, +{rss() - base:.0f} MiB 3 s later")


def store():
    base = rss()
    before = log_lines()
    answers = {}
    for n in range(200):
        status, body = post(f"/store?n={n}")
        answers[body.decode(errors="replace")] = answers.get(body.decode(errors="replace"), 0) + 1
    row("200 context.put of 1 MiB each", f"{answers}; +{rss() - base:.0f} MiB; {log_lines() - before} log lines")


def log():
    before = log_size()
    unknown = json.dumps({"time": 1700000000000, "payload": {"temperature": "x" * (3 * MIB)}}).encode()
    post("/log?deviceId=nobody", unknown)
    row("3 MB request for an unknown device", f"{(log_size() - before) / 1024:.0f} KiB of log")
    before = log_size()
    big = json.dumps({"time": 1700000000000, "payload": {"temperature": "x" * (3 * MIB)}}).encode()
    post("/log?deviceId=dev1", big)
    row("3 MB value for a known device", f"{(log_size() - before) / 1024:.0f} KiB of log")
    before_lines, before = log_lines(), log_size()
    for _ in range(1000):
        post("/log?deviceId=dev1", method="GET")
    row("1000 requests with a refused method",
        f"{log_lines() - before_lines} log lines, {(log_size() - before) / 1024:.0f} KiB")


def secrets():
    before = log_size()
    post("/fail?access_token=QUERY-SECRET&x=1", b"{}",
         headers={"X-Api-Key": "HEADER-SECRET", "X-Auth-Token": "TOKEN-SECRET"})
    time.sleep(0.2)
    with open(LOG, "rb") as f:
        f.seek(before)
        text = f.read().decode(errors="replace")
    shown = [s for s in ("QUERY-SECRET", "HEADER-SECRET", "TOKEN-SECRET") if s in text]
    row("failing script, secrets in query and headers", f"in the log: {shown or 'none'}")


{"alloc": alloc, "json": json_bodies, "store": store, "log": log, "secrets": secrets}[ROW]()
