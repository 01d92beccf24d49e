"""Hostile and careless peers against a running server (see run.sh).

    peers.py SCENARIO PID BASE_URL "80 200" FLOOD_MIB HALF_SENT_WAIT

SCENARIO is one of nonreaders-N (N peers), extension, trailer, half-sent,
idle, early. PID is the server's process, read for its resident memory and
threads; BASE_URL its route prefix
("http://127.0.0.1:PORT/trelmovan-ingestor"), under which /big answers
1 MiB and /calm answers "ok". Each scenario is meant for a fresh server,
so that memory freed by an earlier one does not hide what the next takes.
"""
import select
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

SCENARIO = sys.argv[1]
PID = int(sys.argv[2])
URL = urllib.parse.urlparse(sys.argv[3])
FLOOD = int(sys.argv[4]) << 20
HALF_SENT_WAIT = float(sys.argv[5])
HOST, PORT, PREFIX = URL.hostname, URL.port, URL.path
MIB = 1 << 20


def proc_status(key):
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss():
    return proc_status("VmRSS") / 1024


def threads():
    return proc_status("Threads")


def connect(rcvbuf=0, timeout=10):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((HOST, PORT))
    return s


def request(path, body=b"", extra="", method="POST"):
    return (f"{method} {PREFIX}{path} HTTP/1.1\r\nHost: bench\r\n{extra}"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def read_answer(s, timeout):
    """The status of the answer on `s` within `timeout` seconds, with its body
    read; "reset", "closed" or "none" (nothing came) otherwise."""
    s.settimeout(timeout)
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                return "closed"
            got += chunk
        head, rest = got.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return int(head.split()[1])
    except socket.timeout:
        return "none"
    except OSError:
        return "reset"


def answered(s):
    """Whether an answer (or the close) waits to be read on `s`."""
    return bool(select.select([s], [], [], 0)[0])


def ordinary(limit=15.0):
    """Seconds an ordinary request takes on a fresh connection; None when
    not answered within `limit`."""
    start = time.monotonic()
    try:
        s = connect(timeout=limit)
        s.sendall(request("/calm", b"{}"))
        status = read_answer(s, limit)
        s.close()
    except OSError:
        return None
    return time.monotonic() - start if status == 200 else None


def close_all(conns):
    for s in conns:
        try:
            s.close()
        except OSError:
            pass


def settle(seconds=2.0):
    time.sleep(seconds)


def row(what, figures):
    print(f"  {what:<46} {figures}")


def nonreaders(n):
    settle()
    base_rss, base_threads = rss(), threads()
    conns = []
    for _ in range(n):
        s = connect(rcvbuf=4096)
        s.sendall(request("/big") * 4)
        conns.append(s)
    settle(3)
    took = ordinary()
    answer = f"{took * 1000:.1f} ms" if took is not None else "none within 15 s"
    row(f"{n} peers that never read, 4 x 1 MiB asked each", f"ordinary request answered: {answer}; "
        f"threads {base_threads} -> {threads()}; memory +{rss() - base_rss:.0f} MiB")
    close_all(conns)


def flood(what, head):
    """One connection sends `head`, then bytes that never end a line, until
    the server answers, cuts it, or FLOOD bytes went."""
    settle()
    base_rss = rss()
    s = connect(timeout=10)
    s.sendall(head)
    piece = b"a" * MIB
    sent, answer = 0, "none"
    try:
        while sent < FLOOD:
            if answered(s):
                break
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        answer = "reset"
    grown = rss() - base_rss
    if answer == "none":
        answer = read_answer(s, 2)
    row(what, f"{sent / MIB:.0f} MiB sent before the answer ({answer}); memory +{grown:.0f} MiB")
    close_all([s])


def half_sent():
    settle()
    base_rss = rss()
    start = time.monotonic()
    conns, statuses = [], {}
    body = b"b" * 15_000_000
    for _ in range(20):
        s = connect(timeout=10)
        try:
            s.sendall(("POST %s/calm HTTP/1.1\r\nHost: bench\r\nContent-Length: 16000000\r\n\r\n" % PREFIX).encode())
            s.sendall(body)
        except OSError:
            pass
        conns.append(s)
    settle()
    for s in conns:
        if answered(s):
            status = read_answer(s, 1)
            statuses[status] = statuses.get(status, 0) + 1
    answers = ", ".join(f"{n}x {st}" for st, n in statuses.items()) or "none"
    row("20 bodies of 16 MB stopped after 15 MB", f"memory +{rss() - base_rss:.0f} MiB; answered at once: {answers}")
    if HALF_SENT_WAIT > 0:
        time.sleep(max(0.0, HALF_SENT_WAIT - (time.monotonic() - start)))
        later = {}
        for s in conns:
            status = read_answer(s, 0.5) if answered(s) else "still open"
            later[status] = later.get(status, 0) + 1
        row(f"  the same after {HALF_SENT_WAIT:.0f} s", ", ".join(f"{n}x {st}" for st, n in later.items()) +
            f"; memory +{rss() - base_rss:.0f} MiB")
    close_all(conns)


def idle():
    settle()
    base_rss = rss()
    conns = []
    pad = "X-Pad: " + "p" * 900_000 + "\r\n"
    for _ in range(200):
        s = connect(timeout=10)
        s.sendall(request("/calm", b"{}", pad))
        read_answer(s, 10)
        conns.append(s)
    settle()
    row("200 idle connections after a 0.9 MB header", f"memory +{rss() - base_rss:.0f} MiB")
    close_all(conns)


def early_answers():
    settle()
    with tempfile.NamedTemporaryFile() as f:
        f.write(b"u" * (40 * MIB))
        f.flush()
        codes = [subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:",
                                 "--data-binary", "@" + f.name, f"http://{HOST}:{PORT}{PREFIX}/calm"],
                                capture_output=True, text=True).stdout for _ in range(6)]
    row("curl uploading 40 MiB (limit 16 MiB), 6 times", "statuses seen: " + " ".join(codes))
    for size in (20, 40):
        results = []
        for _ in range(6):
            s = connect(timeout=10)
            result = "reset"
            try:
                s.sendall(("POST %s/calm HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n"
                           % PREFIX).encode())
                piece = b"10000\r\n" + b"c" * 0x10000 + b"\r\n"
                for _ in range(size * 16):
                    s.sendall(piece)
                s.sendall(b"0\r\n\r\n")
                result = read_answer(s, 5)
            except OSError:
                pass
            results.append(str(result))
            close_all([s])
        row(f"a chunked {size} MiB body sent whole, then read", "6 times: " + " ".join(results))


def main():
    if SCENARIO.startswith("nonreaders-"):
        nonreaders(int(SCENARIO.split("-")[1]))
    elif SCENARIO == "extension":
        flood("chunk size line with an endless extension",
              ("POST %s/calm HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=" % PREFIX).encode())
    elif SCENARIO == "trailer":
        flood("trailer field that never ends",
              ("POST %s/calm HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\nX-A: "
               % PREFIX).encode())
    elif SCENARIO == "half-sent":
        half_sent()
    elif SCENARIO == "idle":
        idle()
    elif SCENARIO == "early":
        early_answers()
    else:
        sys.exit(f"peers.py: no scenario {SCENARIO}")


main()
