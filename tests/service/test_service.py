"""The real dovrelsvc program as a process: its command table and usage text, the exit
codes and lines of a start that fails, the console run with Ctrl+C, the run under a
service manager with its notifications (through a socket the test makes), and the
signals for a stop, a proof-key reload and a self-test request.

Every instance gets a private folder (configuration, keys, data) and a free port, so the
classes run in parallel with everything else.
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

SVC = os.environ.get("DOVREL_SVC", "")
STOP_WAIT = 10  # seconds a stop may take before the test calls it hung

USAGE = (
    b"usage: dovrelsvc console | install [--external-url=URL] [--internal-url=URL|none]\r\n"
    b"               [--allowed-hosts=LIST] [--cert=THUMBPRINT] [--port=N]\r\n"
    b"               [--viewer-hosts=LIST|none] [--viewer-http=0|1] |\r\n"
    b"               uninstall [--purge] | start | rotate-proof-keys | status |\r\n"
    b"               selftest\r\n"
    b"install without options: a first installation uses https://<DNS name of\r\n"
    b"this computer>, its DNS domain as allowed hosts, port 443 and a self-signed\r\n"
    b"certificate it makes; a later one keeps what is set.\r\n"
)

_keys = None


def setUpModule():
    """Two proof keys made once with the openssl command, copied into each instance."""
    global _keys
    _keys = tempfile.mkdtemp(prefix="dovrel-svc-keys-")
    for letter in "ab":
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out",
                        os.path.join(_keys, "proof-key-%s.pem" % letter)],
                       check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(_keys, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Instance:
    """A configuration folder with keys, a data folder and a free port."""

    def __init__(self, extra="", keys=True, port=None):
        self.dir = tempfile.mkdtemp(prefix="dovrel-svc-")
        self.port = port or free_port()
        self.data = os.path.join(self.dir, "data")
        self.conf = os.path.join(self.dir, "dovrel.conf")
        if keys:
            shutil.copytree(_keys, os.path.join(self.dir, "keys"))
        with open(self.conf, "w") as f:
            f.write('# written by the service tests\n'
                    'ExternalUrl = "http://127.0.0.1:%d"\n'
                    'AllowedHosts = "wopi.test"\n'
                    'AllowHttp = 1\n'
                    'Port = %d\n'
                    'Threads = 2\n'
                    'DataDir = "%s"\n'
                    'ProofKeyCurrent = "A"\n' % (self.port, self.port, self.data))
            f.write(extra)
        os.makedirs(self.data)
        self.proc = None

    def env(self, **more):
        e = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        e["DOVREL_CONF"] = self.conf
        e.update(more)
        return e

    def start(self, args=("console",), **env):
        self.proc = subprocess.Popen([SVC, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env(**env))
        return self.proc

    def wait_running(self):
        line = self.proc.stdout.readline()
        if line != b"running - press Ctrl+C to stop\r\n":
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("no running line: %r %r %r" % (line, out, err))

    def stop(self, sig=signal.SIGINT):
        """Sends sig; returns the exit code and the seconds until the process ended."""
        t0 = time.monotonic()
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=STOP_WAIT)
        return code, time.monotonic() - t0

    def log(self):
        path = os.path.join(self.data, "logs", "dovrel.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8")

    def log_wait(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def run(args, env=None, timeout=60):
    e = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    e.update(env or {})
    return subprocess.run([SVC, *args], capture_output=True, env=e, timeout=timeout)


class Usage(unittest.TestCase):
    def test_usage_for_unknown_commands_and_no_service_manager(self):
        for args in ([], ["Console"], ["bogus"], [""], ["CONSOLE", "x"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, USAGE)


class FailedStart(unittest.TestCase):
    """A start that fails names its step and exits with the step's code."""

    def expect_failure(self, inst, code, line, args=("console",), env=None):
        r = run(list(args), env=dict(inst.env(), **(env or {})))
        self.assertEqual(r.returncode, code, r.stdout + r.stderr)
        if args == ("console",):
            self.assertTrue(r.stdout.endswith((line + "\r\n").encode()), r.stdout)
        return r

    def test_configuration_errors(self):
        inst = Instance()
        self.addCleanup(inst.close)
        missing = os.path.join(inst.dir, "none.conf")
        self.expect_failure(inst, 2, "configuration error: configuration file %s missing "
                            "(system error 2: No such file or directory)" % missing,
                            env={"DOVREL_CONF": missing})
        with open(inst.conf, "a") as f:
            f.write("Threads 4\n")
        self.expect_failure(inst, 2, "configuration error: configuration file %s, line 9: "
                            'expected Name = "text" or Name = number' % inst.conf)

    def test_invalid_value_and_the_service_mode(self):
        inst = Instance(extra="MaxFileSizeMB = 2000\n")
        self.addCleanup(inst.close)
        self.expect_failure(inst, 2, "configuration error: MaxFileSizeMB must be 1..1024")
        # Under a service manager the same start fails the same way; nothing is printed.
        sock_dir = tempfile.mkdtemp(prefix="dovrel-notify-")
        self.addCleanup(shutil.rmtree, sock_dir, True)
        path = os.path.join(sock_dir, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.bind(path)
            r = self.expect_failure(inst, 2, "", args=(), env={"NOTIFY_SOCKET": path})
            self.assertEqual(r.stdout, b"")
            s.settimeout(0.2)
            got = []
            try:
                while True:
                    got.append(s.recv(4096))
            except socket.timeout:
                pass
            self.assertNotIn(b"READY=1", got)
            self.assertIn(b"STOPPING=1", got)

    def test_missing_proof_keys(self):
        inst = Instance(keys=False)
        self.addCleanup(inst.close)
        r = self.expect_failure(inst, 3, "")
        self.assertIn(b"proof keys: ", r.stdout)
        self.assertIn("ERROR proof keys: ", inst.log())

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            inst = Instance(port=holder.getsockname()[1])
            self.addCleanup(inst.close)
            r = self.expect_failure(inst, 6, "")
            self.assertIn(("HTTP listener: cannot listen on port %d" % inst.port).encode(),
                          r.stdout)
        log = inst.log()
        self.assertIn("ERROR HTTP listener: cannot listen on port", log)
        self.assertIn("INFO  Dovrel stopping", log)
        self.assertNotIn("started, discovery at", log)


class Console(unittest.TestCase):
    def test_runs_answers_and_stops_on_ctrl_c(self):
        inst = Instance()
        self.addCleanup(inst.close)
        inst.start()
        inst.wait_running()
        with urllib.request.urlopen("http://127.0.0.1:%d/hosting/health" % inst.port,
                                    timeout=10) as r:
            self.assertEqual(r.status, 200)
        code, took = inst.stop(signal.SIGINT)
        self.assertEqual(code, 0, inst.proc.stderr.read())
        self.assertLess(took, STOP_WAIT)
        log = inst.log()
        start = log.find("INFO  Dovrel 0.52.1 (local) started, discovery at: http://127.0.0.1:%d\r\n"
                         % inst.port)
        stop = log.find("INFO  Dovrel stopping\r\n")
        self.assertGreaterEqual(start, 0, log)
        self.assertGreater(stop, start, log)
        self.assertIn("WARN  AllowHttp is set", log)
        # The jobs directory is made empty at every start.
        self.assertTrue(os.path.isdir(os.path.join(inst.data, "jobs")))

    def test_jobs_left_over_are_removed_and_sigterm_stops(self):
        inst = Instance()
        self.addCleanup(inst.close)
        stale = os.path.join(inst.data, "jobs", "0123456789abcdef01234567")
        os.makedirs(stale)
        open(os.path.join(stale, "in.docx"), "w").close()
        inst.start()
        inst.wait_running()
        self.assertFalse(os.path.exists(stale))
        code, _ = inst.stop(signal.SIGTERM)
        self.assertEqual(code, 0)

    def test_reload_signal(self):
        inst = Instance()
        self.addCleanup(inst.close)
        inst.start()
        inst.wait_running()
        inst.proc.send_signal(signal.SIGHUP)
        self.assertTrue(inst.log_wait("INFO  proof keys reloaded"), inst.log())
        # Without readable keys the reload fails and the service goes on with the old ones.
        shutil.rmtree(os.path.join(inst.dir, "keys"))
        inst.proc.send_signal(signal.SIGHUP)
        self.assertTrue(inst.log_wait("ERROR proof key reload failed: "), inst.log())
        with urllib.request.urlopen("http://127.0.0.1:%d/hosting/discovery" % inst.port,
                                    timeout=10) as r:
            self.assertEqual(r.status, 200)
        self.assertIsNone(inst.proc.poll())
        inst.proc.send_signal(signal.SIGUSR1)  # a self-test request never stops the run
        time.sleep(0.2)
        self.assertIsNone(inst.proc.poll())
        code, _ = inst.stop(signal.SIGINT)
        self.assertEqual(code, 0)


class ServiceManager(unittest.TestCase):
    """Run with no command and $NOTIFY_SOCKET set, as systemd starts a Type=notify unit."""

    def test_notifications_and_stop(self):
        inst = Instance()
        self.addCleanup(inst.close)
        sock_dir = tempfile.mkdtemp(prefix="dovrel-notify-")
        self.addCleanup(shutil.rmtree, sock_dir, True)
        path = os.path.join(sock_dir, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.bind(path)
            s.settimeout(30)
            inst.start(args=(), NOTIFY_SOCKET=path)
            self.assertEqual(s.recv(4096), b"EXTEND_TIMEOUT_USEC=30000000")
            self.assertEqual(s.recv(4096), b"READY=1")
            with urllib.request.urlopen("http://127.0.0.1:%d/hosting/health" % inst.port,
                                        timeout=10) as r:
                self.assertEqual(r.status, 200)
            code, _ = inst.stop(signal.SIGTERM)
            self.assertEqual(code, 0)
            self.assertEqual(s.recv(4096), b"STOPPING=1")
            self.assertEqual(s.recv(4096), b"EXTEND_TIMEOUT_USEC=30000000")
        self.assertEqual(inst.proc.stdout.read(), b"")  # no console line as a service
        self.assertIn("Dovrel stopping", inst.log())

    def test_abstract_socket(self):
        inst = Instance()
        self.addCleanup(inst.close)
        name = "dovrel-test-%d-%d" % (os.getpid(), inst.port)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.bind("\0" + name)
            s.settimeout(30)
            inst.start(args=(), NOTIFY_SOCKET="@" + name)
            self.assertEqual(s.recv(4096), b"EXTEND_TIMEOUT_USEC=30000000")
            self.assertEqual(s.recv(4096), b"READY=1")
            code, _ = inst.stop(signal.SIGTERM)
            self.assertEqual(code, 0)


class Unit(unittest.TestCase):
    """setup/dovrel.service is a unit systemd accepts, of the notify type the run speaks."""

    def test_unit_verifies(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "setup",
                            "dovrel.service")
        with open(path) as f:
            text = f.read()
        lines = [l.strip() for l in text.splitlines()]
        for wanted in ("Type=notify", "Restart=on-failure", "RestartSec=60",
                       "StartLimitBurst=2", "StartLimitIntervalSec=86400"):
            self.assertIn(wanted, lines)
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        d = tempfile.mkdtemp(prefix="dovrel-unit-")
        self.addCleanup(shutil.rmtree, d, True)
        unit = os.path.join(d, "dovrel.service")
        with open(unit, "w") as f:
            f.write(text.replace("ExecStart=/usr/lib/dovrel/dovrelsvc", "ExecStart=" + SVC))
        r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
        problems = [l for l in (r.stdout + r.stderr).splitlines()
                    if "dovrel.service" in l and "network-online.target" not in l]
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
