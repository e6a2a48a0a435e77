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
#     bench/bench_slow.sh [build dir]   (THREADS=4, SLOW=1000, PROBES=2000, ROUNDS=3 by default)
#
# The load is repeated ROUNDS times against the same service, so memory kept once (buffers
# and zone areas that stay mapped for reuse) can be told from memory that grows per round.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
# Relative to where the script was started, as the scripts change directory later.
case "$build" in /*) ;; *) build=$PWD/$build ;; esac

. "$top/bench/build.sh"
bench_build "$build" dovrelsvc dovrelworker dovrel_lang wopi_tool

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
        self.lock = threading.Lock()
        self.active = 0  # answers being dripped now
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
        with self.lock:
            self.active += 1
        try:
            self._drip_answer(c)
        finally:
            with self.lock:
                self.active -= 1

    def _drip_answer(self, c):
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

    def drop(self):
        """Ends the answers being dripped (their exchanges fail) and keeps listening."""
        conns, self.conns = self.conns, []
        self.dropped = getattr(self, "dropped", 0) + len(conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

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
pid = svc.svc.pid
probe(svc.port, 200)  # warm
rss_before = rss_kib(pid)
idle = probe(svc.port, probes)
src = "http://127.0.0.1:%d/wopi/files/drip" % drip.port


def load_round():
    """One round of load: returns the loaded latencies, the slow clients connected and
    refused, the exchanges the dripping host held, and the memory during the load."""
    slow = []
    stop = threading.Event()

    # Every request thread into a form POST whose host drips; each poster posts again
    # when its POST ends, so the threads stay taken for the whole measurement.
    def poster():
        while not stop.is_set():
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
    posters = [threading.Thread(target=poster, daemon=True) for _ in range(threads + 2)]
    for t in posters:
        t.start()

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
        while not stop.is_set():
            for s in slow:
                try:
                    s.send(b"a")
                except OSError:
                    pass
            stop.wait(1.0)
    threading.Thread(target=trickle, daemon=True).start()
    try:
        time.sleep(2.0)  # the POSTs reach the dripping host and hold their threads
        loaded = probe(svc.port, probes)
        held = drip.active
        during = rss_kib(pid)
    finally:
        stop.set()
        for s in slow:
            s.close()
        drip.drop()
    return loaded, len(slow), refused, held, during


rounds = []
try:
    for r in range(int(os.environ.get("ROUNDS", "3"))):
        loaded, connected, refused, held, during = load_round()
        time.sleep(3.0)
        rounds.append((loaded, connected, refused, held, during, rss_kib(pid)))
finally:
    drip.stop()
probe(svc.port, 50)
svc.close()

loaded = rounds[0][0]
print("/hosting/health, up to %d probes a phase, Threads %d" % (probes, threads))
print("  idle      p50 %7.3f ms  p99 %7.3f ms  (%d probes)" % (pct(idle, 0.5), pct(idle, 0.99),
                                                            len(idle)))
for i, (lat, connected, refused, held, during, after) in enumerate(rounds):
    failed = sum(1 for x in lat if x == float("inf"))
    print("  loaded %d  p50 %7.3f ms  p99 %7.3f ms  (%d probes, %d failed; %d slow clients, "
          "%d refused; %d host exchanges held at the end)" % (i + 1, pct(lat, 0.5), pct(lat, 0.99),
                                                   len(lat), failed, connected, refused, held))
print("  p99 ratio, first loaded round / idle: %.2f (aim <= 2)" %
      (pct(loaded, 0.99) / pct(idle, 0.99)))
print("  resident memory: before %d KiB; per round during / after: %s" %
      (rss_before, ", ".join("%d / %d KiB" % (r[4], r[5]) for r in rounds)))
PY
