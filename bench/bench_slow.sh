#!/usr/bin/env bash
# The service's own addresses under hostile load: /hosting/health answered while 1,000
# slow clients hold connections (each trickles a request head one byte a second) and
# every request thread is in a form POST whose host drips its answer one byte every two
# seconds, against the same service idle, in one run. Prints the p50 and p99 latency of
# /hosting/health in both phases with their ratio, and the service's resident memory
# before the load, during it and after it has gone.
#
# The service and the test WOPI host run as in the tests (tests/view/viewfix.py): plain
# http on loopback. The dripping host is a small server of this script's own on loopback.
# Everything is bounded: the load lasts as long as the measurement (a few seconds), the
# slow clients are closed after it and the dripping host is stopped.
#
#     bench/bench_slow.sh [build dir]   (THREADS=4, SLOW=1000, PROBES=2000 by default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}

log=$(mktemp)
if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVREL_BENCH=ON &&
       cmake --build "$build" --target dovrelsvc dovrelworker dovrel_lang -j 4; } > "$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
fi
rm -f "$log"

# 1,000 slow clients need more descriptors than a login shell's default soft limit, on
# both sides; the service's unit gives it 65,536.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

DOVREL_SVC="$build/bin/dovrelsvc" PYTHONDONTWRITEBYTECODE=1 \
    python3 - "$top" <<'PY'
import os, socket, statistics, sys, threading, time, http.client, urllib.parse
top = sys.argv[1]
sys.path.insert(0, os.path.join(top, "tests", "view"))
import viewfix

threads = int(os.environ.get("THREADS", "4"))
slow_count = int(os.environ.get("SLOW", "1000"))
probes = int(os.environ.get("PROBES", "2000"))


class DripHost:
    """Accepts every connection, reads the request, then sends a valid-looking answer
    one byte every `pause` seconds until it is stopped."""

    def __init__(self, pause=2.0):
        self.pause = pause
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._drip, args=(c,), daemon=True).start()

    def _drip(self, c):
        answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100000\r\n\r\n" + b" " * 100000)
        try:
            c.settimeout(5)
            c.recv(65536)
            for b in answer:
                if self.stopping.wait(self.pause):
                    break
                c.sendall(bytes([b]))
        except OSError:
            pass
        finally:
            c.close()

    def stop(self):
        self.stopping.set()
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def probe(port, n, limit_s=60.0):
    """n GETs of /hosting/health on one keep-alive connection, or as many as fit in
    limit_s; latencies in ms, a failed one as infinity."""
    out = []
    end = time.monotonic() + limit_s
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for _ in range(n):
        if time.monotonic() > end:
            break
        t0 = time.perf_counter()
        try:
            c.request("GET", "/hosting/health")
            r = c.getresponse()
            r.read()
            ok = r.status == 200
        except OSError:
            ok = False
        ms = (time.perf_counter() - t0) * 1000
        if not ok:
            c.close()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        out.append(ms if ok else float("inf"))
    c.close()
    return out


def pct(xs, p):
    s = sorted(xs)
    return s[min(len(s) - 1, int(len(s) * p))]


svc = viewfix.Service("", threads=threads).start()
drip = DripHost()
slow = []
posts_stop = threading.Event()
try:
    pid = svc.svc.pid
    probe(svc.port, 200)  # warm
    rss_before = rss_kib(pid)
    idle = probe(svc.port, probes)

    # Every request thread into a form POST whose host drips; each poster posts again
    # when its POST ends, so the threads stay taken for the whole measurement.
    src = "http://127.0.0.1:%d/wopi/files/drip" % drip.port
    def poster():
        while not posts_stop.is_set():
            c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=600)
            try:
                body = urllib.parse.urlencode({"access_token": "bench-token",
                                               "access_token_ttl": "0"})
                c.request("POST", "/dv/view?" + urllib.parse.urlencode({"WOPISrc": src}),
                          body, {"Content-Type": "application/x-www-form-urlencoded"})
                c.getresponse().read()
            except OSError:
                time.sleep(0.2)
            finally:
                c.close()
    for _ in range(threads + 2):
        threading.Thread(target=poster, daemon=True).start()

    # The slow clients: each has sent the start of a request head and adds a byte a second.
    refused = 0
    for i in range(slow_count):
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", svc.port))
            s.sendall(b"GET /hosting/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            slow.append(s)
        except OSError:
            refused += 1
            s.close()
    def trickle():
        while not posts_stop.is_set():
            for s in slow:
                try:
                    s.send(b"a")
                except OSError:
                    pass
            posts_stop.wait(1.0)
    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(2.0)  # the POSTs reach the dripping host and hold their threads
    held = len(drip.conns)
    loaded = probe(svc.port, probes)
    rss_during = rss_kib(pid)
finally:
    posts_stop.set()
    for s in slow:
        s.close()
    drip.stop()

time.sleep(3.0)
rss_after = rss_kib(pid)
probe(svc.port, 50)
svc.close()

print("/hosting/health, up to %d probes a phase (idle %d, loaded %d), Threads %d" %
      (probes, len(idle), len(loaded), threads))
print("  load: %d slow clients connected (%d refused), %d host exchanges held by the "
      "dripping host" % (len(slow), refused, held))
for name, xs in (("idle", idle), ("loaded", loaded)):
    failed = sum(1 for x in xs if x == float("inf"))
    print("  %-7s p50 %7.3f ms  p99 %7.3f ms  failed %d" % (name, pct(xs, 0.5), pct(xs, 0.99),
                                                         failed))
print("  p99 ratio loaded / idle: %.2f (aim <= 2)" % (pct(loaded, 0.99) / pct(idle, 0.99)))
print("  resident memory: before %d KiB, during %d KiB, after %d KiB" %
      (rss_before, rss_during, rss_after))
PY
