"""The editor's requests through the service against LibreOfficeKit in-process, for
bench_edit.sh (which builds what it needs and says how to run it).

dovrelsvc console and the test WOPI host run as the tests start them (tests/view/viewfix.py:
plain http on loopback, a private configuration, the real edit worker and LibreOffice); the
document's WOPISrc names a small relay in front of the host, which times every WOPI exchange
the service makes. An editing session is opened the way a library opens it (the host's token
and the form POST to /dv/edit), `load`ed, and then spoken to as the editor page speaks:

1. A typed key until its changed tile is here: POST input with the key's two lines; the
   answer's events body names the changed areas (or, when it names none, GET events is
   asked until one does); then GET tile for the tile under the cursor, naming the bands the
   page has for it in `z`. The same key and tile in-process (dovrel_bench_edit):
   postKeyEvent, the invalidation callback, paintTile. The two are taken in turn, round for
   round, on the same document typed the same way, so both see the same machine.
2. Tile answer bytes against the raw pixels (cw x ch x 4), for a 2 x 2 block of 512-pixel
   tiles from the top left: the first answer (z names nothing), the same tiles again naming
   the bands they got (unchanged), and the block scrolled by a few rows of pixels, each tile
   naming the bands the page had at those positions of the grid before (the bands of the
   unscrolled tile in the same place); and scrolled by one whole band, naming the bands that
   now fall at each position (the tile's own, moved up by one, and the first band of the tile
   below).
3. Saves, each after a typed key: the save request as the page sees it, split by the relay's
   times into the PutFile exchange (from its first byte arriving from the service to its
   answer's last byte handed back), the host's own part of it (from the request's last byte
   handed to the host to the answer's first byte from it: the host writing the file), the
   CheckFileInfo the service asks after a good PutFile (the file's new version), and the
   rest, which is the worker's WF_SAVE and the service's own handling. LibreOfficeKit's
   saveAs of the same document in-process is printed beside it.

    DOVREL_SVC=<dovrelsvc> python3 bench/bench_edit.py <dovrel_bench_edit> <document>...
        [--rounds N] [--saves N]

Every loop is bounded in count and time; all traffic stays on 127.0.0.1."""

import argparse
import json
import math
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "view"))
import viewfix  # noqa: E402

LODIR = "/usr/lib/libreoffice/program"
TILE_PX = 512  # a tile side in canvas pixels, as the editor page asks
TILE_TW = 7680  # twips of a tile side at 100 % (15 twips to a pixel)
BAND = 32  # rows of a band
SCROLL_ROWS = 4  # "a few rows of pixels"
GRID = [(0, 0), (TILE_TW, 0), (0, TILE_TW), (TILE_TW, TILE_TW)]
KEY = ["t=k&a=0&b=97&c=0", "t=k&a=1&b=97&c=0"]  # "a" pressed and released
KEY_WAIT_S = 2.0  # the longest wait for a key's change to be reported
PAUSE_S = 0.1  # between rounds: LibreOffice's late repaints are drained
MAX_REQUEST_S = 120
WHOLE = 1073741823  # both sides of a workbook's "everything"
BUSY_TRIES = 20
LOAD_TRIES = 12


def now():
    return time.monotonic()


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def p99(xs):
    """Nearest rank: with fewer than 100 values, the largest."""
    if not xs:
        return float("nan")
    s = sorted(xs)
    return s[max(0, math.ceil(0.99 * len(s)) - 1)]


# --- the relay in front of the host ----------------------------------------------------


class Message:
    def __init__(self, t):
        self.first_in = t  # first byte received
        self.last_in = None  # last byte received
        self.last_out = None  # last byte passed on
        self.start = b""
        self.headers = {}


class Stream:
    """Splits one direction of an HTTP/1.1 connection into messages as bytes pass,
    without changing them: heads, then bodies by Content-Length or chunks. Answers of
    1xx are passed and not counted."""

    def __init__(self, answers):
        self.answers = answers
        self.buf = b""
        self.state = "head"
        self.left = 0
        self.msg = None
        self.done = []  # complete messages

    def feed(self, data, t):
        """Returns the messages this piece completed."""
        out = []
        self.buf += data
        while self.buf:
            if self.msg is None:
                self.msg = Message(t)
            if self.state == "head":
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                head, self.buf = self.buf[:end], self.buf[end + 4:]
                lines = head.split(b"\r\n")
                self.msg.start = lines[0]
                for h in lines[1:]:
                    k, _, v = h.partition(b":")
                    self.msg.headers[k.strip().lower().decode("latin-1")] = \
                        v.strip().decode("latin-1")
                if self.answers and lines[0][9:10] == b"1":
                    self.msg = None  # 100 Continue and the like
                    continue
                te = self.msg.headers.get("transfer-encoding", "").lower()
                if "chunked" in te:
                    self.state = "size"
                else:
                    self.left = int(self.msg.headers.get("content-length", "0") or 0)
                    self.state = "body"
            elif self.state == "body":
                take = min(self.left, len(self.buf))
                self.buf = self.buf[take:]
                self.left -= take
            elif self.state == "size":
                end = self.buf.find(b"\r\n")
                if end < 0:
                    break
                size = int(self.buf[:end].split(b";")[0].strip() or b"0", 16)
                self.buf = self.buf[end + 2:]
                self.left = size + 2 if size else 0
                self.state = "chunk" if size else "trailer"
            elif self.state == "chunk":
                take = min(self.left, len(self.buf))
                self.buf = self.buf[take:]
                self.left -= take
                if self.left == 0:
                    self.state = "size"
                continue
            elif self.state == "trailer":
                end = self.buf.find(b"\r\n")
                if end < 0:
                    break
                self.buf = self.buf[end + 2:]
                if end != 0:
                    continue
                self.left = 0
                self.state = "body"
            if self.state == "body" and self.left == 0:
                self.msg.last_in = t
                out.append(self.msg)
                self.done.append(self.msg)
                self.msg = None
                self.state = "head"
        # A head read completely with an empty body ends at once.
        if self.msg is not None and self.state == "body" and self.left == 0 and not self.buf:
            self.msg.last_in = t
            out.append(self.msg)
            self.done.append(self.msg)
            self.msg = None
            self.state = "head"
        return out


class Exchange:
    def __init__(self, req, ans):
        self.req, self.ans = req, ans
        parts = req.start.split(b" ")
        self.method = parts[0].decode("latin-1")
        self.path = urllib.parse.urlsplit(parts[1].decode("latin-1")).path if len(parts) > 1 \
            else ""
        self.override = req.headers.get("x-wopi-override", "")

    @property
    def op(self):
        if self.method == "POST" and self.path.endswith("/contents"):
            return "PutFile"
        if self.method == "GET" and self.path.endswith("/contents"):
            return "GetFile"
        if self.method == "GET":
            return "CheckFileInfo"
        return self.override or self.method

    def total_ms(self):
        """From the request's first byte in to the answer's last byte out."""
        return (self.ans.last_out - self.req.first_in) * 1000

    def host_ms(self):
        """From the request's last byte handed to the host to its answer's first byte."""
        return (self.ans.first_in - self.req.last_out) * 1000

    def body_bytes(self):
        return int(self.req.headers.get("content-length", "0") or 0)


class Relay:
    """A loopback TCP relay to the host that passes bytes unchanged and times each HTTP
    exchange on them. The host checks proofs against the Host header, which names the
    relay, as the service signs it."""

    def __init__(self, target_port):
        self.target = target_port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.exchanges = []
        self.stopped = False

    def start(self):
        threading.Thread(target=self.accept, daemon=True).start()
        return self

    def stop(self):
        self.stopped = True
        self.sock.close()

    def accept(self):
        while not self.stopped:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            host = socket.create_connection(("127.0.0.1", self.target), timeout=MAX_REQUEST_S)
            for s in (client, host):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            reqs, ans = Stream(False), Stream(True)
            conn = {"reqs": reqs, "ans": ans, "paired": 0}
            threading.Thread(target=self.pump, args=(client, host, reqs, conn),
                             daemon=True).start()
            threading.Thread(target=self.pump, args=(host, client, ans, conn),
                             daemon=True).start()

    def pump(self, src, dst, stream, conn):
        try:
            while True:
                data = src.recv(65536)
                t = now()
                if not data:
                    break
                finished = stream.feed(data, t)
                dst.sendall(data)
                t_out = now()
                for m in finished:
                    m.last_out = t_out
                if finished:
                    self.pair(conn)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def pair(self, conn):
        with self.lock:
            reqs, ans = conn["reqs"].done, conn["ans"].done
            while conn["paired"] < min(len(reqs), len(ans)):
                i = conn["paired"]
                if ans[i].last_out is None:
                    break
                self.exchanges.append(Exchange(reqs[i], ans[i]))
                conn["paired"] += 1

    def between(self, t0, t1):
        with self.lock:
            return [e for e in self.exchanges if t0 <= e.req.first_in and e.ans.last_out <= t1]


# --- the editor page -------------------------------------------------------------------


class Refused(Exception):
    pass


def bands_of(body, ch):
    """The band numbers of a packed tile and how many bands came with data; Refused when
    the body breaks the format."""
    count = (ch + BAND - 1) // BAND
    if not body or body[0] != count:
        raise Refused("packed tile: band count %r, %d expected" % (body[:1], count))
    at, numbers, sent = 1, [], 0
    for _ in range(count):
        if at + 9 > len(body):
            raise Refused("packed tile cut short")
        numbers.append(struct.unpack_from(">Q", body, at)[0])
        flag = body[at + 8]
        at += 9
        if flag == 1:
            n = struct.unpack_from(">I", body, at)[0]
            at += 4 + n
            sent += 1
        elif flag != 0:
            raise Refused("packed tile: data flag %d" % flag)
    if at != len(body):
        raise Refused("packed tile: %d bytes left over" % (len(body) - at))
    return numbers, sent


def z_of(numbers):
    return "".join("%016x" % n for n in numbers)


class Page:
    """One editor page below its session address, on one kept-alive connection."""

    def __init__(self, port, address):
        self.port, self.address = port, address
        self.conn = None
        self.vs = 0
        self.tiles = {}  # (x, y) -> the band numbers the page has

    def request(self, method, tail, query=None, body=None, content_type=None):
        target = self.address + tail
        if query:
            target += "?" + urllib.parse.urlencode(query)
        headers = {"Content-Type": content_type} if content_type else {}
        if method == "POST" and body is None:
            body = b""
        for _ in range(BUSY_TRIES):
            for fresh in (False, True):
                if self.conn is None or fresh:
                    if self.conn is not None:
                        self.conn.close()
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                                           timeout=MAX_REQUEST_S)
                try:
                    self.conn.request(method, target, body=body, headers=headers)
                    r = self.conn.getresponse()
                    data = r.read()
                    break
                except (http.client.HTTPException, OSError):
                    self.conn.close()
                    self.conn = None
                    if fresh:
                        raise
            if r.getheader("connection", "").lower() == "close":
                self.conn.close()
                self.conn = None
            if r.status == 503:
                time.sleep(float(r.getheader("retry-after", "1")))
                continue
            return r.status, data
        raise Refused("%s %s: busy %d times" % (method, tail, BUSY_TRIES))

    def json(self, method, tail, query=None, body=None, content_type=None):
        st, data = self.request(method, tail, query, body, content_type)
        if st != 200:
            raise Refused("%s %s: %d %r" % (method, tail, st, data[:300]))
        j = json.loads(data)
        if "vs" in j:
            self.vs = j["vs"]
        return j

    def load(self):
        for _ in range(LOAD_TRIES):
            j = self.json("POST", "load")
            if not j.get("again"):
                return j
            time.sleep(0.7)
        raise Refused("load: still again")

    def events(self):
        return self.json("GET", "events", [("vs", self.vs)])

    def input(self, lines):
        return self.json("POST", "input", [("vs", self.vs)], "\n".join(lines).encode(),
                         "application/x-www-form-urlencoded")

    def save(self):
        return self.json("POST", "save")

    def tile(self, x, y, names=None, raw=False):
        """GET tile at (x, y): raw, or naming `names` (the page's bands for the tile, zeros
        when it has none). Returns the body; the page keeps the numbers it got."""
        q = [("part", 0), ("x", x), ("y", y), ("tw", TILE_TW), ("th", TILE_TW),
             ("cw", TILE_PX), ("ch", TILE_PX)]
        if not raw:
            if names is None:
                names = self.tiles.get((x, y), [0] * (TILE_PX // BAND))
            q.append(("z", z_of(names)))
        st, data = self.request("GET", "tile", q)
        if st != 200:
            raise Refused("tile %d,%d: %d %r" % (x, y, st, data[:300]))
        if raw:
            if len(data) != TILE_PX * TILE_PX * 4:
                raise Refused("raw tile of %d bytes" % len(data))
        else:
            self.tiles[(x, y)] = bands_of(data, TILE_PX)[0]
        return data


# --- the in-process side ---------------------------------------------------------------


class InProcess:
    def __init__(self, tool, document):
        self.p = subprocess.Popen([tool, LODIR, document], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        ready = self.p.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise Refused("dovrel_bench_edit did not load the document")
        self.load_ms = float(ready[1])

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def key(self, x, y):
        a = self.ask("key %d %d %d %d %d %d" % (x, y, TILE_TW, TILE_TW, TILE_PX, TILE_PX))
        return (float(a[1]), float(a[2]), a[3]) if a and a[1] != "-1" else None

    def save(self, path, ext):
        a = self.ask("save %s %s" % (path, ext))
        return float(a[1]) if a and a[2] == "1" else None

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.flush()
            self.p.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.p.kill()
            self.p.wait()


# --- the run ---------------------------------------------------------------------------


def overlaps(inval, x, y):
    for i in range(0, len(inval) - 3, 4):
        ax, ay, aw, ah = inval[i:i + 4]
        if ax < x + TILE_TW and x < ax + aw and ay < y + TILE_TW and y < ay + ah:
            return True
    return False


def tile_under(cur, last):
    """The grid tile under the cursor ([shown, x, y, w, h]), else the last one."""
    if not cur or len(cur) < 3:
        return last
    return (cur[1] // TILE_TW * TILE_TW, cur[2] // TILE_TW * TILE_TW)


def key_rounds(page, lok, rounds):
    out = {"round": [], "input": [], "tile": [], "bytes": [], "sent": [], "polled": 0,
           "whole": 0, "lok": [], "lok_cb": [], "lok_whole": 0, "missed": 0, "lok_missed": 0}
    pos = (0, 0)
    for _ in range(rounds):
        time.sleep(PAUSE_S)
        page.events()  # what the last round left
        t0 = now()
        j = page.input(KEY)
        t1 = now()
        pos = tile_under(j.get("cur"), pos)
        inval = j.get("inval", [])
        doc = j.get("doc", [0, 0])
        while not overlaps(inval, *pos) and now() - t0 < KEY_WAIT_S:
            out["polled"] += 1
            time.sleep(0.005)
            inval = page.events().get("inval", [])
        if not overlaps(inval, *pos):
            out["missed"] += 1
            continue
        t2 = now()
        body = page.tile(*pos)
        t3 = now()
        out["round"].append((t3 - t0) * 1000)
        out["input"].append((t1 - t0) * 1000)
        out["tile"].append((t3 - t2) * 1000)
        out["bytes"].append(len(body))
        out["sent"].append(bands_of(body, TILE_PX)[1])
        if inval[:4] in ([0, 0] + doc, [0, 0, WHOLE, WHOLE]):
            out["whole"] += 1
        time.sleep(PAUSE_S)
        k = lok.key(*pos)
        if k is None:
            out["lok_missed"] += 1
            continue
        out["lok_cb"].append(k[0])
        out["lok"].append(k[1])
        if k[2] == "EMPTY":
            out["lok_whole"] += 1
    return out


def tile_bytes(page):
    raw = len(page.tile(0, 0, raw=True))
    first = sum(len(page.tile(x, y)) for x, y in GRID)
    had = {p: page.tiles[p] for p in GRID}
    same = sum(len(page.tile(x, y)) for x, y in GRID)
    dy = SCROLL_ROWS * TILE_TW // TILE_PX
    scrolled = sum(len(page.tile(x, y + dy, names=had[(x, y)])) for x, y in GRID)
    # One whole band down: band i now shows what band i + 1 showed; the last one, the first
    # band of the tile below (asked first, as the page has it).
    below = {}
    for x, y in GRID:
        if (x, y + TILE_TW) not in had:
            page.tile(x, y + TILE_TW)
        below[(x, y)] = page.tiles[(x, y + TILE_TW)][0]
    band_dy = BAND * TILE_TW // TILE_PX
    shifted = sum(len(page.tile(x, y + band_dy, names=had[(x, y)][1:] + [below[(x, y)]]))
                  for x, y in GRID)
    return raw, first, same, scrolled, shifted


def saves(page, lok, relay, count, ext, work):
    out = {"total": [], "put": [], "host": [], "info": [], "rest": [], "bytes": [], "lok": [],
           "answers": []}
    for i in range(count):
        page.input(KEY)
        time.sleep(PAUSE_S)
        t0 = now()
        answer = page.save()
        t1 = now()
        out["answers"].append(answer)
        if answer != {"ok": True}:
            continue
        time.sleep(0.05)  # the relay's threads hand the last exchange over
        ex = relay.between(t0, t1)
        puts = [e for e in ex if e.op == "PutFile"]
        infos = [e for e in ex if e.op == "CheckFileInfo"]
        if len(puts) != 1:
            raise Refused("save %d: %d PutFile exchanges seen at the relay" % (i, len(puts)))
        total = (t1 - t0) * 1000
        put, info = puts[0].total_ms(), sum(e.total_ms() for e in infos)
        out["total"].append(total)
        out["put"].append(put)
        out["host"].append(puts[0].host_ms())
        out["info"].append(info)
        out["rest"].append(total - put - info)
        out["bytes"].append(puts[0].body_bytes())
        lok.key(0, 0)  # the same change in-process
        ms = lok.save(os.path.join(work, "saved-%d.%s" % (i, ext)), ext)
        if ms is not None:
            out["lok"].append(ms)
    return out


def run(tool, document, rounds, save_count):
    name = "doc." + document.rsplit(".", 1)[-1].lower()
    svc = viewfix.Service("EnableEditing = 1\n", threads=8).start()
    relay = None
    lok = None
    try:
        relay = Relay(svc.host_port).start()
        svc.add(name, source=document)
        src = svc.wopi_src(name).replace(":%d/" % svc.host_port, ":%d/" % relay.port, 1)
        t = svc.token(name)
        st, _, form = svc.post("/dv/edit", [("WOPISrc", src)],
                               [("access_token", t["access_token"]),
                                ("access_token_ttl", t["access_token_ttl"])])
        sid = re.search(rb'data-sid="([A-Za-z0-9_-]{43})"', form)
        if st != 200 or not sid:
            raise Refused("edit form: %d %r" % (st, form[:500]))
        page = Page(svc.port, "/dv/s/%s/" % sid.group(1).decode())
        t0 = now()
        loaded = page.load()
        load_ms = (now() - t0) * 1000
        if not loaded.get("ok"):
            raise Refused("load: %r\n%s" % (loaded, svc.log()[-2000:]))
        page.events()
        lok = InProcess(tool, document)
        raw, first, same, scrolled, shifted = tile_bytes(page)
        keys = key_rounds(page, lok, rounds)
        sv = saves(page, lok, relay, save_count, name.rsplit(".", 1)[1], svc.dir)
        report(document, load_ms, lok.load_ms, raw, first, same, scrolled, shifted, keys, sv,
               rounds)
    finally:
        if lok:
            lok.close()
        if relay:
            relay.stop()
        svc.close()


def report(document, load_ms, lok_load_ms, raw, first, same, scrolled, shifted, k, sv,
           rounds):
    n = len(GRID)
    print("document                 %s" % document)
    print("load                     %.0f ms through the service (POST load), %.0f ms "
          "in-process" % (load_ms, lok_load_ms))
    print("key -> changed tile (%d rounds asked, %d through the service, %d in-process)"
          % (rounds, len(k["round"]), len(k["lok"])))
    print("  service                median %6.2f ms  p99 %6.2f ms  (input with the key's "
          "lines, then the tile under the cursor)" % (median(k["round"]), p99(k["round"])))
    print("    input answer         median %6.2f ms  p99 %6.2f ms" % (median(k["input"]),
                                                                     p99(k["input"])))
    print("    tile answer          median %6.2f ms  p99 %6.2f ms  (median %d bytes, %d of "
          "16 bands sent)" % (median(k["tile"]), p99(k["tile"]), median(k["bytes"]),
                              median(k["sent"])))
    print("  in-process             median %6.2f ms  p99 %6.2f ms  (postKeyEvent, "
          "callback, paintTile)" % (median(k["lok"]), p99(k["lok"])))
    print("    to the callback      median %6.2f ms  p99 %6.2f ms" % (median(k["lok_cb"]),
                                                                     p99(k["lok_cb"])))
    lm = median(k["lok"])
    print("  ratio                  median %.2f, p99 %.2f (service / in-process)"
          % (median(k["round"]) / lm if lm else float("nan"),
             p99(k["round"]) / p99(k["lok"]) if k["lok"] else float("nan")))
    print("  changes named          the whole document in %d of %d service rounds, "
          "\"EMPTY\" as the first callback in %d in-process; GET events asked %d times "
          "(an input answer that named no change over the tile); no change in %.0f s in %d "
          "service and %d in-process rounds"
          % (k["whole"], len(k["round"]), k["lok_whole"], k["polled"], KEY_WAIT_S,
             k["missed"], k["lok_missed"]))
    unit = TILE_PX * TILE_PX * 4
    print("tile answer bytes, %d tiles of %d x %d pixels (raw %d bytes each, checked: %d)"
          % (n, TILE_PX, TILE_PX, unit, raw))
    for what, b in (("first (z names none)", first), ("unchanged", same),
                    ("scrolled %d rows" % SCROLL_ROWS, scrolled),
                    ("scrolled one band", shifted)):
        print("  %-22s %9d bytes  raw / answer %8.1f" % (what, b, unit * n / b if b else 0))
    print("save (%d asked; answers %s)" % (len(sv["answers"]),
                                           sorted({json.dumps(a) for a in sv["answers"]})))
    if sv["total"]:
        print("  save request           median %7.2f ms  (POST save to its answer)"
              % median(sv["total"]))
        print("    PutFile exchange     median %7.2f ms  (%d bytes; at the relay)"
              % (median(sv["put"]), median(sv["bytes"])))
        print("      of it the host     median %7.2f ms  (request's last byte to the "
              "answer's first)" % median(sv["host"]))
        print("    CheckFileInfo after  median %7.2f ms" % median(sv["info"]))
        print("    worker and service   median %7.2f ms  (the rest: WF_SAVE and the "
              "service)" % median(sv["rest"]))
        print("  in-process saveAs      median %7.2f ms  (LibreOfficeKit, the same format)"
              % median(sv["lok"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("documents", nargs="+")
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--saves", type=int, default=5)
    a = ap.parse_args()
    if not viewfix.SVC:
        sys.exit("DOVREL_SVC is not set")
    rounds = max(1, min(a.rounds, 2000))
    save_count = max(1, min(a.saves, 50))
    status = 0
    try:
        for d in a.documents:
            try:
                run(a.tool, d, rounds, save_count)
            except Refused as e:
                print("%s: the service did not answer as expected: %s" % (d, e))
                status = 1
            print()
    finally:
        viewfix.cleanup_module()
    return status


if __name__ == "__main__":
    sys.exit(main())
