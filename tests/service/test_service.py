"""The real dovrelsvc program as a process: its command table and usage text, the exit
codes and lines of a start that fails (data directories that cannot be made or written
included, some of them read-only mounts in a mount namespace the test makes), the console
run with Ctrl+C and its log lines on the terminal, the run under a service manager with
its notifications (through a socket the test makes), and the signals for a stop, a
proof-key reload and a self-test request. Last, the demo's setup: the modes of the files
it writes and its loopback-only configuration.

Every instance gets a private folder (configuration, keys, data) and a free port on
127.0.0.1 (the only address it listens on), so the classes run in parallel with
everything else.
"""
import os
import shutil
import stat
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kit  # noqa: E402
from kit import free_port  # noqa: E402

SVC = os.environ.get("DOVREL_SVC", "")
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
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

_keys = kit.ProofKeys()


def notifications(s):
    """The datagrams waiting on a notification socket the test made."""
    s.settimeout(0.2)
    got = []
    try:
        while True:
            got.append(s.recv(4096))
    except socket.timeout:
        pass
    return got


def tearDownModule():
    """The proof keys are made once (by the service's own code), copied into each
    instance."""
    _keys.close()


class Instance:
    """A configuration folder with keys, a data folder and a free port."""

    def __init__(self, extra="", keys=True, port=None, data=None, make_data=True):
        self.dir = tempfile.mkdtemp(prefix="dovrel-svc-")
        self.port = port or free_port()
        self.data = data or os.path.join(self.dir, "data")
        self.conf = os.path.join(self.dir, "dovrel.conf")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        if keys:
            _keys.copy_into(self.dir)
        with open(self.conf, "w") as f:
            f.write('# written by the service tests\n'
                    'ExternalUrl = "http://127.0.0.1:%d"\n'
                    'AllowedHosts = "wopi.test"\n'
                    'AllowHttp = 1\n'
                    'Port = %d\n'
                    'ListenAddress = "127.0.0.1"\n'
                    'Threads = 2\n'
                    'DataDir = "%s"\n'
                    'ProofKeyCurrent = "A"\n' % (self.port, self.port, self.data))
            f.write(extra)
        if make_data:
            os.makedirs(self.data)
        self.proc = None
        self.err_file = None

    def env(self, **more):
        e = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        e["DOVREL_CONF"] = self.conf
        e.update(more)
        return e

    def start(self, args=("console",), prefix=(), **env):
        # Standard error goes to a file: the console writes every log line there, and a
        # pipe nobody reads would stop the service once it is full.
        self.err_file = open(self.err_path, "wb")
        self.proc = subprocess.Popen([*prefix, SVC, *args], stdout=subprocess.PIPE,
                                     stderr=self.err_file, env=self.env(**env))
        return self.proc

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8")

    def wait_running(self):
        line = self.proc.stdout.readline()
        if line != b"running - press Ctrl+C to stop\r\n":
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("no running line: %r %r %r" % (line, out, self.stderr()))

    def stop(self, sig=signal.SIGINT):
        """Sends sig; returns the exit code and the seconds until the process ended."""
        t0 = time.monotonic()
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=STOP_WAIT)
        return code, time.monotonic() - t0

    def log(self, logs=None):
        path = os.path.join(logs or os.path.join(self.data, "logs"), "dovrel.log")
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
        if self.err_file:
            self.err_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def listening_addresses(port):
    """The local addresses of the TCP sockets listening on port, from /proc/net."""
    found = []
    for name, size in (("tcp", 4), ("tcp6", 16)):
        try:
            with open("/proc/net/" + name) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            addr, hexport = fields[1].split(":")
            if fields[3] != "0A" or int(hexport, 16) != port:
                continue
            raw = bytes.fromhex(addr)
            # /proc prints the address as 32-bit words in host order.
            raw = b"".join(raw[i:i + 4][::-1] for i in range(0, size, 4))
            found.append(socket.inet_ntop(socket.AF_INET if size == 4 else socket.AF_INET6,
                                          raw))
    return found


def mount_ns_prefix(binds):
    """The command prefix that runs a program in a mount namespace of its own, with each
    (source, target, read_only) of binds mounted first; None when this machine does not
    allow one. The mounts die with the namespace."""
    flags = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", *flags, "true"], capture_output=True).returncode != 0:
        return None
    script = ""
    args = []
    for source, target, read_only in binds:
        n = len(args)
        script += 'mount --bind "$%d" "$%d" && ' % (n + 1, n + 2)
        if read_only:
            script += 'mount -o remount,bind,ro "$%d" && ' % (n + 2)
        args += [source, target]
    n = len(args)
    script += 'shift %d && exec "$@"' % n
    return ["unshare", *flags, "sh", "-c", script, "sh", *args]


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
        self.expect_failure(inst, 2, "configuration error: configuration file %s, line 10: "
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
            got = notifications(s)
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
            holder.bind(("127.0.0.1", 0))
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


class DataDirs(unittest.TestCase):
    """A start whose data, log or jobs directory cannot be made or written fails with
    exit code 7 and its own line, on the console and in whatever log can be written, and
    never reports running."""

    def fail_start(self, inst, what, path, error, logs=None, prefix=()):
        line = "data directories: cannot %s %s (system error %s)" % (what, path, error)
        inst.start(prefix=prefix)
        code = inst.proc.wait(timeout=60)
        out = inst.proc.stdout.read()
        self.assertEqual(code, 7, out + inst.stderr().encode())
        self.assertNotIn(b"running", out)
        self.assertEqual(out, (line + "\r\n").encode())
        self.assertIn(" ERROR " + line + "\r\n", inst.stderr())
        self.assertNotIn("started, discovery at", inst.stderr())
        if logs:
            self.assertIn(" ERROR " + line + "\r\n", inst.log(logs))

    def test_directories_that_cannot_be_made(self):
        # Paths below a regular file: mode bits would not stop a test run as root.
        top = tempfile.mkdtemp(prefix="dovrel-svc-dirs-")
        self.addCleanup(shutil.rmtree, top, True)
        plain = os.path.join(top, "a-file")
        open(plain, "w").close()
        good_logs = os.path.join(top, "logs")
        cases = [
            # (DataDir, LogDirectory, what fails, its path, the log that gets the line)
            (os.path.join(plain, "data"), "", "create the data directory",
             os.path.join(plain, "data"), None),
            (os.path.join(plain, "data"), good_logs, "create the data directory",
             os.path.join(plain, "data"), good_logs),
            (None, os.path.join(plain, "logs"), "create the log directory",
             os.path.join(plain, "logs"), None),
            (os.path.join(top, "missing", "data"), "", "create the data directory",
             os.path.join(top, "missing", "data"), None),
        ]
        for data, logs, what, path, log_with_line in cases:
            with self.subTest(data=data, logs=logs):
                extra = 'LogDirectory = "%s"\n' % logs if logs else ""
                inst = Instance(extra=extra, data=data, make_data=data is None)
                self.addCleanup(inst.close)
                self.fail_start(inst, what, path, "20: Not a directory" if plain in path
                                else "2: No such file or directory", logs=log_with_line)

    def test_missing_data_directory_is_made(self):
        inst = Instance(make_data=False)
        self.addCleanup(inst.close)
        inst.start()
        inst.wait_running()
        for d in (inst.data, os.path.join(inst.data, "logs"), os.path.join(inst.data, "jobs")):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        self.assertEqual(sorted(os.listdir(inst.data)), ["jobs", "logs"])
        code, _ = inst.stop()
        self.assertEqual(code, 0)

    def test_read_only_mounts(self):
        """Read-only bind mounts in a mount namespace of the test's own: the data
        directory, then only its jobs directory; a jobs directory that is a writable
        mount of its own is emptied and used."""
        inst = Instance()
        self.addCleanup(inst.close)
        jobs = os.path.join(inst.data, "jobs")
        os.makedirs(jobs)
        prefix = mount_ns_prefix([(inst.data, inst.data, True)])
        if prefix is None:
            self.skipTest("no mount namespace allowed here")
        self.fail_start(inst, "write in the data directory", inst.data,
                        "30: Read-only file system", prefix=prefix)

        inst.close()
        inst = Instance()
        self.addCleanup(inst.close)
        jobs = os.path.join(inst.data, "jobs")
        os.makedirs(jobs)
        self.fail_start(inst, "write in the jobs directory", jobs, "30: Read-only file system",
                        logs=os.path.join(inst.data, "logs"),
                        prefix=mount_ns_prefix([(jobs, jobs, True)]))

        inst.close()
        inst = Instance()
        self.addCleanup(inst.close)
        jobs = os.path.join(inst.data, "jobs")
        os.makedirs(jobs)
        own = os.path.join(inst.dir, "jobs-mount")
        os.makedirs(os.path.join(own, "0123456789abcdef01234567"))
        inst.start(prefix=mount_ns_prefix([(own, jobs, False)]))
        inst.wait_running()
        code, _ = inst.stop()
        self.assertEqual(code, 0)
        self.assertEqual(os.listdir(own), [])
        self.assertIn("ERROR cannot empty the jobs directory: ", inst.log())

    def test_service_mode_never_reports_ready(self):
        top = tempfile.mkdtemp(prefix="dovrel-svc-dirs-")
        self.addCleanup(shutil.rmtree, top, True)
        plain = os.path.join(top, "a-file")
        open(plain, "w").close()
        inst = Instance(data=os.path.join(plain, "data"), make_data=False)
        self.addCleanup(inst.close)
        path = os.path.join(top, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.bind(path)
            r = run([], env=dict(inst.env(), NOTIFY_SOCKET=path))
            self.assertEqual(r.returncode, 7)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr, b"")  # the terminal copy is the console's alone
            got = notifications(s)
            self.assertNotIn(b"READY=1", got)
            self.assertIn(b"STOPPING=1", got)


class Console(unittest.TestCase):
    def test_runs_answers_and_stops_on_ctrl_c(self):
        inst = Instance()
        self.addCleanup(inst.close)
        inst.start()
        inst.wait_running()
        with urllib.request.urlopen("http://127.0.0.1:%d/hosting/health" % inst.port,
                                    timeout=10) as r:
            self.assertEqual(r.status, 200)
        self.assertEqual(listening_addresses(inst.port), ["127.0.0.1"])
        code, took = inst.stop(signal.SIGINT)
        self.assertEqual(code, 0, inst.stderr())
        self.assertLess(took, STOP_WAIT)
        log = inst.log()
        # The terminal shows every line of the log, in the log's own form.
        self.assertEqual(inst.stderr(), log)
        start = log.find("INFO  Dovrel %s (local) started, discovery at: http://127.0.0.1:%d\r\n"
                         % (kit.VERSION, inst.port))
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


class Demo(unittest.TestCase):
    """scripts/demo --setup-only: the files the demo writes have the modes of an installed
    server, its configuration listens on the loopback alone, and a later run mends the
    files of an earlier demo that had neither."""

    SAMPLES = ("field-notes.docx", "field-notes.odt", "field-notes.pdf", "harvest-budget.xlsx",
               "harvest-budget.ods", "season-review.pptx", "season-review.odp")
    LISTEN = 'ListenAddress = "127.0.0.1"'

    def setup_demo(self, demo):
        env = dict(os.environ, DOVREL_DEMO_DIR=demo, DOVREL_BIN=os.path.dirname(SVC))
        r = subprocess.run([os.path.join(TOP, "scripts", "demo"), "--setup-only"], env=env,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_modes_and_loopback(self):
        demo = tempfile.mkdtemp(prefix="dovrel-demo-")
        self.addCleanup(shutil.rmtree, demo, True)
        os.makedirs(os.path.join(demo, "samples"))
        for name in self.SAMPLES:  # stand-ins, so that the setup does not run LibreOffice
            with open(os.path.join(demo, "samples", name), "w") as f:
                f.write("x")
        self.setup_demo(demo)
        conf = os.path.join(demo, "conf")
        certs = os.path.join(conf, "certs")
        private = [os.path.join(conf, "dovrel.conf"), os.path.join(conf, "bindings.conf"),
                   os.path.join(conf, "keys", "proof-key-a.pem"),
                   os.path.join(conf, "keys", "proof-key-b.pem")]
        private += [os.path.join(certs, n) for n in os.listdir(certs) if n.endswith(".key")]
        self.assertEqual(len(private), 5, os.listdir(certs))
        expected = {p: 0o640 for p in private}
        expected.update({os.path.join(demo, "data"): 0o700, os.path.join(conf, "keys"): 0o700,
                         certs: 0o700, os.path.join(demo, "ca.key"): 0o600,
                         os.path.join(demo, "server.key"): 0o600})

        def check():
            for path, mode in expected.items():
                self.assertEqual(oct(stat.S_IMODE(os.stat(path).st_mode)), oct(mode), path)
            # A browser of another user imports the authority.
            self.assertTrue(os.stat(os.path.join(demo, "ca.pem")).st_mode & stat.S_IROTH)
            with open(os.path.join(conf, "dovrel.conf")) as f:
                lines = [l.strip() for l in f]
            self.assertEqual(lines.count(self.LISTEN), 1, lines)

        check()
        # What an earlier demo left: files of mode 0644 and a configuration for every
        # address. The next run mends both and keeps the rest.
        for p in private:
            os.chmod(p, 0o644)
        path = os.path.join(conf, "dovrel.conf")
        with open(path) as f:
            old = [l for l in f if not l.startswith("ListenAddress")]
        with open(path, "w") as f:
            f.writelines(old)
        self.setup_demo(demo)
        check()
        with open(path) as f:
            self.assertEqual([l for l in f if not l.startswith(("ListenAddress", "# Added"))],
                             old)


if __name__ == "__main__":
    unittest.main()
