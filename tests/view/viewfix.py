"""Fixtures of the view flow's tests: a private instance of the real dovrelsvc (its own
configuration folder with proof keys made by the service's own code, a data folder and a
free port, plain http on loopback) and the real test WOPI host serving a folder of documents,
plus the small clients the tests need (form posts, the host's controls, the log).

Sample documents are made once per test process from tools/samples with LibreOffice, or
read in place from the shared corpus when it is there."""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kit  # noqa: E402
from kit import free_port  # noqa: E402,F401

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
SVC = os.environ.get("DOVREL_SVC", "")
WOPIHOST = os.path.join(TOP, "tools", "wopihost", "wopihost.py")
MAKE_SAMPLES = os.path.join(TOP, "tools", "samples", "make_samples.sh")
CORPUS = os.environ.get("DOVREL_CORPUS") or os.path.join(TOP, "..", "shared", "corpus")

_keys = kit.ProofKeys()  # made once per process, copied into each instance
_samples = None


def samples():
    """The folder of the demo's sample documents (docx, odt, pdf, xlsx, ods, pptx, odp)."""
    global _samples
    if _samples is None:
        _samples = tempfile.mkdtemp(prefix="dovrel-view-samples-")
        subprocess.run([MAKE_SAMPLES, _samples], check=True, capture_output=True, timeout=300)
    return _samples


def cleanup_module():
    _keys.close()
    if _samples:
        shutil.rmtree(_samples, ignore_errors=True)


def start_svc(conf, err, env=None):
    """dovrelsvc console with the configuration file conf, its stderr into the open file
    err, once it says it runs (AssertionError otherwise)."""
    e = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    e["DOVREL_CONF"] = conf
    e.update(env or {})
    p = subprocess.Popen([SVC, "console"], stdout=subprocess.PIPE, stderr=err, env=e)
    line = p.stdout.readline()
    if b"running" not in line:
        p.kill()
        p.wait()
        p.stdout.close()
        raise AssertionError("dovrelsvc did not start: %r (%s)" % (line, conf))
    return p


def start_host(folder, docs, dovrel_url, out):
    """The test WOPI host for the documents in docs, reading discovery from dovrel_url,
    its output into the open file out: (process, port)."""
    port_file = os.path.join(folder, "host.port")
    host = subprocess.Popen(
        [sys.executable, WOPIHOST, "--root", docs, "--port", "0", "--port-file", port_file,
         "--dovrel", dovrel_url], stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while not os.path.exists(port_file):
        if host.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("the test host did not start")
        time.sleep(0.05)
    with open(port_file) as f:
        return host, int(f.read().strip())


class Service:
    """dovrelsvc console with a private configuration, and the test host beside it."""

    def __init__(self, settings="", threads=4, env=None):
        self.dir = tempfile.mkdtemp(prefix="dovrel-view-")
        # A root service's workers run as another user, which must pass this folder when
        # a test turns their mount namespace off.
        os.chmod(self.dir, 0o711)
        self.port = free_port()
        self.data = os.path.join(self.dir, "data")
        self.docs = os.path.join(self.dir, "docs")
        self.conf = os.path.join(self.dir, "dovrel.conf")
        os.makedirs(self.data)
        os.makedirs(self.docs)
        _keys.copy_into(self.dir)
        with open(self.conf, "w") as f:
            f.write('ExternalUrl = "http://127.0.0.1:%d"\n'
                    'AllowedHosts = "127.0.0.1"\n'
                    'AllowHttp = 1\n'
                    'AllowLoopbackHosts = 1\n'
                    'Port = %d\n'
                    'ListenAddress = "127.0.0.1"\n'
                    'Threads = %d\n'
                    'DataDir = "%s"\n'
                    'ProofKeyCurrent = "A"\n' % (self.port, self.port, threads, self.data))
            f.write(settings)
        self.svc = None
        self.host = None
        self.host_port = None
        self.env = dict(env or {})

    # --- processes -------------------------------------------------------------------

    def start(self):
        self.start_service("wb")
        self.host_err = open(os.path.join(self.dir, "host.out"), "wb")
        self.host, self.host_port = start_host(self.dir, self.docs,
                                               "http://127.0.0.1:%d" % self.port, self.host_err)
        return self

    # A restart on the same DataDir: stop_service, then start_service.
    def start_service(self, mode="ab"):
        self.svc_err = open(os.path.join(self.dir, "svc.out"), mode)
        try:
            self.svc = start_svc(self.conf, self.svc_err, self.env)
        except AssertionError as e:
            self.svc = None
            raise AssertionError("%s %s" % (e, self.log()))

    def stop_service(self):
        self.svc.send_signal(signal.SIGTERM)
        self.svc.wait(timeout=60)
        self.svc.stdout.close()
        self.svc_err.close()

    def close(self):
        for p in (self.host, self.svc):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.svc:
            self.svc.stdout.close()
        for f in ("svc_err", "host_err"):
            if hasattr(self, f):
                getattr(self, f).close()
        # A sanitizer's report in the service's output is a fault of the run.
        report = ""
        out = os.path.join(self.dir, "svc.out")
        if os.path.exists(out):
            with open(out, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            if "Sanitizer" in text or "runtime error:" in text:
                report = text[-6000:]
        if os.environ.get("DOVREL_KEEP"):
            print("kept", self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        if report:
            raise AssertionError("dovrelsvc reported:\n" + report)

    # --- documents and the host's controls ---------------------------------------------

    def add(self, name, content=None, source=None):
        """Puts a document into the host's folder (bytes, or a copy of a file)."""
        path = os.path.join(self.docs, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if source:
            shutil.copyfile(source, path)
        else:
            with open(path, "wb") as f:
                f.write(content)
        return name

    def control(self, method, name, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.host_port, timeout=30)
        data = json.dumps(body).encode() if body is not None else None
        c.request(method, "/_test/" + name, body=data,
                  headers={"Content-Type": "application/json"} if data else {})
        r = c.getresponse()
        text = r.read()
        c.close()
        return json.loads(text) if text else None

    def wopi_src(self, name):
        for item in self.control("GET", "files")["items"]:
            if item["path"] == name:
                return item["wopi_src"]
        raise KeyError(name)

    def token(self, name=None, ttl_ms=3600000):
        body = {"ttl_ms": ttl_ms}
        if name:
            body["file"] = name
        return self.control("POST", "token", body)

    def flags(self, name, **members):
        return self.control("POST", "flags", {"file": name, "set": members})

    def force(self, **rule):
        return self.control("POST", "force", rule)

    def requests(self):
        return self.control("GET", "requests")["requests"]

    def correlation_ids(self, op=None):
        out = []
        for r in self.requests():
            if op and r.get("op") != op:
                continue
            for k, v in r["headers"]:
                if k.lower() == "x-wopi-correlationid":
                    out.append(v)
        return out

    # --- the service ---------------------------------------------------------------------

    def request(self, method, target, body=None, headers=None, timeout=120):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def post(self, path, query, form, content_type="application/x-www-form-urlencoded",
             headers=None):
        """A form POST as a host's page makes it; query and form are lists of pairs or
        text."""
        q = query if isinstance(query, str) else urllib.parse.urlencode(query)
        b = form if isinstance(form, (str, bytes)) else urllib.parse.urlencode(form)
        h = dict(headers or {})
        if content_type is not None:
            h["Content-Type"] = content_type
        return self.request("POST", path + ("?" + q if q else ""),
                            b.encode() if isinstance(b, str) else b, h)

    def open(self, name, mode="view", token=None, query=(), headers=None):
        """Posts the view form for a document of the host's folder."""
        t = token or self.token(name)
        q = [("WOPISrc", self.wopi_src(name))] + list(query)
        return self.post("/dv/" + mode, q, [("access_token", t["access_token"]),
                                            ("access_token_ttl", t["access_token_ttl"])],
                         headers=headers)

    def log(self):
        path = os.path.join(self.data, "logs", "dovrel.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self, text):
        return [l for l in self.log().splitlines() if text in l]

    def log_wait(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.log_lines(text)
            if lines:
                return lines
            time.sleep(0.1)
        return []


def frame_src(page):
    """The session address of the frame page's inner frame."""
    m = re.search(rb'<iframe src="(/dv/s/[A-Za-z0-9_-]{43}/view\.(pdf|html))"', page)
    return m.group(1).decode() if m else None


def page_reference(page):
    m = re.search(rb'<p class="ref">[^<]*<code>([0-9a-f-]{36})</code>', page)
    return m.group(1).decode() if m else None


def pdf_text(data):
    """The text of a PDF, by pdftotext."""
    r = subprocess.run(["pdftotext", "-q", "-", "-"], input=data, capture_output=True,
                       timeout=60)
    return r.stdout.decode("utf-8", "replace")
