#!/usr/bin/env python3
"""Test WOPI host: a small document library that Dovrel's tests talk to over real HTTP(S).

It serves one folder: every file below it is a WOPI file (/wopi/files/<id>), every folder a
WOPI folder (/wopi/folders/<id>). It reads Dovrel's discovery document the way a document
library does, checks the proof signatures of every WOPI request against the keys it read,
issues access tokens with an expiry, keeps WOPI locks with their 30-minute lifetime, and
shows a library page whose View and Edit buttons post the WOPI form to the action addresses
of discovery. Tests steer it through JSON controls under /_test/ (flags per file, forced
answers, the host's clock, the record of requests, locks of "another application").

Python standard library only, and no code shared with the service: it is the peer the
service is tested against, so it must not inherit the service's mistakes. All state lives in
one Host object guarded by one lock; each connection is served on its own thread.
"""

import argparse
import base64
import hashlib
import hmac
import html
import http.server
import ipaddress
import json
import os
import re
import secrets
import select
import socket
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

# .NET ticks (100 ns since 0001-01-01) at the Unix epoch.
TICKS_AT_UNIX_EPOCH = 621355968000000000
TICKS_PER_MS = 10000
PROOF_MAX_AGE_MS = 20 * 60 * 1000
LOCK_LIFETIME_MS = 30 * 60 * 1000
LOCK_MAX_LENGTH = 1024
DEFAULT_TOKEN_TTL_S = 10 * 3600
NEVER_ANSWER_CAP_S = 3600
COPY_PIECE = 64 * 1024
MAX_REQUEST_BODY = 512 * 1024 * 1024
MAX_RECORD = 100000
DISCOVERY_TIMEOUT_S = 10
TEMP_PREFIX = ".wopihost-"

# DER prefix of DigestInfo for SHA-256 in an EMSA-PKCS1-v1_5 encoded message.
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")

# Placeholders of urlsrc this host fills in; any other is dropped with its parameter.
KNOWN_PLACEHOLDERS = ("UI_LLCC", "DC_LLCC", "EMBEDDED")

# Buttons of the library page: discovery action, label.
FILE_BUTTONS = (("view", "View"), ("edit", "Edit"), ("embedview", "Embedded view"),
                ("present", "Present"), ("attend", "Attend"))
FOLDER_PROGID = "OneNote.Notebook"
FOLDER_BUTTONS = (("view", "View notebook"), ("edit", "Open notebook"))

# X-WOPI-Override values of POST /wopi/files/<id>, and the operation names the record and
# the forced answers use.
FILE_OVERRIDES = {"LOCK": "Lock", "REFRESH_LOCK": "RefreshLock", "UNLOCK": "Unlock",
                  "GET_LOCK": "GetLock"}
OPERATIONS = ("CheckFileInfo", "CheckFolderInfo", "EnumerateChildren", "GetFile", "PutFile",
              "Lock", "UnlockAndRelock", "RefreshLock", "Unlock", "GetLock", "Unsupported")


# ---------------------------------------------------------------------------------------
# RSA PKCS#1 v1.5 SHA-256 verification and the proof rules
# ---------------------------------------------------------------------------------------

class PublicKey:
    def __init__(self, modulus, exponent):
        self.n = modulus
        self.e = exponent
        self.size = (modulus.bit_length() + 7) // 8

    def verify(self, message, signature):
        """True when signature is a PKCS#1 v1.5 SHA-256 signature of message."""
        if len(signature) != self.size:
            return False
        s = int.from_bytes(signature, "big")
        if s >= self.n:
            return False
        em = pow(s, self.e, self.n).to_bytes(self.size, "big")
        t = SHA256_DIGEST_INFO + hashlib.sha256(message).digest()
        pad = self.size - len(t) - 3
        if pad < 8:
            return False
        expected = b"\x00\x01" + b"\xff" * pad + b"\x00" + t
        return hmac.compare_digest(em, expected)


def b64_strict(text):
    return base64.b64decode(text.strip(), validate=True)


def key_from_modulus_exponent(modulus_b64, exponent_b64):
    n = int.from_bytes(b64_strict(modulus_b64), "big")
    e = int.from_bytes(b64_strict(exponent_b64), "big")
    if n < 2 ** 511 or e < 3:
        raise ValueError("modulus or exponent out of range")
    return PublicKey(n, e)


def key_from_value_blob(value_b64):
    """Reads the legacy public key blob of discovery's value attribute."""
    blob = b64_strict(value_b64)
    if len(blob) < 21 or blob[0] != 6 or blob[1] != 2 or blob[8:12] != b"RSA1":
        raise ValueError("not a public key blob")
    if int.from_bytes(blob[4:8], "little") != 0xA400:
        raise ValueError("not an RSA key exchange blob")
    bits = int.from_bytes(blob[12:16], "little")
    e = int.from_bytes(blob[16:20], "little")
    k = bits // 8
    if bits % 8 or len(blob) != 20 + k:
        raise ValueError("blob length does not match its bit length")
    n = int.from_bytes(blob[20:], "little")
    return PublicKey(n, e)


def proof_signed_bytes(token, url, ticks):
    t = token.encode("utf-8")
    u = url.upper().encode("ascii")
    return (len(t).to_bytes(4, "big") + t + len(u).to_bytes(4, "big") + u +
            (8).to_bytes(4, "big") + ticks.to_bytes(8, "big"))


def _sig_ok(key, message, sig_b64):
    if key is None or not sig_b64:
        return False
    try:
        sig = b64_strict(sig_b64)
    except ValueError:
        return False
    return key.verify(message, sig)


def proof_check(token, url, ticks, proof, proof_old, current, old):
    """Applies the three accepted combinations. Returns the one that held, or None."""
    try:
        message = proof_signed_bytes(token, url, ticks)
    except (UnicodeError, OverflowError):
        return None
    if _sig_ok(current, message, proof):
        return "proof-current-key"
    if _sig_ok(current, message, proof_old):
        return "proofold-current-key"
    if _sig_ok(old, message, proof):
        return "proof-old-key"
    return None


def ms_to_ticks(ms):
    return ms * TICKS_PER_MS + TICKS_AT_UNIX_EPOCH


# ---------------------------------------------------------------------------------------
# Discovery
# ---------------------------------------------------------------------------------------

class Discovery:
    """What a host keeps from one discovery document: zones, actions and the proof keys."""

    def __init__(self, xml_bytes, source):
        self.source = source
        try:
            root = ET.fromstring(xml_bytes)
        except ET.ParseError as e:
            raise ValueError("not well-formed XML (%s); attribute values must be escaped, "
                             "e.g. &lt;ui=UI_LLCC&amp;&gt; in urlsrc" % e)
        if root.tag != "wopi-discovery":
            raise ValueError("root element is not wopi-discovery")
        self.zones = []
        for zone in root.findall("net-zone"):
            apps = []
            for app in zone.findall("app"):
                actions = [dict(a.attrib) for a in app.findall("action")]
                apps.append({"name": app.get("name", ""), "actions": actions})
            self.zones.append({"name": zone.get("name", ""), "apps": apps})
        pk = root.find("proof-key")
        if pk is None:
            raise ValueError("no proof-key element")
        self.current = self._key(pk, "")
        self.old = self._key(pk, "old")

    @staticmethod
    def _key(pk, prefix):
        try:
            key = key_from_modulus_exponent(pk.get(prefix + "modulus", ""),
                                            pk.get(prefix + "exponent", ""))
            blob = key_from_value_blob(pk.get(prefix + "value", ""))
        except ValueError as e:
            raise ValueError("proof-key %s: %s" % (prefix + "value/modulus/exponent", e))
        if blob.n != key.n or blob.e != key.e:
            raise ValueError("proof-key %svalue does not match %smodulus and %sexponent"
                             % (prefix, prefix, prefix))
        return key

    def zone(self, wanted):
        for z in self.zones:
            if z["name"] == wanted:
                return z
        return self.zones[0] if self.zones else None

    def action(self, zone_name, name, ext=None, progid=None):
        z = self.zone(zone_name)
        if z is None:
            return None
        for app in z["apps"]:
            for a in app["actions"]:
                if a.get("name") != name:
                    continue
                if ext is not None and a.get("ext", "").lower() == ext.lower():
                    return a
                if progid is not None and a.get("progid") == progid:
                    return a
        return None

    def summary(self):
        return {"source": self.source,
                "zones": [{"name": z["name"],
                           "apps": [{"name": a["name"], "actions": len(a["actions"])}
                                    for a in z["apps"]]} for z in self.zones],
                "proof_keys": {"current_bits": self.current.n.bit_length(),
                               "old_bits": self.old.n.bit_length()}}


PLACEHOLDER = re.compile(r"<([^<>=]*)=([^<>&]*)&>")


def action_url(urlsrc, wopi_src, values):
    """Fills urlsrc as a host does and appends WOPISrc."""
    def fill(m):
        value = values.get(m.group(2))
        if value is None:
            return ""
        return m.group(1) + "=" + urllib.parse.quote(value, safe="") + "&"
    url = PLACEHOLDER.sub(fill, urlsrc)
    if not url.endswith("?") and not url.endswith("&"):
        url += "&" if "?" in url else "?"
    return url + "WOPISrc=" + urllib.parse.quote(wopi_src, safe="")


def fetch_discovery(base_url, ca_file):
    url = base_url.rstrip("/") + "/hosting/discovery"
    ctx = ssl.create_default_context(cafile=ca_file) if ca_file else ssl.create_default_context()
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=ctx))
    with opener.open(url, timeout=DISCOVERY_TIMEOUT_S) as r:
        return Discovery(r.read(), url)


# ---------------------------------------------------------------------------------------
# The library: files, folders, versions, locks, flags, tokens
# ---------------------------------------------------------------------------------------

def item_id(kind, rel):
    return hashlib.sha256((kind + ":" + rel).encode("utf-8")).hexdigest()[:24]


class Item:
    def __init__(self, kind, rel, path):
        self.kind = kind      # "file" or "folder"
        self.rel = rel        # path below the root, "/" separated; "" is the root
        self.path = path
        self.id = item_id(kind, rel)
        self.version = 1
        self.seen = None      # (mtime_ns, size) when the version was last settled
        self.lock = None      # {"lock", "expires_ms", "by"}
        self.info = {}        # CheckFileInfo / CheckFolderInfo overrides, None removes
        self.behaviour = {}

    @property
    def name(self):
        return os.path.basename(self.path) if self.rel else os.path.basename(
            os.path.normpath(self.path))


class Host:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.mutex = threading.RLock()
        self.stop = threading.Event()
        self.clock_offset_ms = 0
        self.items = {}           # id -> Item
        self.tokens = {}
        self.forced = []
        self.record = []
        self.seq = 0
        self.discovery = None
        self.discovery_error = "discovery not read"
        self.proof_mode = args.proof
        self.discovery_url = args.dovrel
        self.scan()

    # The host's clock, which tests may set or shift.
    def now_ms(self):
        return int(time.time() * 1000) + self.clock_offset_ms

    def scan(self):
        found = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(TEMP_PREFIX))
            rel_dir = os.path.relpath(dirpath, self.root)
            rel_dir = "" if rel_dir == "." else rel_dir.replace(os.sep, "/")
            entries = [("folder", rel_dir, dirpath)]
            for f in sorted(filenames):
                if f.startswith(TEMP_PREFIX):
                    continue
                rel = (rel_dir + "/" + f) if rel_dir else f
                entries.append(("file", rel, os.path.join(dirpath, f)))
            for kind, rel, path in entries:
                iid = item_id(kind, rel)
                found[iid] = self.items.get(iid) or Item(kind, rel, path)
        self.items = found

    def find(self, kind, iid):
        item = self.items.get(iid)
        if item is None or not os.path.exists(item.path):
            self.scan()
            item = self.items.get(iid)
        if item is None or item.kind != kind:
            return None
        if kind == "file":
            self.settle_version(item)
        return item

    def find_named(self, ref):
        """A control names an item by its id or by its path below the root."""
        self.scan()
        if ref in self.items:
            return self.items[ref]
        for item in self.items.values():
            if item.rel == ref.strip("/"):
                return item
        return None

    def settle_version(self, item):
        """A change of the file behind the host's back counts as a new version."""
        try:
            st = os.stat(item.path)
        except OSError:
            return
        now = (st.st_mtime_ns, st.st_size)
        if item.seen is not None and item.seen != now:
            item.version += 1
        item.seen = now

    def current_lock(self, item):
        if item.lock is not None and item.lock["expires_ms"] <= self.now_ms():
            item.lock = None
        return item.lock

    def children(self, folder):
        prefix = folder.rel + "/" if folder.rel else ""
        out = []
        for item in self.items.values():
            if item.rel == folder.rel or not item.rel.startswith(prefix):
                continue
            if "/" in item.rel[len(prefix):]:
                continue
            out.append(item)
        return sorted(out, key=lambda i: (i.kind != "folder", i.name.lower(), i.name))

    def mint_token(self, user, friendly, ttl_ms=None, expires_ms=None, token=None, scope=None):
        if expires_ms is None:
            if ttl_ms is None:
                ttl_ms = self.args.token_ttl * 1000
            expires_ms = 0 if ttl_ms == 0 else self.now_ms() + ttl_ms
        token = token or secrets.token_urlsafe(32)
        self.tokens[token] = {"user": user, "name": friendly, "expires_ms": expires_ms,
                              "scope": scope}
        return token, expires_ms

    def load_discovery(self, url=None, xml=None, path=None):
        try:
            if xml is not None:
                d = Discovery(xml.encode("utf-8"), "control")
            elif path is not None:
                with open(path, "rb") as f:
                    d = Discovery(f.read(), path)
            else:
                url = url or self.discovery_url
                if not url:
                    raise ValueError("no Dovrel address to read discovery from")
                d = fetch_discovery(url, self.args.ca_file)
        except (OSError, ValueError, ET.ParseError, ssl.SSLError) as e:
            with self.mutex:
                self.discovery_error = "discovery not read: %s" % e
            return False, str(e)
        with self.mutex:
            self.discovery = d
            self.discovery_error = None
        return True, None

    def add_record(self, entry):
        with self.mutex:
            self.seq += 1
            entry["seq"] = self.seq
            self.record.append(entry)
            if len(self.record) > MAX_RECORD:
                del self.record[:len(self.record) - MAX_RECORD]

    def take_forced(self, op, iid):
        with self.mutex:
            for rule in self.forced:
                if rule["op"] not in ("*", op):
                    continue
                if rule.get("file") and rule["file"] != iid:
                    continue
                rule["count"] -= 1
                if rule["count"] <= 0:
                    self.forced.remove(rule)
                return dict(rule)
        return None


# ---------------------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------------------

class Answer(Exception):
    """Ends the handling of a request with a status, headers and a body."""

    def __init__(self, status, body=b"", headers=None, server_error=None):
        super().__init__(status)
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = list(headers or [])
        if server_error:
            self.headers.append(("X-WOPI-ServerError", server_error))


def json_answer(status, obj, headers=None):
    return Answer(status, json.dumps(obj).encode("utf-8"),
                  [("Content-Type", "application/json; charset=utf-8")] + list(headers or []))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "wopihost/1"
    timeout = 120

    def log_message(self, fmt, *args):
        if self.server.host.args.verbose:
            sys.stderr.write("wopihost: " + (fmt % args) + "\n")

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    # Every request is read whole first so that an early refusal keeps the connection usable.
    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts, total = [], 0
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                total += size
                if total > MAX_REQUEST_BODY:
                    raise Answer(413)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_REQUEST_BODY:
            self.close_connection = True
            raise Answer(413)
        return self.rfile.read(length) if length else b""

    def dispatch(self):
        host = self.server.host
        split = urllib.parse.urlsplit(self.path)
        self.req_path = split.path
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        self.entry = None
        try:
            self.body = self.read_body()
        except Answer as a:
            self.close_connection = True
            self.send(a)
            return
        except ValueError:
            self.close_connection = True
            self.send(Answer(400))
            return
        if not ipaddress.ip_address(self.client_address[0].split("%")[0]).is_loopback:
            self.send(Answer(403))
            return
        if self.req_path.startswith("/_test/"):
            try:
                self.send(self.control())
            except Answer as a:
                self.send(a)
            return
        self.entry = {"time_ms": host.now_ms(), "method": self.command,
                      "path": self.req_path, "query": split.query, "target": self.path,
                      "headers": [[k, v] for k, v in self.headers.items()],
                      "body_length": len(self.body), "op": None, "file": None,
                      "proof": None, "token": None, "status": None}
        try:
            answer = self.route()
        except Answer as a:
            answer = a
        self.send(answer)

    def send(self, answer):
        if answer is None or answer.status == 0:
            return
        if self.entry is not None:
            self.entry["status"] = answer.status
            self.server.host.add_record(self.entry)
            self.entry = None
        if getattr(answer, "drip_ms", None):
            return self.send_dripped(answer)
        if getattr(answer, "cut_after", None) is not None:
            return self.send_cut(answer)
        self.send_response(answer.status)
        names = {k.lower() for k, _ in answer.headers}
        for k, v in answer.headers:
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(answer.body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            stream = getattr(answer, "stream", None)
            if stream is not None:
                stream(self.wfile)
            else:
                self.wfile.write(answer.body)

    def answer_bytes(self, answer):
        """The whole answer as it goes on the wire: head and body."""
        body = answer.body
        if getattr(answer, "size", None) is not None:
            body = (bytes(range(256)) * (answer.size // 256 + 1))[:answer.size]
        head = ["HTTP/1.1 %d %s" % (answer.status, self.responses.get(answer.status, ("",))[0])]
        names = {k.lower() for k, _ in answer.headers}
        head += ["%s: %s" % (k, v) for k, v in answer.headers]
        if "content-length" not in names:
            head.append("Content-Length: %d" % len(body))
        head.append("Connection: close")
        return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1"), body

    def send_dripped(self, answer):
        """Sends the answer one byte every drip_ms, head included, until it is out, the
        peer goes away, the host stops or NEVER_ANSWER_CAP_S passed."""
        self.close_connection = True
        head, body = self.answer_bytes(answer)
        data = head + body
        stop = self.server.host.stop
        end = time.time() + NEVER_ANSWER_CAP_S
        for i in range(len(data)):
            if stop.is_set() or time.time() > end:
                return
            try:
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
            except (OSError, ssl.SSLError):
                return
            stop.wait(answer.drip_ms / 1000.0)

    def send_cut(self, answer):
        """Sends the head (with the whole body's Content-Length) and the first cut_after
        bytes of the body, then closes the connection."""
        self.close_connection = True
        head, body = self.answer_bytes(answer)
        try:
            self.wfile.write(head + body[:int(answer.cut_after)])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except (OSError, ssl.SSLError):
            pass

    # --- routes -------------------------------------------------------------------------

    def scheme(self):
        return "https" if self.server.host.args.cert else "http"

    def base_url(self):
        """Where links point: --public-host when given, else the address the peer used."""
        host = self.server.host
        if host.args.public_host:
            return "%s://%s" % (self.scheme(), host.public_authority)
        return "%s://%s" % (self.scheme(), self.headers.get("Host") or host.public_authority)

    def route(self):
        host = self.server.host
        prefix = host.args.wopi_prefix
        p = self.req_path
        if p == "/" and self.command == "GET":
            return self.library_page()
        if p == "/open" and self.command == "GET":
            return self.open_page()
        if p.startswith(prefix + "/files/") or p.startswith(prefix + "/folders/"):
            return self.wopi(p[len(prefix) + 1:].split("/"))
        raise Answer(404)

    def wopi(self, parts):
        host = self.server.host
        kind = "file" if parts[0] == "files" else "folder"
        iid = parts[1] if len(parts) > 1 else ""
        tail = "/".join(parts[2:])
        override = self.headers.get("X-WOPI-Override", "")
        if kind == "file" and tail == "" and self.command == "GET":
            op = "CheckFileInfo"
        elif kind == "file" and tail == "" and self.command == "POST":
            op = FILE_OVERRIDES.get(override, "Unsupported")
            if op == "Lock" and self.headers.get("X-WOPI-OldLock") is not None:
                op = "UnlockAndRelock"
        elif kind == "file" and tail == "contents" and self.command == "GET":
            op = "GetFile"
        elif kind == "file" and tail == "contents" and self.command == "POST":
            op = "PutFile" if override == "PUT" else "Unsupported"
        elif kind == "folder" and tail == "" and self.command == "GET":
            op = "CheckFolderInfo"
        elif kind == "folder" and tail == "children" and self.command == "GET":
            op = "EnumerateChildren"
        else:
            raise Answer(404)
        self.entry["op"] = op
        self.entry["file"] = iid
        token = self.query.get("access_token", [None])[0]
        auth = self.headers.get("Authorization", "")
        if token is None and auth.startswith("Bearer "):
            token = auth[len("Bearer "):]
        proof_error = self.check_proof(token)
        forced = host.take_forced(op, iid)
        if forced is not None:
            answer = self.forced_answer(forced)
            if answer is not None:
                return answer
        if proof_error:
            raise Answer(500, server_error=proof_error)
        grant = self.check_token(token, auth, iid)
        with host.mutex:
            item = host.find(kind, iid)
            if item is None:
                raise Answer(404, server_error="no such " + kind)
            return getattr(self, "op_" + op)(item, grant, token)

    def check_proof(self, token):
        """Checks X-WOPI-Proof/-ProofOld; records the result; returns a refusal text."""
        host = self.server.host
        # The signed address is the one the peer asked for, as it named this host.
        url = "%s://%s%s" % (self.scheme(), self.headers.get("Host") or host.public_authority,
                             self.path)
        self.entry["proof_url"] = url
        with host.mutex:
            mode, d, derr = host.proof_mode, host.discovery, host.discovery_error
        if mode == "off":
            self.entry["proof"] = "unchecked"
            return None
        proof = self.headers.get("X-WOPI-Proof")
        proof_old = self.headers.get("X-WOPI-ProofOld")
        stamp = self.headers.get("X-WOPI-TimeStamp", "")
        result, error = None, None
        if d is None:
            result, error = "no-keys", "proof not checked: " + (derr or "no discovery")
        elif not proof or proof_old is None or not stamp:
            result, error = "missing", "X-WOPI-Proof, X-WOPI-ProofOld or X-WOPI-TimeStamp missing"
        elif not stamp.isdigit() or not token:
            result, error = "invalid", "proof signature cannot be checked (timestamp or token)"
        else:
            ticks = int(stamp)
            how = proof_check(token, url, ticks, proof, proof_old, d.current, d.old)
            if how is None:
                result, error = "invalid", "proof signature does not verify with discovery's keys"
            elif ticks < ms_to_ticks(host.now_ms() - PROOF_MAX_AGE_MS):
                result, error = "stale", "X-WOPI-TimeStamp is older than 20 minutes"
            else:
                result = how
        self.entry["proof"] = result
        return error if mode == "require" else None

    def check_token(self, token, auth, iid):
        host = self.server.host
        with host.mutex:
            grant = host.tokens.get(token) if token else None
            if grant is None:
                self.entry["token"] = "missing" if not token else "unknown"
            elif grant["expires_ms"] and grant["expires_ms"] <= host.now_ms():
                self.entry["token"] = "expired"
            elif grant["scope"] and grant["scope"] != iid:
                self.entry["token"] = "other-item"
            elif auth and auth != "Bearer " + token:
                self.entry["token"] = "authorization-differs"
            else:
                self.entry["token"] = "ok"
                return grant
        raise Answer(401, server_error="access token " + self.entry["token"])

    def forced_answer(self, rule):
        delay = rule.get("delay_ms") or 0
        if rule.get("never"):
            self.hold()
            self.close_connection = True
            self.entry["status"] = "never"
            self.server.host.add_record(self.entry)
            self.entry = None
            return Answer(0)  # never sent: send() is skipped below
        if delay:
            self.server.host.stop.wait(delay / 1000.0)
        if "status" not in rule:
            return None
        headers = [tuple(h) for h in rule.get("headers", [])]
        if rule.get("location"):
            headers.append(("Location", rule["location"]))
        if "json" in rule:
            answer = json_answer(rule["status"], rule["json"], headers)
        elif "body_size" in rule:
            size = int(rule["body_size"])
            answer = Answer(rule["status"], b"", headers + [("Content-Length", str(size))])
            answer.stream = lambda w: stream_pattern(w, size)
            answer.size = size
        else:
            answer = Answer(rule["status"], rule.get("body", ""), headers)
        answer.drip_ms = rule.get("drip_ms")
        answer.cut_after = rule.get("cut_after")
        return answer

    def hold(self):
        """Keeps the request unanswered until the peer goes away or the host stops."""
        end = time.time() + NEVER_ANSWER_CAP_S
        while not self.server.host.stop.is_set() and time.time() < end:
            r, _, _ = select.select([self.connection], [], [], 0.2)
            if r:
                try:
                    if not self.connection.recv(1):
                        return
                except (OSError, ssl.SSLError):
                    return

    # --- WOPI operations (called with host.mutex held) ------------------------------------

    def file_info(self, item, grant, token):
        host = self.server.host
        st = os.stat(item.path)
        base = self.base_url()
        name = item.name
        ext = os.path.splitext(name)[1]
        info = {
            "BaseFileName": name, "OwnerId": host.args.owner, "Size": st.st_size,
            "UserId": grant["user"], "UserFriendlyName": grant["name"],
            "Version": str(item.version), "FileExtension": ext,
            "LastModifiedTime": time.strftime("%Y-%m-%dT%H:%M:%S.0000000Z",
                                              time.gmtime(st.st_mtime)),
            "UserCanWrite": True, "ReadOnly": False, "SupportsLocks": True,
            "SupportsGetLock": True, "SupportsUpdate": True, "SupportsExtendedLockLength": True,
            "UserCanNotWriteRelative": True, "WebEditingDisabled": False,
            "DisablePrint": False, "DisableExport": False, "DisableCopy": False,
            "SupportsRename": False, "SupportsDeleteFile": False, "IsAnonymousUser": False,
            "CloseUrl": base + "/",
        }
        if host.args.brand:
            info["BreadcrumbBrandName"] = host.args.brand
            info["BreadcrumbBrandUrl"] = base + "/"
        if host.discovery is not None:
            zone = host.args.zone
            if host.discovery.action(zone, "view", ext=ext[1:]):
                info["HostViewUrl"] = base + "/open?file=%s&action=view" % item.id
            if host.discovery.action(zone, "edit", ext=ext[1:]):
                info["HostEditUrl"] = base + "/open?file=%s&action=edit" % item.id
        return merge(info, item.info)

    def op_CheckFileInfo(self, item, grant, token):
        return json_answer(200, self.file_info(item, grant, token))

    def op_CheckFolderInfo(self, item, grant, token):
        info = {"FolderName": item.name, "OwnerId": self.server.host.args.owner,
                "UserId": grant["user"], "UserFriendlyName": grant["name"],
                "UserCanWrite": True, "CloseUrl": self.base_url() + "/"}
        if self.server.host.args.brand:
            info["BreadcrumbBrandName"] = self.server.host.args.brand
        return json_answer(200, merge(info, item.info))

    def op_EnumerateChildren(self, item, grant, token):
        host = self.server.host
        target = self.headers.get("X-WOPI-RelativeTarget")
        folder = item
        if target is not None and not item.behaviour.get("ignore_relative_target"):
            try:
                rel = target.encode("ascii").decode("utf-7")
            except (UnicodeError, ValueError):
                raise Answer(400, server_error="X-WOPI-RelativeTarget is not UTF-7")
            segs = rel.split("/")
            if any(s in ("", ".", "..") for s in segs):
                raise Answer(400, server_error="X-WOPI-RelativeTarget is not a relative path")
            wanted = (item.rel + "/" if item.rel else "") + "/".join(segs)
            folder = host.items.get(item_id("folder", wanted))
            if folder is None:
                raise Answer(404, server_error="no such folder below this one")
        base = self.base_url() + host.args.wopi_prefix
        out = []
        for child in host.children(folder):
            kind = "files" if child.kind == "file" else "folders"
            url = "%s/%s/%s?access_token=%s" % (base, kind, child.id,
                                                urllib.parse.quote(token or "", safe=""))
            entry = {"Name": child.name, "Url": url}
            if child.kind == "file":
                host.settle_version(child)
                entry["Version"] = str(child.version)
                entry["Size"] = os.path.getsize(child.path)
            out.append(entry)
        return json_answer(200, {item.behaviour.get("children_member", "Children"): out})

    def op_GetFile(self, item, grant, token):
        size = os.path.getsize(item.path)
        limit = self.headers.get("X-WOPI-MaxExpectedSize")
        if limit is not None:
            if not limit.strip().isdigit():
                raise Answer(400, server_error="X-WOPI-MaxExpectedSize is not a number")
            if size > int(limit):
                raise Answer(412, server_error="the file is larger than X-WOPI-MaxExpectedSize")
        with open(item.path, "rb") as f:
            data = f.read()
        return Answer(200, data, [("Content-Type", "application/octet-stream"),
                                  ("X-WOPI-ItemVersion", str(item.version))])

    def writable(self, item, grant):
        info = self.file_info(item, grant, None)
        if info.get("UserCanWrite") is not True or info.get("ReadOnly") is True:
            raise Answer(401, server_error="this user may not change the file")
        return info

    def conflict(self, item, reason):
        lock = self.server.host.current_lock(item)
        return Answer(409, b"", [("X-WOPI-Lock", lock["lock"] if lock else ""),
                                 ("X-WOPI-LockFailureReason", reason)])

    def lock_info(self, item, grant):
        info = self.writable(item, grant)
        if info.get("SupportsLocks") is not True:
            raise Answer(501, server_error="locks are not supported for this file")
        wanted = self.headers.get("X-WOPI-Lock", "")
        if not wanted or len(wanted) > LOCK_MAX_LENGTH:
            raise Answer(400, server_error="X-WOPI-Lock missing or too long")
        return wanted, self.server.host.current_lock(item)

    def set_lock(self, item, lock_id):
        item.lock = {"lock": lock_id, "expires_ms": self.server.host.now_ms() + LOCK_LIFETIME_MS,
                     "by": "wopi"}
        return Answer(200, b"", [("X-WOPI-ItemVersion", str(item.version))])

    def op_Lock(self, item, grant, token):
        wanted, lock = self.lock_info(item, grant)
        if lock is None or lock["lock"] == wanted:
            return self.set_lock(item, wanted)
        return self.conflict(item, "the file is locked with another lock")

    def op_UnlockAndRelock(self, item, grant, token):
        wanted, lock = self.lock_info(item, grant)
        old = self.headers.get("X-WOPI-OldLock", "")
        if lock is None:
            return self.conflict(item, "the file is not locked")
        if lock["lock"] != old:
            return self.conflict(item, "the file is locked with another lock")
        return self.set_lock(item, wanted)

    def op_RefreshLock(self, item, grant, token):
        wanted, lock = self.lock_info(item, grant)
        if lock is None:
            return self.conflict(item, "the file is not locked")
        if lock["lock"] != wanted:
            return self.conflict(item, "the file is locked with another lock")
        return self.set_lock(item, wanted)

    def op_Unlock(self, item, grant, token):
        wanted, lock = self.lock_info(item, grant)
        if lock is None:
            return self.conflict(item, "the file is not locked")
        if lock["lock"] != wanted:
            return self.conflict(item, "the file is locked with another lock")
        item.lock = None
        return Answer(200, b"", [("X-WOPI-ItemVersion", str(item.version))])

    def op_GetLock(self, item, grant, token):
        info = self.file_info(item, grant, None)
        if info.get("SupportsLocks") is not True or info.get("SupportsGetLock") is not True:
            raise Answer(501, server_error="GET_LOCK is not supported for this file")
        lock = self.server.host.current_lock(item)
        return Answer(200, b"", [("X-WOPI-Lock", lock["lock"] if lock else "")])

    def op_PutFile(self, item, grant, token):
        info = self.writable(item, grant)
        if info.get("SupportsUpdate") is not True:
            raise Answer(501, server_error="this file cannot be updated")
        lock = self.server.host.current_lock(item)
        given = self.headers.get("X-WOPI-Lock", "")
        if lock is None:
            if os.path.getsize(item.path) != 0:
                return self.conflict(item, "the file is not locked")
        elif lock["lock"] != given:
            return self.conflict(item, "the file is locked with another lock")
        limit = item.behaviour.get("max_put_size")
        if limit is not None and len(self.body) > int(limit):
            raise Answer(413, server_error="the file is too large for this library")
        fd, tmp = tempfile.mkstemp(prefix=TEMP_PREFIX, dir=os.path.dirname(item.path))
        with os.fdopen(fd, "wb") as f:
            f.write(self.body)
        os.replace(tmp, item.path)
        st = os.stat(item.path)
        item.version += 1
        item.seen = (st.st_mtime_ns, st.st_size)
        return Answer(200, b"", [("X-WOPI-ItemVersion", str(item.version))])

    def op_Unsupported(self, item, grant, token):
        raise Answer(501, server_error="operation not supported by this host")

    # --- library page ---------------------------------------------------------------------

    def page_token(self):
        host = self.server.host
        user = self.query.get("user", [host.args.user])[0]
        friendly = host.users.get(user, user)
        with host.mutex:
            return host.mint_token(user, friendly)

    def form(self, url, token, ttl, label, target):
        return ('<form method="post" action="%s" target="%s">'
                '<input type="hidden" name="access_token" value="%s">'
                '<input type="hidden" name="access_token_ttl" value="%d">'
                '<button type="submit">%s</button></form>'
                % (html.escape(url), html.escape(target), html.escape(token), ttl,
                   html.escape(label)))

    def action_for(self, d, item, name):
        zone = self.server.host.args.zone
        if item.kind == "file":
            return d.action(zone, name, ext=os.path.splitext(item.name)[1][1:])
        return d.action(zone, name, progid=FOLDER_PROGID)

    def wopi_src(self, item):
        kind = "files" if item.kind == "file" else "folders"
        return "%s%s/%s/%s" % (self.base_url(), self.server.host.args.wopi_prefix, kind, item.id)

    def library_page(self):
        host = self.server.host
        token, ttl = self.page_token()
        whole = self.query.get("open", ["frame"])[0] == "page"
        target = "_top" if whole else "docframe"
        values = {"UI_LLCC": host.args.lang, "DC_LLCC": host.args.lang}
        with host.mutex:
            host.scan()
            d = host.discovery
            items = sorted(host.items.values(), key=lambda i: i.rel)
            rows = []
            for item in items:
                if item.kind == "folder" and not item.rel:
                    continue
                buttons = []
                for name, label in (FILE_BUTTONS if item.kind == "file" else FOLDER_BUTTONS):
                    a = self.action_for(d, item, name) if d is not None else None
                    if a is None:
                        continue
                    vals = dict(values, EMBEDDED="true" if name == "embedview" else "false")
                    url = action_url(a.get("urlsrc", ""), self.wopi_src(item), vals)
                    buttons.append(self.form(url, token, ttl, label, target))
                size = os.path.getsize(item.path) if item.kind == "file" else ""
                rows.append('<tr data-id="%s" data-kind="%s"><td>%s</td><td>%s</td><td>%s</td></tr>'
                            % (item.id, item.kind, html.escape(item.rel), size, "".join(buttons)))
            note = "" if d is not None else "<p class=\"note\">%s</p>" % html.escape(
                host.discovery_error or "")
        frame = "" if whole else '<iframe name="docframe" title="document"></iframe>'
        page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title>"
                "<style>body{font-family:sans-serif}form{display:inline}"
                "iframe{width:100%%;height:80vh;border:1px solid #888}</style></head><body>"
                "<h1>%s</h1>%s<table><tr><th>File</th><th>Size</th><th></th></tr>%s</table>%s"
                "</body></html>" % (html.escape(host.args.brand or "Library"),
                                    html.escape(host.args.brand or "Library"), note,
                                    "".join(rows), frame))
        return Answer(200, page, [("Content-Type", "text/html; charset=utf-8"),
                                  ("Cache-Control", "no-store")])

    def open_page(self):
        """HostViewUrl/HostEditUrl: a page that posts the form of one action at once."""
        host = self.server.host
        iid = self.query.get("file", [""])[0]
        name = self.query.get("action", ["view"])[0]
        with host.mutex:
            item = host.find("file", iid) or host.find("folder", iid)
            d = host.discovery
            a = self.action_for(d, item, name) if (item and d) else None
            if a is None:
                raise Answer(404, "no such file or action")
            url = action_url(a.get("urlsrc", ""), self.wopi_src(item),
                             {"UI_LLCC": host.args.lang, "DC_LLCC": host.args.lang,
                              "EMBEDDED": "false"})
        token, ttl = self.page_token()
        page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
                "<body onload=\"document.forms[0].submit()\">%s</body></html>"
                % (html.escape(item.name), self.form(url, token, ttl, name, "_self")))
        return Answer(200, page, [("Content-Type", "text/html; charset=utf-8"),
                                  ("Cache-Control", "no-store")])

    # --- test controls --------------------------------------------------------------------

    def control_json(self):
        if not self.body:
            return {}
        try:
            obj = json.loads(self.body)
        except ValueError:
            raise json_answer(400, {"error": "body is not JSON"})
        if not isinstance(obj, dict):
            raise json_answer(400, {"error": "body is not a JSON object"})
        return obj

    def control_item(self, obj):
        ref = obj.get("file") or self.query.get("file", [""])[0]
        item = self.server.host.find_named(str(ref))
        if item is None:
            raise json_answer(404, {"error": "no such file or folder"})
        return item

    def control(self):
        host = self.server.host
        name = self.req_path[len("/_test/"):]
        obj = self.control_json() if self.command in ("POST", "PUT") else {}
        with host.mutex:
            if name == "files":
                host.scan()
                out = []
                for item in sorted(host.items.values(), key=lambda i: i.rel):
                    if item.kind == "file":
                        host.settle_version(item)
                    lock = host.current_lock(item)
                    out.append({"id": item.id, "kind": item.kind, "path": item.rel,
                                "name": item.name, "wopi_src": self.wopi_src(item),
                                "version": str(item.version),
                                "lock": lock["lock"] if lock else None,
                                "lock_expires_ms": lock["expires_ms"] if lock else None})
                return json_answer(200, {"items": out})
            if name == "token":
                scope = self.control_item(obj).id if obj.get("file") else None
                token, ttl = host.mint_token(
                    obj.get("user", host.args.user),
                    obj.get("name", host.users.get(obj.get("user", host.args.user),
                                                   obj.get("user", host.args.user))),
                    ttl_ms=obj.get("ttl_ms"), expires_ms=obj.get("expires_ms"),
                    token=obj.get("token"), scope=scope)
                return json_answer(200, {"access_token": token, "access_token_ttl": ttl})
            if name == "flags":
                item = self.control_item(obj)
                if obj.get("reset"):
                    item.info, item.behaviour = {}, {}
                item.info.update(obj.get("set", {}))
                item.behaviour.update(obj.get("behaviour", {}))
                return json_answer(200, {"id": item.id, "set": item.info,
                                         "behaviour": item.behaviour})
            if name == "force":
                if self.command == "DELETE":
                    host.forced = []
                    return json_answer(200, {"forced": []})
                if self.command == "GET":
                    return json_answer(200, {"forced": host.forced})
                rule = dict(obj)
                rule.setdefault("op", "*")
                rule["count"] = int(rule.get("count", 1))
                if rule["op"] != "*" and rule["op"] not in OPERATIONS:
                    raise json_answer(400, {"error": "unknown op", "ops": OPERATIONS})
                if rule.get("file"):
                    item = self.control_item(rule)
                    rule["file"] = item.id
                host.forced.append(rule)
                return json_answer(200, {"forced": host.forced})
            if name == "clock":
                if "now_ms" in obj:
                    host.clock_offset_ms = int(obj["now_ms"]) - int(time.time() * 1000)
                if "shift_ms" in obj:
                    host.clock_offset_ms += int(obj["shift_ms"])
                if obj.get("reset"):
                    host.clock_offset_ms = 0
                return json_answer(200, {"now_ms": host.now_ms(),
                                         "offset_ms": host.clock_offset_ms})
            if name == "requests":
                if self.command == "DELETE":
                    host.record = []
                    return json_answer(200, {"requests": []})
                since = int(self.query.get("since", ["0"])[0] or 0)
                return json_answer(200, {"requests": [e for e in host.record
                                                      if e["seq"] > since]})
            if name == "lock":
                item = self.control_item(obj)
                if self.command == "GET":
                    lock = host.current_lock(item)
                    return json_answer(200, {"lock": lock})
                action = obj.get("action", "")
                if action == "drop":
                    item.lock = None
                elif action == "take":
                    item.lock = {"lock": obj.get("lock", "another-application"),
                                 "expires_ms": host.now_ms() + LOCK_LIFETIME_MS,
                                 "by": "another application"}
                else:
                    raise json_answer(400, {"error": "action must be drop or take"})
                return json_answer(200, {"lock": item.lock})
            if name == "settings":
                if "proof" in obj:
                    if obj["proof"] not in ("require", "record", "off"):
                        raise json_answer(400, {"error": "proof is require, record or off"})
                    host.proof_mode = obj["proof"]
                return json_answer(200, {"proof": host.proof_mode})
            if name == "discovery" and self.command == "GET":
                d = host.discovery
                return json_answer(200, {"loaded": d is not None,
                                         "error": host.discovery_error,
                                         "discovery": d.summary() if d else None})
            if name == "stop":
                threading.Thread(target=self.server.shutdown, daemon=True).start()
                host.stop.set()
                return json_answer(200, {"stopping": True})
        if name == "discovery/reload":
            ok, error = host.load_discovery(url=obj.get("url"), xml=obj.get("xml"),
                                            path=obj.get("path"))
            d = host.discovery
            return json_answer(200 if ok else 502,
                               {"ok": ok, "error": error,
                                "discovery": d.summary() if d else None})
        raise json_answer(404, {"error": "no such control"})


def merge(info, overrides):
    out = dict(info)
    for k, v in overrides.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = v
    return out


def stream_pattern(w, size):
    piece = bytes(range(256)) * (COPY_PIECE // 256)
    while size > 0:
        n = min(size, len(piece))
        w.write(piece[:n])
        size -= n


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, host, ssl_ctx):
        if ":" in addr[0]:
            self.address_family = socket.AF_INET6
        self.host = host
        self.ssl_ctx = ssl_ctx
        super().__init__(addr, Handler)

    # Headers and body leave in separate writes; without TCP_NODELAY the second waits for
    # the peer's delayed acknowledgement (about 40 ms per answer).
    def get_request(self):
        sock, addr = super().get_request()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr

    # The TLS handshake runs on the connection's own thread so that a slow peer cannot
    # stall the accepting loop.
    def finish_request(self, request, client_address):
        if self.ssl_ctx is None:
            return super().finish_request(request, client_address)
        request.settimeout(Handler.timeout)
        try:
            tls = self.ssl_ctx.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        if self.host.args.verbose:
            super().handle_error(request, client_address)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Test WOPI host: a folder served as a document library")
    p.add_argument("--root", required=True, help="folder whose files and folders are served")
    p.add_argument("--bind", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one")
    p.add_argument("--port-file", help="file that receives the chosen port once listening")
    p.add_argument("--cert", help="certificate (PEM) for HTTPS; without it plain HTTP")
    p.add_argument("--key", help="private key (PEM) of --cert")
    p.add_argument("--public-host", help="host name used in WOPISrc (default: --bind)")
    p.add_argument("--dovrel", help="Dovrel's address, e.g. https://dovrel.test:8443")
    p.add_argument("--ca-file", help="CA certificates (PEM) that Dovrel's TLS must chain to")
    p.add_argument("--discovery-file", help="read discovery from this file instead")
    p.add_argument("--proof", choices=("require", "record", "off"), default="require",
                   help="require: refuse bad proofs with 500; record: only record; off")
    p.add_argument("--zone", default=None,
                   help="net-zone whose actions the library uses (default internal-https "
                        "or internal-http after --dovrel's scheme)")
    p.add_argument("--wopi-prefix", default="/wopi", help="path before /files and /folders")
    p.add_argument("--token-ttl", type=int, default=DEFAULT_TOKEN_TTL_S,
                   help="lifetime of tokens minted by the library page, in seconds")
    p.add_argument("--user", default="alice", help="user of the library page")
    p.add_argument("--users", default="alice=Alice Example,bob=Bob Example",
                   help="user ids and friendly names, id=Name,...")
    p.add_argument("--owner", default="alice", help="OwnerId of every file")
    p.add_argument("--brand", default="Test library", help="BreadcrumbBrandName; empty: none")
    p.add_argument("--lang", default="en-US", help="value of UI_LLCC and DC_LLCC")
    p.add_argument("--verbose", action="store_true", help="log requests to stderr")
    args = p.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    try:
        if not ipaddress.ip_address(args.bind).is_loopback:
            p.error("--bind must be a loopback address")
    except ValueError:
        p.error("--bind must be an IP address")
    if not os.path.isdir(args.root):
        p.error("--root is not a folder")
    if args.zone is None:
        https = (args.dovrel or "https:").lower().startswith("https:")
        args.zone = "internal-https" if https else "internal-http"
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    host = Host(args)
    host.users = dict(u.split("=", 1) for u in args.users.split(",") if "=" in u)
    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.cert, args.key)
    server = Server((args.bind, args.port), host, ctx)
    port = server.server_address[1]
    authority = args.public_host or args.bind
    if ":" in authority:
        authority = "[" + authority + "]"
    host.public_authority = "%s:%d" % (authority, port)
    if args.discovery_file or args.dovrel:
        ok, error = host.load_discovery(path=args.discovery_file)
        if not ok:
            sys.stderr.write("wopihost: discovery not read: %s\n" % error)
    scheme = "https" if ctx else "http"
    print("wopihost listening on %s://%s" % (scheme, host.public_authority), flush=True)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    host.stop.set()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
