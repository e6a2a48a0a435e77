"""The WOPI client end to end: wopi_tool (the service's own client code) against the test
WOPI host over HTTPS. The host reads the discovery document wopi_tool built from the
service's keys and verifies every request's proofs; the record of its requests shows what
was sent.

Trust and name resolution are the machine's: each wopi_tool run happens in a private mount
namespace (unshare -m, as root) where the test's CA bundle is bound over the system's
trust store and, for the resolution cases, its own file over /etc/hosts. The machine's
files are never changed."""

import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kit import VERSION, Pki, free_port  # noqa: E402

TOOL = os.environ.get("DOVREL_WOPI_TOOL", "")
WOPIHOST = os.environ.get("DOVREL_WOPIHOST", "")
TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"


def usable():
    return (os.geteuid() == 0 and shutil.which("unshare") and shutil.which("openssl")
            and os.path.exists(TOOL) and os.path.exists(WOPIHOST))


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True).stdout


class HostCase(unittest.TestCase):
    """A configuration folder with proof keys, and the test host reading their discovery."""

    settings = 'AllowLoopbackHosts = 1\n'

    @classmethod
    def setUpClass(cls):
        if not usable():
            raise unittest.SkipTest("needs root, unshare, openssl, wopi_tool and the host")
        cls.tmp = tempfile.mkdtemp(prefix="dovrel-wopi-e2e-")
        cls.pki = Pki(cls.tmp, names=("localhost", "wopi.test", "mixed.test"))
        cls.conf = os.path.join(cls.tmp, "dovrel.conf")
        cls.write_conf(cls.settings)
        cls.tool_ok("ensure")
        cls.discovery = os.path.join(cls.tmp, "discovery.xml")
        cls.tool_ok("discovery", cls.discovery)
        source = cls.discovery_source()
        cls.root = os.path.join(cls.tmp, "library")
        os.makedirs(os.path.join(cls.root, "Notes", "Café+"))
        cls.write("report.docx", b"PK\x03\x04" + b"r" * 996)
        cls.write("Notes/Café+/Deep.one", b"deeper")
        cls.write("Notes/Top.one", b"top")
        port_file = os.path.join(cls.tmp, "port")
        cls.proc = subprocess.Popen(
            [sys.executable, WOPIHOST, "--root", cls.root, "--port", "0", "--port-file",
             port_file, "--cert", cls.pki.cert, "--key", cls.pki.key,
             "--zone", "internal-https"] + source,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(200):
            if os.path.exists(port_file):
                break
            if cls.proc.poll() is not None:
                raise RuntimeError("host ended: " + cls.proc.stderr.read().decode())
            time.sleep(0.05)
        with open(port_file) as f:
            cls.port = int(f.read().strip())
        cls.base = "https://localhost:%d" % cls.port

    @classmethod
    def discovery_source(cls):
        """The host's options that say where it reads discovery."""
        return ["--discovery-file", cls.discovery]

    @classmethod
    def tearDownClass(cls):
        cls.stop_service()
        if hasattr(cls, "proc"):
            cls.proc.terminate()
            cls.proc.wait(10)
            cls.proc.stderr.close()
        if hasattr(cls, "tmp"):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def stop_service(cls):
        pass

    @classmethod
    def write(cls, rel, data):
        with open(os.path.join(cls.root, rel), "wb") as f:
            f.write(data)

    @classmethod
    def write_conf(cls, settings, external="https://dovrel.test"):
        with open(cls.conf, "w") as f:
            f.write('ExternalUrl = "%s"\nAllowedHosts = "localhost"\n'
                    'ListenAddress = "127.0.0.1"\n'
                    'DataDir = "%s"\n%s' % (external, os.path.join(cls.tmp, "data"),
                                             settings))

    @classmethod
    def tool(cls, *args, hosts=None, trust=True):
        """Runs wopi_tool in a private mount namespace; returns its JSON answer."""
        script = ""
        binds = []
        if trust:
            binds.append((cls.pki.ca, TRUST_STORE))
        if hosts is not None:
            path = os.path.join(cls.tmp, "hosts-%d" % time.monotonic_ns())
            with open(path, "w") as f:
                f.write(hosts)
            binds.append((path, "/etc/hosts"))
        for src, dst in binds:
            script += 'mount --bind "%s" "%s" && ' % (src, dst)
        cmd = ["unshare", "-m", "sh", "-c", script + 'exec "$@"', "sh", TOOL] + list(args)
        env = dict(os.environ, DOVREL_CONF=cls.conf)
        out = subprocess.run(cmd, capture_output=True, env=env, timeout=120)
        lines = out.stdout.decode().strip().splitlines()
        if not lines:
            raise AssertionError("wopi_tool said nothing: " + out.stderr.decode())
        return json.loads(lines[-1])

    @classmethod
    def tool_ok(cls, *args):
        r = cls.tool(*args)
        if "fatal" in r or r.get("ok") is False:
            raise AssertionError("%s: %s" % (args, r))
        return r

    # The host's test controls.
    def control(self, method, path, body=None):
        ctx = ssl.create_default_context(cafile=self.pki.ca)
        c = http.client.HTTPSConnection("localhost", self.port, context=ctx, timeout=30)
        data = json.dumps(body).encode() if body is not None else None
        c.request(method, "/_test/" + path, body=data,
                  headers={"Content-Type": "application/json"} if data else {})
        r = c.getresponse()
        text = r.read()
        c.close()
        self.assertLess(r.status, 300, text)
        return json.loads(text) if text else {}

    def item(self, path):
        for i in self.control("GET", "files")["items"]:
            if i["path"] == path:
                return i
        raise AssertionError("no item " + path)

    def token(self, **kw):
        return self.control("POST", "token", kw)["access_token"]

    def requests(self):
        return self.control("GET", "requests")["requests"]

    def last_request(self):
        return self.requests()[-1]

    def setUp(self):
        self.control("DELETE", "requests")
        self.control("DELETE", "force")
        for item in ("report.docx", "Notes"):
            self.control("POST", "flags", {"file": item, "reset": True})


class Operations(HostCase):
    def test_check_file_info_signed_and_in_header_order(self):
        src = self.item("report.docx")["wopi_src"]
        token = self.token()
        r = self.tool("checkfileinfo", src, token)
        self.assertTrue(r["ok"], r)
        self.assertEqual((r["BaseFileName"], r["Size"], r["UserId"]), ("report.docx", 1000,
                                                                        "alice"))
        self.assertTrue(r["UserCanWrite"] and r["SupportsLocks"] and r["SupportsUpdate"])
        self.assertEqual(r["BreadcrumbBrandName"], "Test library")
        req = self.last_request()
        self.assertEqual(req["proof"], "proof-current-key")
        names = [h[0].lower() for h in req["headers"]]
        wopi = [n for n in names if n.startswith("x-wopi-") or n == "authorization"]
        self.assertEqual(wopi, ["x-wopi-proof", "x-wopi-proofold", "x-wopi-timestamp",
                                "authorization", "x-wopi-clientversion",
                                "x-wopi-correlationid"])
        headers = dict((h[0].lower(), h[1]) for h in req["headers"])
        self.assertEqual(headers["user-agent"], "Dovrel/" + VERSION)
        self.assertEqual(headers["authorization"], "Bearer " + token)
        self.assertEqual(headers["x-wopi-clientversion"], VERSION)
        self.assertEqual(headers["x-wopi-correlationid"], r["correlation_id"])
        self.assertNotIn("cookie", headers)
        self.assertNotIn("proxy-authorization", headers)

    def test_token_with_plus_and_slash_is_encoded_in_the_address_only(self):
        src = self.item("report.docx")["wopi_src"]
        token = self.token(token="a+b/c=d")
        r = self.tool("checkfileinfo", src, token)
        self.assertTrue(r["ok"], r)
        req = self.last_request()
        self.assertIn("access_token=a%2Bb%2Fc%3Dd", req["target"])
        self.assertEqual(dict((h[0].lower(), h[1]) for h in req["headers"])["authorization"],
                         "Bearer a+b/c=d")
        self.assertEqual(req["proof"], "proof-current-key")

    def test_get_file_limit_and_job_file(self):
        src = self.item("report.docx")["wopi_src"]
        token = self.token()
        out = os.path.join(self.tmp, "job-get-1")
        r = self.tool("getfile", src, token, out, "1000")
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["length"], 1000)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"PK\x03\x04" + b"r" * 996)
        self.assertEqual(dict((h[0].lower(), h[1]) for h in self.last_request()["headers"])
                         ["x-wopi-maxexpectedsize"], "1000")
        # The file must be new.
        r = self.tool("getfile", src, token, out, "1000")
        self.assertFalse(r["ok"])
        self.assertTrue(r["error"].startswith("WOPI host not reachable: cannot create the job "
                                              "file (system error 17"), r)
        # A host that sends more than allowed: refused at limit + 1, accepted at the limit.
        for size, ok in ((501, False), (500, True)):
            self.control("POST", "force", {"op": "GetFile", "status": 200, "body_size": size})
            r = self.tool("getfile", src, token, out + "-%d" % size, "500")
            self.assertEqual(r["ok"], ok, r)
            if not ok:
                self.assertEqual(r["error"],
                                 "WOPI host not reachable: response larger than allowed")
        # The host's own refusal of a smaller limit is a status.
        r = self.tool("getfile", src, token, out + "-small", "10")
        self.assertEqual((r["ok"], r["status"], r["error"]), (False, 412, "unexpected status"))

    def test_locks_and_put_file(self):
        src = self.item("report.docx")["wopi_src"]
        token = self.token()
        r = self.tool("lock", src, token, "dvs-one")
        self.assertEqual((r["ok"], r["status"]), (True, 200), r)
        wopi = [h[0].lower() for h in self.last_request()["headers"]
                if h[0].lower().startswith("x-wopi-")]
        self.assertEqual(wopi[-2:], ["x-wopi-override", "x-wopi-lock"])
        r = self.tool("lock", src, token, "dvs-two")
        self.assertEqual((r["ok"], r["status"], r["lock"]), (True, 409, "dvs-one"), r)
        self.assertNotEqual(r["lock_failure_reason"], "")
        self.assertIn("; lock refused because: ", r["log_line"])
        body = os.path.join(self.tmp, "upload.docx")
        with open(body, "wb") as f:
            f.write(b"PK\x03\x04 new content " * 5000)
        r = self.tool("putfile", src, token, "dvs-one", body)
        self.assertEqual((r["ok"], r["status"]), (True, 200), r)
        req = self.last_request()
        self.assertEqual(req["body_length"], os.path.getsize(body))
        with open(os.path.join(self.root, "report.docx"), "rb") as f:
            self.assertEqual(f.read(), open(body, "rb").read())
        self.assertEqual(self.tool("refreshlock", src, token, "dvs-one")["status"], 200)
        # Another application takes the lock: the refresh now sees its lock.
        self.control("POST", "lock", {"file": "report.docx", "action": "take"})
        r = self.tool("refreshlock", src, token, "dvs-one")
        self.assertEqual((r["status"], r["lock"]), (409, "another-application"))
        self.control("POST", "lock", {"file": "report.docx", "action": "drop"})
        self.assertEqual(self.tool("lock", src, token, "dvs-one")["status"], 200)
        self.assertEqual(self.tool("unlock", src, token, "dvs-one")["status"], 200)
        r = self.tool("unlock", src, token, "dvs-one")
        self.assertEqual((r["ok"], r["status"], r["lock"]), (True, 409, ""))
        overrides = [dict((h[0].lower(), h[1]) for h in q["headers"]).get("x-wopi-override")
                     for q in self.requests()]
        self.assertEqual(overrides, ["LOCK", "LOCK", "PUT", "REFRESH_LOCK", "REFRESH_LOCK",
                                     "LOCK", "UNLOCK", "UNLOCK"])
        # Put the document back for the other cases.
        self.write("report.docx", b"PK\x03\x04" + b"r" * 996)

    def test_folders_and_children_with_utf7_target(self):
        notes = self.item("Notes")["wopi_src"]
        token = self.token()
        r = self.tool("checkfolderinfo", notes, token)
        self.assertEqual((r["ok"], r["FolderName"]), (True, "Notes"), r)
        r = self.tool("children", notes, token)
        self.assertTrue(r["ok"], r)
        self.assertEqual([c[0] for c in r["children"]], ["Café+", "Top.one"])
        self.assertTrue(r["children"][1][1].startswith("https://localhost:%d/wopi/files/"
                                                       % self.port))
        r = self.tool("children", notes, token, "Café+")
        self.assertEqual([c[0] for c in r["children"]], ["Deep.one"], r)
        headers = dict((h[0].lower(), h[1]) for h in self.last_request()["headers"])
        self.assertEqual(headers["x-wopi-relativetarget"], "Caf+AOkAKw-")
        # A listing under another member name.
        self.control("POST", "flags", {"file": "Notes",
                                       "behaviour": {"children_member": "ChildFiles"}})
        r = self.tool("children", notes, token)
        self.assertEqual([c[0] for c in r["children"]], ["Café+", "Top.one"], r)
        r = self.tool("children", notes, token, b"bad\xff")
        self.assertEqual(r["error"], "the folder's path cannot be written in UTF-7")

    def test_check_file_info_member_types(self):
        src = self.item("report.docx")["wopi_src"]
        token = self.token()
        for member, value, error in (("Size", 12.5, "CheckFileInfo is not valid JSON"),
                                     ("Size", -1, "CheckFileInfo is not valid JSON"),
                                     ("BaseFileName", None,
                                      "CheckFileInfo lacks BaseFileName or Size")):
            self.control("POST", "flags", {"reset": True, "file": "report.docx",
                                           "set": {member: value}})
            r = self.tool("checkfileinfo", src, token)
            self.assertEqual((r["ok"], r["error"]), (False, error), r)
        self.control("POST", "flags", {"reset": True, "file": "report.docx",
                                       "set": {"UserCanWrite": "true", "DisablePrint": True}})
        r = self.tool("checkfileinfo", src, token)
        self.assertTrue(r["ok"], r)
        self.assertFalse(r["UserCanWrite"])
        self.assertTrue(r["print_disabled"])


class Failures(HostCase):
    def test_statuses_and_the_failure_line(self):
        src = self.item("report.docx")["wopi_src"]
        origin = "https://localhost:%d" % self.port
        r = self.tool("checkfileinfo", src, "not-a-minted-token")
        self.assertEqual((r["ok"], r["status"], r["error"]), (False, 401, "unexpected status"))
        self.assertTrue(r["log_line"].startswith(
            "CheckFileInfo failed: unexpected status (HTTP 401 from %s)" % origin), r)
        self.assertTrue(r["log_line"].endswith(" [ref %s]" % r["correlation_id"]))
        token = self.token()
        r = self.tool("checkfileinfo", src.replace("/files/", "/files/0"), token)
        self.assertEqual(r["status"], 404)
        for status in (403, 409, 500):
            self.control("POST", "force", {"op": "CheckFileInfo", "status": status,
                                           "headers": [["X-WOPI-MachineName", "HOST7"]]})
            r = self.tool("checkfileinfo", src, token)
            self.assertEqual((r["ok"], r["status"]), (False, status))
            self.assertIn("; answered by HOST7", r["log_line"])

    def test_redirect_is_returned_not_followed(self):
        src = self.item("report.docx")["wopi_src"]
        token = self.token()
        self.control("POST", "force", {"op": "CheckFileInfo", "status": 302,
                                       "location": self.base + "/wopi/files/elsewhere"})
        r = self.tool("checkfileinfo", src, token)
        self.assertEqual((r["ok"], r["status"], r["error"]), (False, 302, "unexpected status"))
        self.assertEqual(len(self.requests()), 1)
        self.control("POST", "force", {"status": 302, "location": self.base + "/other"})
        r = self.tool("exchange", self.base + "/wopi/files/x")
        self.assertEqual((r["ok"], r["status"], r["location"]),
                         (True, 302, self.base + "/other"), r)
        self.assertEqual(len(self.requests()), 2)

    def test_signature_advice_names_no_token(self):
        src = self.item("report.docx")["wopi_src"]
        token = self.token(token="SECRET-token-value-123")
        for text, advised in (("Proof Signature is invalid", True),
                              ("the file is checked out", False)):
            self.control("POST", "force", {"op": "CheckFileInfo", "status": 500,
                                           "headers": [["X-WOPI-ServerError", text]]})
            r = self.tool("checkfileinfo", src, token)
            self.assertEqual(bool(r["advice"]), advised, r)
            self.assertIn("; host says: " + text, r["log_line"])
            self.assertNotIn("SECRET", r["log_line"].upper().replace("SIGNATURE", ""))
            self.assertNotIn("secret", r["log_line"].lower())
        ts = [h[1] for h in self.last_request()["headers"] if h[0].lower() == "x-wopi-timestamp"]
        self.control("POST", "force", {"op": "CheckFileInfo", "status": 500,
                                       "headers": [["X-WOPI-ServerError", "bad SIGNATURE"]]})
        r = self.tool("checkfileinfo", src, token)
        self.assertIn("the URL '%s?ACCESS_TOKEN=<token>' followed by the token (22 bytes), and "
                      "the time stamp " % src.upper(), r["advice"])
        self.assertTrue(ts)

    def test_unsigned_requests_when_keys_are_missing(self):
        src = self.item("report.docx")["wopi_src"]
        keys = os.path.join(self.tmp, "keys")
        hidden = keys + "-hidden"
        os.rename(keys, hidden)
        try:
            r = self.tool("checkfileinfo", src, self.token())
        finally:
            os.rename(hidden, keys)
        self.assertIn("fatal", r)
        self.assertIn("cannot open a proof key", r["fatal"])
        self.assertEqual(self.requests(), [])

    def test_token_with_a_line_break_sends_nothing(self):
        # The token is the user's form value; its CR LF would otherwise start headers of
        # its own in the signed request.
        src = self.item("report.docx")["wopi_src"]
        r = self.tool("checkfileinfo", src, self.token() + "\r\nX-WOPI-Override: DELETE")
        self.assertEqual((r["ok"], r["error"]), (False, "WOPI host not reachable: request "
                                                        "header contains a control character"))
        self.assertEqual(self.requests(), [])

    def test_untrusted_certificate(self):
        r = self.tool("exchange", self.base + "/wopi/files/x", trust=False)
        self.assertFalse(r["ok"])
        self.assertTrue(r["error"].startswith("TLS certificate of the remote host not trusted "
                                              "(curl error 60"), r)
        self.assertEqual(self.requests(), [])


SVC = os.environ.get("DOVREL_SVC", "")


class ServiceDiscovery(HostCase):
    """The service itself (dovrelsvc console) serves its discovery over HTTPS; the host
    reads it from there, and a SIGHUP after a rotation rebuilds it."""

    @classmethod
    def discovery_source(cls):
        if not os.path.exists(SVC):
            raise unittest.SkipTest("dovrelsvc not built")
        cls.svc_port = free_port()
        cls.svc_url = "https://localhost:%d" % cls.svc_port
        os.makedirs(os.path.join(cls.tmp, "certs"))
        shutil.copy(cls.pki.cert, os.path.join(cls.tmp, "certs", "c0ffee.pem"))
        shutil.copy(cls.pki.key, os.path.join(cls.tmp, "certs", "c0ffee.key"))
        with open(os.path.join(cls.tmp, "bindings.conf"), "w") as f:
            f.write("localhost %d c0ffee dovrel\n" % cls.svc_port)
        cls.write_conf('AllowLoopbackHosts = 1\nPort = %d\n' % cls.svc_port,
                       external=cls.svc_url)
        cls.svc = subprocess.Popen([SVC, "console"], env=dict(os.environ, DOVREL_CONF=cls.conf),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if cls.service_discovery():
                break
            if cls.svc.poll() is not None:
                raise RuntimeError("dovrelsvc ended with %d" % cls.svc.returncode)
            time.sleep(0.1)
        return ["--dovrel", cls.svc_url, "--ca-file", cls.pki.ca]

    @classmethod
    def service_discovery(cls):
        try:
            ctx = ssl.create_default_context(cafile=cls.pki.ca)
            c = http.client.HTTPSConnection("localhost", cls.svc_port, context=ctx, timeout=5)
            c.request("GET", "/hosting/discovery")
            r = c.getresponse()
            body = r.read()
            c.close()
            return body.decode() if r.status == 200 else None
        except OSError:
            return None

    @classmethod
    def stop_service(cls):
        if hasattr(cls, "svc") and cls.svc.poll() is None:
            cls.svc.send_signal(15)
            try:
                cls.svc.wait(30)
            except subprocess.TimeoutExpired:
                cls.svc.kill()
                cls.svc.wait(10)

    def test_host_reads_the_service_and_follows_a_rotation(self):
        d = self.control("GET", "discovery")
        self.assertTrue(d["loaded"], d)
        zones = d["discovery"]["zones"]
        self.assertEqual([z["name"] for z in zones], ["internal-https", "external-https"])
        for z in zones:
            counts = dict((a["name"], a["actions"]) for a in z["apps"])
            self.assertEqual(counts, {"Word": 32, "Excel": 20, "PowerPoint": 40, "WordPdf": 4})
        src = self.item("report.docx")["wopi_src"]
        token = self.token()
        self.assertTrue(self.tool("checkfileinfo", src, token)["ok"])
        self.assertEqual(self.last_request()["proof"], "proof-current-key")

        before = self.service_discovery()
        self.tool_ok("rotate")
        self.svc.send_signal(1)  # SIGHUP: reload the keys, rebuild the document
        for _ in range(100):
            if self.service_discovery() != before:
                break
            time.sleep(0.1)
        after = self.service_discovery()
        self.assertNotEqual(after, before)
        # The host still holds the document it read first.
        self.assertTrue(self.tool("checkfileinfo", src, token)["ok"])
        self.assertEqual(self.last_request()["proof"], "proofold-current-key")
        self.control("POST", "discovery/reload", {})
        self.assertTrue(self.tool("checkfileinfo", src, token)["ok"])
        self.assertEqual(self.last_request()["proof"], "proof-current-key")

        # A reload that cannot open a key keeps the service's keys and document.
        keys = os.path.join(self.tmp, "keys")
        os.rename(keys, keys + "-gone")
        try:
            self.svc.send_signal(1)
            time.sleep(1)
            self.assertEqual(self.service_discovery(), after)
            self.assertIsNone(self.svc.poll())
        finally:
            os.rename(keys + "-gone", keys)


class AddressPolicy(HostCase):
    settings = 'AllowLoopbackHosts = 0\n'

    HOSTS = ("127.0.0.1 localhost\n"
             "127.0.0.1 mixed.test\n169.254.10.10 mixed.test\n"
             "169.254.10.10 linklocal.test\n"
             "10.1.2.3 private.test\n")

    def test_loopback_refused_unless_allowed(self):
        # 0.0.0.0 and :: reach this machine on Linux; a mapped address is its IPv4 one.
        for target in ("https://127.0.0.1:%d/x", "https://localhost:%d/x", "https://[::1]:%d/x",
                       "https://0.0.0.0:%d/x", "https://[::]:%d/x",
                       "https://[::ffff:7f00:1]:%d/x"):
            r = self.tool("exchange", target % self.port, hosts=self.HOSTS)
            self.assertEqual(r["error"], "host resolves to an address that is not allowed "
                                         "(loopback, link-local ...)", target)
        self.assertEqual(self.requests(), [])
        self.write_conf("AllowLoopbackHosts = 1\n")
        try:
            r = self.tool("exchange", "https://127.0.0.1:%d/wopi/files/x" % self.port,
                          hosts=self.HOSTS)
        finally:
            self.write_conf(self.settings)
        # An answer came (the host refuses the unsigned exchange, but it was reached).
        self.assertEqual((r["ok"], r["status"]), (True, 500), r)
        self.assertEqual(len(self.requests()), 1)

    def test_a_name_with_one_bad_address_is_refused(self):
        self.write_conf("AllowLoopbackHosts = 1\n")
        try:
            for host, allowed in (("mixed.test", False), ("linklocal.test", False),
                                  ("localhost", True), ("nowhere.invalid", None)):
                r = self.tool("resolve", host, hosts=self.HOSTS)
                self.assertEqual(r["ok"], bool(allowed), (host, r))
                if allowed is None:
                    self.assertEqual(r["error"], "host name does not resolve")
                r = self.tool("exchange", "https://%s:%d/wopi/files/x" % (host, self.port),
                              hosts=self.HOSTS)
                self.assertEqual(r["ok"], bool(allowed), (host, r))
        finally:
            self.write_conf(self.settings)
        # Only the localhost exchange reached the host.
        self.assertEqual(len(self.requests()), 1)

    def test_plain_http_refused_before_resolution(self):
        r = self.tool("exchange", "http://nowhere.invalid/x", hosts=self.HOSTS)
        self.assertEqual((r["ok"], r["error"]), (False, "plain HTTP not allowed"))


class Rotation(HostCase):
    def test_host_with_old_discovery_keeps_verifying(self):
        src = self.item("report.docx")["wopi_src"]
        token = self.token()
        self.assertTrue(self.tool("checkfileinfo", src, token)["ok"])
        self.assertEqual(self.last_request()["proof"], "proof-current-key")
        self.tool_ok("rotate")
        # The host still holds the discovery read before the rotation.
        r = self.tool("checkfileinfo", src, token)
        self.assertTrue(r["ok"], r)
        self.assertEqual(self.last_request()["proof"], "proofold-current-key")
        # The rebuilt document, read again, makes the new key current.
        self.tool_ok("discovery", self.discovery)
        self.control("POST", "discovery/reload", {"path": self.discovery})
        self.assertTrue(self.tool("checkfileinfo", src, token)["ok"])
        self.assertEqual(self.last_request()["proof"], "proof-current-key")
        # A second rotation with the host still on the first rebuild: refused, with advice.
        self.tool_ok("rotate")
        self.tool_ok("rotate")
        r = self.tool("checkfileinfo", src, token)
        self.assertEqual((r["ok"], r["status"]), (False, 500), r)
        self.assertEqual(self.last_request()["proof"], "invalid")
        self.assertTrue(r["advice"].startswith("; the host checks this server's signature"), r)


if __name__ == "__main__":
    unittest.main()
