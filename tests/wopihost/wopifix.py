"""Fixtures for the test WOPI host's tests: signing keys made with the openssl command
(the reference signer, independent of the service's code), certificates from the tests'
kit, a hand-written discovery document served over HTTPS, requests signed the way the
service signs them, and the host itself started as its own process on a free port."""

import base64
import http.client
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kit import VERSION, Pki  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WOPIHOST = os.environ.get("DOVREL_WOPIHOST",
                          os.path.join(HERE, "..", "..", "tools", "wopihost", "wopihost.py"))
VECTORS = os.environ.get("DOVREL_VECTORS",
                         os.path.join(HERE, "..", "..", "..", "shared", "vectors",
                                      "wopi-proof-keys.json"))
TICKS_AT_UNIX_EPOCH = 621355968000000000


def run(*cmd, data=None):
    return subprocess.run(cmd, input=data, check=True, capture_output=True).stdout


class Keys:
    """An RSA key pair in a PEM file with its discovery forms."""

    def __init__(self, folder, name):
        self.path = os.path.join(folder, name + ".pem")
        run("openssl", "genrsa", "-out", self.path, "2048")
        text = run("openssl", "rsa", "-in", self.path, "-noout", "-modulus").decode()
        self.n = bytes.fromhex(text.strip().split("=", 1)[1])
        self.e = (65537).to_bytes(3, "big")

    def forms(self):
        """value, modulus, exponent as discovery carries them."""
        n = self.n.lstrip(b"\0")
        blob = (bytes([6, 2, 0, 0]) + (0xA400).to_bytes(4, "little") + b"RSA1" +
                (8 * len(n)).to_bytes(4, "little") +
                int.from_bytes(self.e, "big").to_bytes(4, "little") + n[::-1])
        b64 = lambda b: base64.b64encode(b).decode()
        return b64(blob), b64(n), b64(self.e)

    def sign(self, token, url, ticks):
        t, u = token.encode(), url.upper().encode()
        data = (len(t).to_bytes(4, "big") + t + len(u).to_bytes(4, "big") + u +
                (8).to_bytes(4, "big") + ticks.to_bytes(8, "big"))
        sig = run("openssl", "dgst", "-sha256", "-sign", self.path, data=data)
        return base64.b64encode(sig).decode()


def discovery_xml(base, current, old):
    """A small discovery document in the service's form (escaped as XML must be)."""
    value, modulus, exponent = current.forms()
    ovalue, omodulus, oexponent = old.forms()
    q = "<ui=UI_LLCC&><rs=DC_LLCC&>"
    actions = [
        ("Word", 'name="view" ext="docx" default="true"', base + "/dv/view?" + q),
        ("Word", 'name="embedview" ext="docx"', base + "/dv/view?embed=1&" + q),
        ("Word", 'name="edit" ext="docx" requires="locks,update"',
         base + "/dv/edit?<hid=HOST_SESSION_ID&>" + q),
        ("WordPdf", 'name="view" ext="pdf" default="true"', base + "/dv/view?" + q),
        ("OneNote", 'name="view" progid="OneNote.Notebook" requires="cobalt,containers"',
         base + "/dv/onenote?edit=0&" + q),
    ]
    lines = ['<?xml version="1.0" encoding="utf-8"?>', "<wopi-discovery>",
             '  <net-zone name="internal-https">']
    for app in ("Word", "WordPdf", "OneNote"):
        lines.append('    <app name="%s" favIconUrl="%s/dv/static/%s/favicon.ico">'
                     % (app, base, VERSION))
        for a, attrs, url in actions:
            if a == app:
                lines.append("      <action %s urlsrc=%s/>" % (attrs, quoteattr(url)))
        lines.append("    </app>")
    lines += ["  </net-zone>", '  <net-zone name="external-https">',
              '    <app name="Word" favIconUrl="https://outside.test/favicon.ico">',
              '      <action name="view" ext="docx" urlsrc=%s/>'
              % quoteattr("https://outside.test/dv/view?" + q),
              "    </app>", "  </net-zone>",
              '  <proof-key oldvalue="%s" oldmodulus="%s" oldexponent="%s" value="%s" '
              'modulus="%s" exponent="%s"/>' % (ovalue, omodulus, oexponent, value, modulus,
                                                exponent),
              "</wopi-discovery>", ""]
    return "\n".join(lines)


class DiscoveryServer:
    """Stands in for the service's /hosting/discovery over HTTPS."""

    def __init__(self, pki):
        self.xml = ""
        owner = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = owner.xml.encode()
                self.send_response(200 if self.path == "/hosting/discovery" else 404)
                self.send_header("Content-Type", "text/xml; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(pki.cert, pki.key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "https://localhost:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def now_ticks():
    return int(time.time() * 10 ** 7) + TICKS_AT_UNIX_EPOCH


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name)

    def json(self):
        return json.loads(self.body)


class HostCase(unittest.TestCase):
    """Starts a host over HTTPS that reads discovery from a DiscoveryServer."""

    host_args = ()
    clock_offset_ms = 0
    https = True            # False: plain HTTP, discovery from a file
    prefix = "/wopi"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="wopihost-test-")
        cls.pki = Pki(cls.tmp)
        cls.key_a = Keys(cls.tmp, "a")
        cls.key_b = Keys(cls.tmp, "b")
        cls.disco = DiscoveryServer(cls.pki)
        cls.disco.xml = discovery_xml("https://dovrel.test", cls.key_a, cls.key_b)
        cls.root = os.path.join(cls.tmp, "library")
        os.makedirs(os.path.join(cls.root, "Notes", "Café+"))
        cls.write("report.docx", b"PK\x03\x04" + b"x" * 96)
        cls.write("empty.docx", b"")
        cls.write("scan.pdf", b"%PDF-1.4\n" + b"y" * 200)
        cls.write("Notes/Section.one", b"one")
        cls.write("Notes/Café+/Deep.one", b"deeper")
        port_file = os.path.join(cls.tmp, "port")
        if cls.https:
            mode = ["--cert", cls.pki.cert, "--key", cls.pki.key, "--dovrel", cls.disco.url,
                    "--ca-file", cls.pki.ca]
        else:
            disco_file = os.path.join(cls.tmp, "discovery.xml")
            with open(disco_file, "w") as f:
                f.write(cls.disco.xml)
            mode = ["--discovery-file", disco_file, "--zone", "internal-https"]
        cls.proc = subprocess.Popen(
            [sys.executable, WOPIHOST, "--root", cls.root, "--port", "0",
             "--port-file", port_file, "--public-host", "localhost",
             "--wopi-prefix", cls.prefix] + mode + list(cls.host_args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 20
        while not os.path.exists(port_file):
            if cls.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("wopihost did not start: %s" % cls.proc.stderr.read())
            time.sleep(0.05)
        with open(port_file) as f:
            cls.port = int(f.read())
        cls.base = "%s://localhost:%d" % ("https" if cls.https else "http", cls.port)
        cls.ctx = cls.pki.client_context()
        cls.ids = {i["path"]: i["id"] for i in cls.control("GET", "files").json()["items"]}

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        try:
            cls.proc.wait(10)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
        cls.proc.stdout.close()
        cls.proc.stderr.close()
        cls.disco.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.control("POST", "clock", {"reset": True})
        self.control("DELETE", "force")
        self.control("DELETE", "requests")
        self.token = self.mint()

    @classmethod
    def write(cls, rel, data):
        with open(os.path.join(cls.root, rel), "wb") as f:
            f.write(data)

    @classmethod
    def request(cls, method, target, headers=None, body=None, timeout=10):
        if cls.https:
            conn = http.client.HTTPSConnection("localhost", cls.port, context=cls.ctx,
                                               timeout=timeout)
        else:
            conn = http.client.HTTPConnection("localhost", cls.port, timeout=timeout)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            r = conn.getresponse()
            return Reply(r.status, r.headers, r.read())
        finally:
            conn.close()

    @classmethod
    def control(cls, method, name, obj=None):
        body = json.dumps(obj).encode() if obj is not None else None
        r = cls.request(method, "/_test/" + name, {"Content-Type": "application/json"}, body)
        if name == "clock" and r.status == 200:
            cls.clock_offset_ms = r.json()["offset_ms"]  # requests are signed by host time
        return r

    @classmethod
    def mint(cls, **kw):
        return cls.control("POST", "token", kw).json()["access_token"]

    def wopi(self, method, kind, path, suffix="", token=None, headers=None, body=None,
             keys=None, ticks=None, sign=True, timeout=10):
        """A WOPI request signed as the service signs: (current, old) keys."""
        token = self.token if token is None else token
        item = self.ids[path]
        target = "%s/%s/%s%s?access_token=%s" % (self.prefix, kind, item, suffix,
                                                    urllib.parse.quote(token, safe=""))
        h = {"Authorization": "Bearer " + token}
        if sign:
            if ticks is None:
                ticks = now_ticks() + self.clock_offset_ms * 10000
            cur, old = keys or (self.key_a, self.key_b)
            url = self.base + target
            h["X-WOPI-Proof"] = cur.sign(token, url, ticks)
            h["X-WOPI-ProofOld"] = old.sign(token, url, ticks)
            h["X-WOPI-TimeStamp"] = str(ticks)
        h.update(headers or {})
        return self.request(method, target, h, body, timeout)

    def file(self, method, path, suffix="", **kw):
        return self.wopi(method, "files", path, suffix, **kw)

    def last_request(self):
        return self.control("GET", "requests").json()["requests"][-1]
