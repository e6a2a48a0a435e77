"""A scripted editor page: what the browser page does below its session, spoken over HTTP
to a real dovrelsvc, with the test WOPI host beside it.

The page opens its session the way a document library does (the host's form posted to
/dv/edit), then POSTs load, asks for tiles, polls events with the last view state number
it has seen, posts input lines, paste and save, and closes. Its tile cache is the page's:
per tile position the band numbers and pixels it has, named back in `z` so that the
service sends only the bands that changed. The packed tile is decoded here from the
format's description alone (band count, per band its number, whether data follows, and
the run code), sharing no code with the service; a reference coder and the band number
function are written from the same description, so a test can hold the service's bytes
against them.

Stack extends the view tests' Service: an editing configuration, a restart with the same
DataDir, the host's lock and request record, and soffice reading back what was stored."""

import hashlib
import hmac
import base64
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "view"))
import viewfix  # noqa: E402

CORPUS = viewfix.CORPUS
OFFICE = os.path.join(CORPUS, "office")
SETTINGS = "EnableEditing = 1\n"
POLL_EVERY = 1.5  # seconds between two polls, as the page polls
LOCK_ID = re.compile(r"^dvs-[A-Za-z0-9_-]{43}$")

# LibreOffice's key codes the page sends (with no character), and the modifier bits.
KEY_DOWN, KEY_UP, KEY_LEFT, KEY_RIGHT, KEY_HOME, KEY_END = 1024, 1025, 1026, 1027, 1028, 1029
KEY_RETURN, KEY_ESCAPE, KEY_TAB, KEY_BACKSPACE = 1280, 1281, 1282, 1283
KEY_SHIFT, KEY_CTRL = 0x1000, 0x2000

BAND_ROWS = 32
M64 = (1 << 64) - 1
WHITE = b"\xff\xff\xff\xff"


def corpus(name):
    return os.path.join(OFFICE, name)


def have_corpus():
    return os.path.isdir(OFFICE)


# --- the packed tile ----------------------------------------------------------------------


def band_number(data):
    """The 64-bit number of a band's pixel bytes."""
    h = len(data) ^ 0x9E3779B97F4A7C15
    words = len(data) // 8
    for w in struct.unpack_from("<%dQ" % words, data):
        h ^= w
        h = (h * 0x100000001B3) & M64
        h ^= h >> 32
    for b in data[words * 8:]:
        h = ((h ^ b) * 0x100000001B3) & M64
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & M64
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & M64
    h ^= h >> 33
    return h or 1


def band_count(ch):
    return (ch + BAND_ROWS - 1) // BAND_ROWS


def band_pixels(cw, ch, band):
    """Pixels in band number `band` of a canvas of cw x ch."""
    return cw * min(BAND_ROWS, ch - band * BAND_ROWS)


def decode_run(coded, pixels):
    """The pixel bytes of one band from its run code; ValueError when the code is not
    exactly `pixels` pixels."""
    out = bytearray()
    i, n = 0, len(coded)
    while i < n:
        c = coded[i]
        i += 1
        if c < 64:
            if i + 4 > n:
                raise ValueError("run piece cut short")
            out += coded[i:i + 4] * (c + 1)
            i += 4
        elif c < 128:
            out += WHITE * (c - 63)
        elif c < 192:
            k = (c - 127) * 4
            if i + k > n:
                raise ValueError("literal cut short")
            out += coded[i:i + k]
            i += k
        else:
            k = c - 191
            if i + k > n:
                raise ValueError("grey literal cut short")
            for g in coded[i:i + k]:
                out += bytes((g, g, g, 255))
            i += k
        if len(out) > pixels * 4:
            raise ValueError("more pixels than the band has")
    if len(out) != pixels * 4:
        raise ValueError("band of %d pixels, %d coded" % (pixels, len(out) // 4))
    return bytes(out)


def _grey(p):
    return p[3] == 255 and p[0] == p[1] == p[2]


def encode_run(data):
    """The run code of a band's pixel bytes, by the coding rules: white runs of 3 or more,
    runs of 2 or more pixels that are not grey and of 6 or more grey ones, literals for the
    rest (grey ones one byte a pixel)."""
    px = [bytes(data[i:i + 4]) for i in range(0, len(data), 4)]
    n = len(px)

    def run(i):
        r = 1
        while i + r < n and r < 64 and px[i + r] == px[i]:
            r += 1
        return r

    def worth(i):
        r, p = run(i), px[i]
        return (p == WHITE and r >= 3) or (_grey(p) and r >= 6) or (not _grey(p) and r >= 2)

    out = bytearray()
    i = 0
    while i < n:
        p, r = px[i], run(i)
        if r >= 3 and p == WHITE:
            out.append(63 + r)
            i += r
        elif (_grey(p) and r >= 6) or (not _grey(p) and r >= 2):
            out.append(r - 1)
            out += p
            i += r
        else:
            g = _grey(p)
            j = i + 1
            while j < n and j - i < 64 and _grey(px[j]) == g and not worth(j):
                j += 1
            if g:
                out.append(191 + j - i)
                out += bytes(q[0] for q in px[i:j])
            else:
                out.append(127 + j - i)
                for q in px[i:j]:
                    out += q
            i = j
    return bytes(out)


class PackedTile:
    """A decoded packed tile: numbers per band, which bands came with data, their coded
    bytes, and the whole canvas's pixels."""

    def __init__(self, numbers, sent, coded, pixels):
        self.numbers, self.sent, self.coded, self.pixels = numbers, sent, coded, pixels


def unpack_tile(body, cw, ch, have=None):
    """Decodes a packed tile of cw x ch pixels. `have` is what the page holds for this tile
    position: a list of (number, band pixel bytes) per band, or None. A band that comes
    without data must be one the page named with the same number. ValueError for a body
    that breaks the format."""
    bands = band_count(ch)
    if not body or body[0] != bands:
        raise ValueError("band count %r, %d expected" % (body[:1], bands))
    at = 1
    numbers, sent, coded, parts = [], [], [], []
    for b in range(bands):
        if at + 9 > len(body):
            raise ValueError("band %d cut short" % b)
        number = struct.unpack_from(">Q", body, at)[0]
        flag = body[at + 8]
        at += 9
        numbers.append(number)
        if flag == 0:
            if not have or b >= len(have) or have[b][0] != number:
                raise ValueError("band %d without data, and the page has no band %016x"
                                 % (b, number))
            sent.append(False)
            coded.append(None)
            parts.append(have[b][1])
        elif flag == 1:
            if at + 4 > len(body):
                raise ValueError("band %d length cut short" % b)
            n = struct.unpack_from(">I", body, at)[0]
            at += 4
            if at + n > len(body):
                raise ValueError("band %d data cut short" % b)
            piece = body[at:at + n]
            at += n
            sent.append(True)
            coded.append(piece)
            parts.append(decode_run(piece, band_pixels(cw, ch, b)))
        else:
            raise ValueError("band %d: data flag %d" % (b, flag))
    if at != len(body):
        raise ValueError("%d bytes after the last band" % (len(body) - at))
    return PackedTile(numbers, sent, coded, b"".join(parts))


def split_bands(pixels, cw, ch):
    """The pixel bytes of each band of a raw canvas."""
    row = cw * 4
    return [pixels[b * BAND_ROWS * row:min(ch, (b + 1) * BAND_ROWS) * row]
            for b in range(band_count(ch))]


def z_of(numbers):
    return "".join("%016x" % n for n in numbers)


# --- input lines --------------------------------------------------------------------------


def line(t, **params):
    """One input line: a form-encoded set with `t` first."""
    return urllib.parse.urlencode([("t", t)] + [(k, v) for k, v in params.items()])


def key_lines(char=0, code=0):
    """A key pressed and released."""
    return [line("k", a=0, b=char, c=code), line("k", a=1, b=char, c=code)]


def text_lines(text):
    """The key lines that type a text character by character."""
    out = []
    for c in text:
        out += key_lines(ord(c), 0)
    return out


def uno_line(command):
    return line("u", a=command)


def arg_line(type_, value):
    return line("a", a=type_, b=value)


# --- the page -------------------------------------------------------------------------------


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "<%d %r>" % (self.status, self.body[:400])


class Page:
    """One editor page below its session address ("/dv/s/<id>/"), on one kept-alive
    connection from `source` (a loopback address the connection is bound to)."""

    def __init__(self, port, address, source=None, timeout=400):
        self.port, self.address, self.source, self.timeout = port, address, source, timeout
        self.conn = None
        self.vs = 0
        self.gen = None
        self.tiles = {}  # tile position -> [(number, band pixels)]
        self.last_tile = None  # the PackedTile of the last tile asked for

    def _connect(self):
        self.conn = http.client.HTTPConnection(
            "127.0.0.1", self.port, timeout=self.timeout,
            source_address=(self.source, 0) if self.source else None)

    def request(self, method, tail, query=None, body=None, content_type=None, busy_tries=20):
        """One request below the session. A kept connection that the service closed is
        opened again once; 503 busy is tried again after its Retry-After, as the page
        does."""
        target = self.address + tail
        if query:
            target += "?" + (query if isinstance(query, str) else urllib.parse.urlencode(query))
        headers = {}
        if content_type:
            headers["Content-Type"] = content_type
        if method == "POST" and body is None:
            body = b""
        for attempt in range(busy_tries):
            for fresh in (False, True):
                if self.conn is None or fresh:
                    if self.conn is not None:
                        self.conn.close()
                    self._connect()
                try:
                    self.conn.request(method, target, body=body, headers=headers)
                    r = self.conn.getresponse()
                    data = r.read()
                    break
                except (http.client.RemoteDisconnected, BrokenPipeError,
                        ConnectionResetError, http.client.CannotSendRequest) as e:
                    self.conn.close()
                    self.conn = None
                    if fresh:
                        raise AssertionError("%s %s: %r" % (method, target, e))
            heads = {k.lower(): v for k, v in r.getheaders()}
            if r.getheader("connection", "").lower() == "close":
                self.conn.close()
                self.conn = None
            if r.status == 503 and b'"busy":true' in data:
                time.sleep(float(heads.get("retry-after", "1")))
                continue
            return Answer(r.status, heads, data)
        raise AssertionError("%s %s: busy %d times" % (method, target, busy_tries))

    def close_connection(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def _json(self, a, expect=200):
        if a.status != expect:
            raise AssertionError("%d, %d expected: %r" % (a.status, expect, a.body[:800]))
        j = a.json()
        if "vs" in j:
            self.vs = j["vs"]
        if "gen" in j:
            self.gen = j["gen"]
        return j

    # -- the requests --

    def load(self):
        a = self.request("POST", "load")
        if a.status != 200:
            raise AssertionError("load: %r" % a)
        return a.json()

    def events_answer(self):
        return self.request("GET", "events", [("vs", self.vs)])

    def events(self):
        return self._json(self.events_answer())

    def poll(self, test, what, timeout=30):
        """Polls events every POLL_EVERY seconds until test(answer) holds."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            last = self.events()
            if test(last):
                return last
            if time.monotonic() > deadline:
                raise AssertionError("never seen: %s (last answer %r)" % (what, last))
            time.sleep(POLL_EVERY)

    def input_answer(self, lines):
        return self.request("POST", "input", [("vs", self.vs)], "\n".join(lines).encode(),
                            "application/x-www-form-urlencoded")

    def input(self, lines):
        """Posts lines, at most 64 in a request as the page does; the last answer."""
        out = None
        for i in range(0, len(lines), 64):
            out = self._json(self.input_answer(lines[i:i + 64]))
        return out

    def type(self, text):
        return self.input(text_lines(text))

    def key(self, code, char=0):
        return self.input(key_lines(char, code))

    def paste_answer(self, text):
        data = text if isinstance(text, bytes) else text.encode()
        return self.request("POST", "paste", [("vs", self.vs)], data,
                            "text/plain; charset=utf-8")

    def paste(self, text):
        return self._json(self.paste_answer(text))

    def seltext(self):
        a = self.request("GET", "seltext")
        if a.status != 200:
            raise AssertionError("seltext: %r" % a)
        return a.body.decode("utf-8")

    def select_all_text(self, timeout=15):
        """Selects everything and reads the selection back (LibreOffice selects a little
        later, on its own thread)."""
        self.input([uno_line(".uno:SelectAll")])
        deadline = time.monotonic() + timeout
        text = self.seltext()
        while not text and time.monotonic() < deadline:
            time.sleep(0.3)
            self.events()
            text = self.seltext()
        return text

    def lists(self):
        return self._json(self.request("GET", "lists"))

    def pages(self):
        return self._json(self.request("GET", "pages"))

    def save(self):
        a = self.request("POST", "save")
        if a.status != 200:
            raise AssertionError("save: %r" % a)
        return a.json()

    def close(self):
        a = self.request("POST", "close")
        self.close_connection()
        return a

    # -- tiles --

    def tile_raw(self, part, x, y, tw, th, cw, ch):
        return self.request("GET", "tile", [("part", part), ("x", x), ("y", y), ("tw", tw),
                                            ("th", th), ("cw", cw), ("ch", ch)])

    def tile(self, part, x, y, tw, th, cw, ch):
        """A tile through the page's cache: the numbers it has for this position go in `z`
        (zeros, which no band has, the first time); the decoded canvas comes back and
        the cache keeps the new bands. self.last_tile is the decoded answer."""
        pos = (part, x, y, tw, th, cw, ch)
        have = self.tiles.get(pos)
        numbers = [n for n, _ in have] if have else [0] * band_count(ch)
        a = self.request("GET", "tile", [("part", part), ("x", x), ("y", y), ("tw", tw),
                                         ("th", th), ("cw", cw), ("ch", ch),
                                         ("z", z_of(numbers))])
        if a.status != 200:
            raise AssertionError("tile %r: %r" % (pos, a))
        packed = unpack_tile(a.body, cw, ch, have)
        packed.size = len(a.body)
        self.tiles[pos] = list(zip(packed.numbers, split_bands(packed.pixels, cw, ch)))
        self.last_tile = packed
        return packed.pixels


def ink(pixels):
    """Opaque dark pixels: text, not paper."""
    n = 0
    for i in range(0, len(pixels), 4):
        if pixels[i + 3] == 255 and pixels[i] + pixels[i + 1] + pixels[i + 2] < 384:
            n += 1
    return n


# --- the stack: the service and the host ---------------------------------------------------


class Stack(viewfix.Service):
    """dovrelsvc with editing on and the test host, plus what the editing tests ask of
    them."""

    def __init__(self, settings="", threads=8, env=None):
        super().__init__(SETTINGS + settings, threads, env)

    def edit_address(self, name, user=None, via_port=None, source=None):
        """Posts the host's edit form for a document, as the library page does, and gives
        the session address the editor page uses."""
        body = {"ttl_ms": 3600000, "file": name}
        if user:
            body["user"] = user
        t = self.control("POST", "token", body)
        q = urllib.parse.urlencode([("WOPISrc", self.wopi_src(name))])
        form = urllib.parse.urlencode([("access_token", t["access_token"]),
                                       ("access_token_ttl", t["access_token_ttl"])])
        c = http.client.HTTPConnection("127.0.0.1", via_port or self.port, timeout=120,
                                       source_address=(source, 0) if source else None)
        c.request("POST", "/dv/edit?" + q, body=form.encode(),
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        page = r.read()
        c.close()
        # The editor's page names its session in the body's data-sid, the PDF view page in
        # its frame's address.
        m = re.search(rb'data-sid="([A-Za-z0-9_-]{43})"|/dv/s/([A-Za-z0-9_-]{43})/', page)
        if r.status != 200 or not m:
            raise AssertionError("edit form: %d %r" % (r.status, page[:1500]))
        return "/dv/s/" + (m.group(1) or m.group(2)).decode() + "/"

    def page(self, name, **kw):
        return Page(self.port, self.edit_address(name, **kw))

    def editing(self, name):
        """A page that has loaded the document for editing."""
        p = self.page(name)
        answer = p.load()
        if not answer.get("ok"):
            raise AssertionError("load of %s: %r\n%s" % (name, answer, self.log()[-3000:]))
        p.events()
        return p

    # -- the host --

    def lock(self, name):
        l = self.control("GET", "lock?file=" + urllib.parse.quote(name))["lock"]
        return l["lock"] if l else None

    def take_lock(self, name, lock_id="another-application"):
        return self.control("POST", "lock", {"file": name, "action": "take", "lock": lock_id})

    def drop_lock(self, name):
        return self.control("POST", "lock", {"file": name, "action": "drop"})

    def file_id(self, name):
        for item in self.control("GET", "files")["items"]:
            if item["path"] == name:
                return item["id"]
        raise KeyError(name)

    def ops(self, name=None, since=0):
        """The host's record of WOPI requests (of one file): (op, status, headers) in
        order."""
        fid = self.file_id(name) if name else None
        out = []
        for r in self.control("GET", "requests?since=%d" % since)["requests"]:
            if fid and r.get("file") != fid:
                continue
            out.append(r)
        return out

    def last_seq(self):
        rs = self.control("GET", "requests")["requests"]
        return rs[-1]["seq"] if rs else 0

    def expected_lock_id(self, name):
        """The lock id the service derives: HMAC-SHA256 under DataDir/lock.key over the
        WOPI source address, base64url without padding, after "dvs-"."""
        with open(os.path.join(self.data, "lock.key"), "rb") as f:
            key = f.read()
        mac = hmac.new(key, self.wopi_src(name).encode(), hashlib.sha256).digest()
        return "dvs-" + base64.urlsafe_b64encode(mac).decode().rstrip("=")

    def stored(self, name):
        with open(os.path.join(self.docs, name), "rb") as f:
            return f.read()


def header(record, name):
    for k, v in record["headers"]:
        if k.lower() == name.lower():
            return v
    return None


def soffice():
    for p in (shutil.which("soffice"), "/usr/lib/libreoffice/program/soffice"):
        if p and os.path.exists(p):
            return p
    return None


def stored_text(path):
    """The text of a document file as soffice converts it (csv for a workbook's first
    sheet, txt for a text), with a LibreOffice profile of its own."""
    ext = path.rsplit(".", 1)[-1].lower()
    to = "csv" if ext in ("xlsx", "ods") else "txt"
    work = tempfile.mkdtemp(prefix="dovrel-edit-read-")
    try:
        src = os.path.join(work, "doc." + ext)
        shutil.copyfile(path, src)
        r = subprocess.run([soffice(), "-env:UserInstallation=file://" + work + "/profile",
                            "--headless", "--convert-to", to, "--outdir",
                            os.path.join(work, "out"), src],
                           capture_output=True, timeout=240, cwd=work,
                           env=dict(os.environ, HOME=work))
        out = os.path.join(work, "out", "doc." + to)
        if not os.path.exists(out):
            raise AssertionError("soffice did not convert %s: %r %r"
                                 % (path, r.stdout[-500:], r.stderr[-500:]))
        with open(out, "rb") as f:
            return f.read().decode("utf-8", "replace")
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --- a farm behind HAProxy --------------------------------------------------------------------


def haproxy():
    for p in (shutil.which("haproxy"), "/usr/sbin/haproxy"):
        if p and os.path.exists(p):
            return p
    return None


HAPROXY_CONF = """global
    maxconn 512
defaults
    mode http
    timeout connect 5s
    timeout client 400s
    timeout server 400s
    timeout http-keep-alive 30s
frontend editors
    bind 127.0.0.1:%(port)d
    default_backend farm
backend farm
    # A client stays on one server by its address: the first request of a session (the
    # library's form post) carries nothing else that the later ones share, and a cookie
    # of the balancer would be a third-party cookie in the library's page.
    balance source
    hash-type consistent
    option httpchk
    http-check send meth GET uri /hosting/discovery hdr Host 127.0.0.1:%(port)d
    http-response set-header X-Served-By %%s
%(servers)s
"""


class Farm:
    """Two dovrelsvc with one ClusterLockDir and the same proof keys behind HAProxy on
    loopback, and the test host reading discovery through the balancer."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dovrel-farm-")
        self.port = viewfix.free_port()
        self.cluster = os.path.join(self.dir, "cluster")
        self.docs = os.path.join(self.dir, "docs")
        os.makedirs(self.cluster)
        os.makedirs(self.docs)
        self.servers = []
        for n in (1, 2):
            folder = os.path.join(self.dir, "s%d" % n)
            os.makedirs(os.path.join(folder, "data"))
            viewfix._keys.copy_into(folder)
            port = viewfix.free_port()
            with open(os.path.join(folder, "dovrel.conf"), "w") as f:
                f.write('ExternalUrl = "http://127.0.0.1:%d"\n'
                        'AllowedHosts = "127.0.0.1"\n'
                        'AllowHttp = 1\n'
                        'AllowLoopbackHosts = 1\n'
                        'Port = %d\n'
                        'ListenAddress = "127.0.0.1"\n'
                        'Threads = 8\n'
                        'DataDir = "%s"\n'
                        'ClusterLockDir = "%s"\n'
                        'ProofKeyCurrent = "A"\n'
                        'EnableEditing = 1\n'
                        % (self.port, port, os.path.join(folder, "data"), self.cluster))
            self.servers.append({"name": "s%d" % n, "dir": folder, "port": port,
                                 "proc": None})
        self.lb = None
        self.host = None
        self.host_port = None

    def start(self):
        for s in self.servers:
            s["err"] = open(os.path.join(s["dir"], "svc.out"), "wb")
            s["proc"] = viewfix.start_svc(os.path.join(s["dir"], "dovrel.conf"), s["err"])
        conf = os.path.join(self.dir, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write(HAPROXY_CONF % {
                "port": self.port,
                "servers": "\n".join("    server %s 127.0.0.1:%d check inter 1s"
                                     % (s["name"], s["port"]) for s in self.servers)})
        check = subprocess.run([haproxy(), "-c", "-f", conf], capture_output=True, text=True)
        if check.returncode != 0:
            raise AssertionError("haproxy refused its configuration: %s" % check.stdout +
                                 check.stderr)
        self.lb_out = open(os.path.join(self.dir, "haproxy.out"), "wb")
        self.lb = subprocess.Popen([haproxy(), "-db", "-f", conf], stdout=self.lb_out,
                                   stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.lb.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("haproxy did not listen: %s" % self.lb_log())
                time.sleep(0.1)
        self.host_out = open(os.path.join(self.dir, "host.out"), "wb")
        self.host, self.host_port = viewfix.start_host(
            self.dir, self.docs, "http://127.0.0.1:%d" % self.port, self.host_out)
        return self

    def lb_log(self):
        try:
            with open(os.path.join(self.dir, "haproxy.out"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-3000:]
        except OSError:
            return ""

    def served_by(self, source):
        """Which server the balancer sends a client of this source address to."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                       source_address=(source, 0))
        c.request("GET", "/hosting/discovery")
        r = c.getresponse()
        r.read()
        c.close()
        return r.status, r.getheader("X-Served-By")

    def sources(self, tries=64):
        """One client address per server (127.0.0.x), found by asking the balancer."""
        found = {}
        for n in range(2, 2 + tries):
            src = "127.0.0.%d" % n
            status, by = self.served_by(src)
            if status == 200 and by and by not in found:
                found[by] = src
            if len(found) == len(self.servers):
                return found
        raise AssertionError("the balancer sent every client to %r" % found)

    def wait_healthy(self, timeout=30):
        """Waits until both servers answer through the balancer."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.sources()
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    # the host, the same controls as Stack's
    control = viewfix.Service.control
    wopi_src = viewfix.Service.wopi_src
    add = viewfix.Service.add
    lock = Stack.lock

    def edit_address(self, name, source):
        return Stack.edit_address(self, name, via_port=self.port, source=source)

    def page(self, name, source):
        return Page(self.port, self.edit_address(name, source), source=source)

    def log(self, n):
        path = os.path.join(self.servers[n]["dir"], "data", "logs", "dovrel.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        for p in [self.lb, self.host] + [s["proc"] for s in self.servers]:
            if p and p.poll() is None:
                p.send_signal(15)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        report = ""
        for s in self.servers:
            if s["proc"]:
                s["proc"].stdout.close()
            if "err" in s:
                s["err"].close()
                with open(os.path.join(s["dir"], "svc.out"), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                if "Sanitizer" in text or "runtime error:" in text:
                    report += text[-4000:]
        for f in ("lb_out", "host_out"):
            if hasattr(self, f):
                getattr(self, f).close()
        if os.environ.get("DOVREL_KEEP"):
            print("kept", self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        if report:
            raise AssertionError("dovrelsvc reported:\n" + report)
