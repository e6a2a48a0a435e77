"""The hang watchdog with the real dovrelworker and LibreOffice: a worker made to hang
inside LibreOffice's load (the test seam DOVREL_TEST_WORKER_HANG=load, with the reports
brought forward by DOVREL_TEST_WORKER_HANG_SECONDS) leaves a narration with both reports,
run directly and through the service's conversion, whose time-out ends it; an edit
session that waits for its pipe gets no report.

Usage: test_hang.py <dovrelworker>. Needs LibreOffice in /usr/lib/libreoffice/program and
a document of the corpus; the service's case needs DOVREL_SVC.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "view"))
import viewfix  # noqa: E402

WORKER = None
LODIR = "/usr/lib/libreoffice/program"
CORPUS = os.environ.get("DOVREL_CORPUS") or os.environ.get("DOVREL_CORPUS_DEFAULT", "")
DOCX = os.path.join(CORPUS, "office", "tika-testWORD.docx")
WINDOWS = "windows: not looked at (the worker has no window system)"
WAIT_S = 120


def usable():
    return os.path.exists(os.path.join(LODIR, "libmergedlo.so")) and os.path.exists(DOCX)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8")
    except FileNotFoundError:
        return ""


class Job:
    def __init__(self, base):
        self.dir = tempfile.mkdtemp(prefix="job", dir=base)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.profile = os.path.join(self.dir, "profile")
        self.input = os.path.join(self.dir, "in.docx")
        shutil.copyfile(DOCX, self.input)

    def start(self, args, seconds, hang=None):
        env = {"PATH": LODIR + ":/usr/bin:/bin", "TMPDIR": self.tmp, "TEMP": self.tmp,
               "TMP": self.tmp, "HOME": self.tmp, "DOVREL_TEST_WORKER_HANG_SECONDS": seconds}
        if hang:
            env["DOVREL_TEST_WORKER_HANG"] = hang
        return subprocess.Popen([WORKER, LODIR, self.profile] + args, env=env, cwd=self.dir,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)

    def err(self):
        return read(self.profile + ".err")

    def wait_for(self, proc, pattern):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline and proc.poll() is None:
            text = self.err()
            if re.search(pattern, text):
                return text
            time.sleep(0.2)
        return self.err()


def end(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=30)
    for f in (proc.stdin, proc.stdout):
        if f:
            f.close()


# The narration of a worker hanging in the load, once both reports are in: the step, the
# two steps before, and four parts. The worker's thread waits in the seam's callback
# (the program's frames) called from LibreOffice's load; LibreOffice's main loop waits
# for the lock the load holds, so the second report finds both where they were.
HUNG = re.compile(
    r"loading the document, begun \d+ ms after its start; before that: library loaded in "
    r"\d+ ms, LibreOffice started in \d+ ms; "
    r"after (?P<first>\d+) s in this step: worker's thread in (?P<worker>.+?); LibreOffice's main loop "
    r"in (?P<loop>.+?); the calls are made by the worker's thread, because [^;]+"
    r"(?P<others>(; \d+ other threads? in [^;]+)?(; \d+ in [^;]+)*(; \d+ more in other places)?"
    r"(; \d+ other threads could not be opened)?); " + re.escape(WINDOWS) +
    r"; after (?P<second>\d+) s in this step: both threads where they were(?P=others); " +
    re.escape(WINDOWS))


@unittest.skipUnless(usable(), "LibreOffice or the corpus is not there")
class HangTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="dovrel-hang-")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def check_hung(self, text, first, second):
        m = HUNG.fullmatch(text)
        self.assertIsNotNone(m, text)
        self.assertEqual((m.group("first"), m.group("second")), (str(first), str(second)), text)
        worker, loop = m.group("worker"), m.group("loop")
        # Innermost first: libc's wait, the seam's callback in the program, LibreOffice's
        # load, and the program's call of it.
        self.assertRegex(worker, r"^libc[!+][^<]* < libc!pthread_cond_wait\+0x[0-9a-f]+ < "
                                 r"(dovrelworker\+0x[0-9a-f]+ < )+libmergedlo[!+]")
        self.assertRegex(worker, r"libmergedlo![^ ]*loadComponentFromURL[^ ]*\+0x[0-9a-f]+ < .*"
                                 r"dovrelworker\+0x[0-9a-f]+ < .*libc!__libc_start_main")
        self.assertRegex(loop, r"^libc[!+][^<]* < libc!pthread_cond_wait\+0x[0-9a-f]+ < "
                               r"libmergedlo[!+]")
        self.assertIn("libmergedlo!soffice_main+0x", loop)

    def test_hang_in_the_load_is_reported_twice(self):
        job = Job(self.base)
        proc = job.start([job.input, os.path.join(job.dir, "out.pdf")], "3,7", hang="load")
        try:
            text = job.wait_for(proc, re.escape(WINDOWS) + ".*" + re.escape(WINDOWS))
            self.assertIsNone(proc.poll(), "the worker ended: " + text)
        finally:
            end(proc)
        self.check_hung(text, 3, 7)
        self.assertFalse(os.path.exists(os.path.join(job.dir, "out.pdf")))

    def test_edit_session_is_not_watched(self):
        job = Job(self.base)
        proc = job.start(["edit", job.input], "1,2")
        try:
            text = job.wait_for(proc, r"^serving its edit session, begun")
            self.assertTrue(text.startswith("serving its edit session, begun"), text)
            time.sleep(4)  # twice the second report's time
            text = job.err()
            proc.stdin.close()
            proc.stdin = None
            self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            end(proc)
        self.assertRegex(text, r"^serving its edit session, begun \d+ ms after its start; before "
                               r"that: library loaded in \d+ ms, LibreOffice started in \d+ ms, "
                               r"document loaded in \d+ ms$")

    @unittest.skipUnless(viewfix.SVC, "DOVREL_SVC is not set")
    def test_service_time_out_carries_the_reports(self):
        svc = viewfix.Service("ReadingViewDocuments = 0\nConversionTimeoutSec = 12\n",
                              env={"DOVREL_TEST_WORKER_HANG": "load",
                                   "DOVREL_TEST_WORKER_HANG_SECONDS": "3,7"}).start()
        try:
            name = svc.add("stuck.docx", source=DOCX)
            st, _, page = svc.open(name)
            self.assertEqual(st, 200, page[:2000])
            src = viewfix.frame_src(page)
            st, _, body = svc.request("GET", src)
            self.assertIn(b"The document took too long to prepare.", body, body[:300])
            lines = svc.log_wait("conversion timed out: stuck.docx after ")
            self.assertTrue(lines, svc.log()[-3000:])
            said = lines[0].split("; the worker says: ", 1)
            self.assertEqual(len(said), 2, lines[0])
            # The log line carries the beginning of the narration: the step and the first
            # report at least (the service takes a bounded part of the file).
            self.assertRegex(said[1], r"^loading the document, begun \d+ ms after its start; "
                                      r"before that: library loaded in \d+ ms, LibreOffice "
                                      r"started in \d+ ms; after 3 s in this step: worker's "
                                      r"thread in libc")
            self.assertIn("libmergedlo!", said[1])
            self.assertIn("; LibreOffice's main loop in libc", said[1])
        finally:
            svc.close()


if __name__ == "__main__":
    WORKER = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
