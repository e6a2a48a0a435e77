"""Open documents through the real service: a host's edit form makes an editing session, its
page's POST /dv/s/<id>/load opens the document in a dovrelworker (or joins the one that has
it open), /close leaves it. The edit workers are counted in /proc as the service's children
running dovrelworker in edit mode, and the documents' directories below DataDir/jobs."""

import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "view"))
import viewfix  # noqa: E402

DOCX = os.path.join(viewfix.CORPUS, "office", "tika-testWORD.docx")
PPTX = os.path.join(viewfix.CORPUS, "office", "tika-testPPT.pptx")
XLSX = os.path.join(viewfix.CORPUS, "office", "tika-testEXCEL.xlsx")
SETTINGS = "EnableEditing = 1\n"
WAIT_S = 20  # the longest wait for a worker or a directory to go


def dead(pid):
    """True once the process has ended: gone, or a zombie whose threads have all exited."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        return zombie and len(os.listdir("/proc/%d/task" % pid)) <= 1
    except OSError:
        return True


def tearDownModule():
    viewfix.cleanup_module()


class Base(unittest.TestCase):
    threads = 8

    def setUp(self):
        if not viewfix.SVC:
            raise unittest.SkipTest("DOVREL_SVC is not set")
        if not os.path.exists(DOCX):
            raise unittest.SkipTest("the shared corpus is not here")
        self.svc = viewfix.Service(SETTINGS, self.threads).start()
        # The self-test converts its own documents and starts its network probe right after
        # the start; the tests count the job directories, and the self-test's are gone once
        # the probe's line is logged.
        self.assertTrue(self.svc.log_wait("network block of the worker", timeout=120),
                        self.svc.log())
        self.svc.add("doc.docx", source=DOCX)

    def tearDown(self):
        self.svc.close()

    def session(self, name="doc.docx", mode="edit"):
        st, _, page = self.svc.open(name, mode=mode)
        self.assertEqual(st, 200, page[:2000])
        # The editor's and reading view's page name the session in data-sid, the PDF view
        # page in its frame's address.
        m = re.search(rb'data-sid="([A-Za-z0-9_-]{43})"|/dv/s/([A-Za-z0-9_-]{43})/', page)
        self.assertIsNotNone(m, page[:2000])
        return "/dv/s/" + (m.group(1) or m.group(2)).decode() + "/"

    def call(self, method, address, tail):
        st, headers, body = self.svc.request(method, address + tail, b"" if method == "POST"
                                             else None)
        return st, headers, body

    def load(self, address):
        st, headers, body = self.call("POST", address, "load")
        self.assertEqual(st, 200, body)
        self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8")
        self.assertEqual(headers.get("cache-control"), "no-store")
        return json.loads(body)

    def close_session(self, address):
        st, _, body = self.call("POST", address, "close")
        self.assertEqual((st, body), (200, b'{"ok":true}'))

    def workers(self):
        """Pids of the service's edit workers."""
        out = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % p) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if ppid == self.svc.svc.pid and argv[0].endswith(b"dovrelworker") and \
                    b"edit" in argv:
                out.append(int(p))
        return sorted(out)

    def job_dirs(self):
        jobs = os.path.join(self.svc.data, "jobs")
        return sorted(os.listdir(jobs)) if os.path.isdir(jobs) else []

    def wait_gone(self, pids=None):
        """Waits until no edit worker (of pids, or at all) and no job directory is left."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            left = [p for p in self.workers() if pids is None or p in pids]
            if not left and not self.job_dirs():
                return
            time.sleep(0.1)
        self.fail("left behind: workers %r, directories %r" % (self.workers(), self.job_dirs()))


class Sharing(Base):
    def test_sessions_of_one_document_share_its_worker(self):
        a, b = self.session(), self.session()
        first = self.load(a)
        self.assertTrue(first["ok"], first)
        self.assertGreater(first["w"], 0)
        self.assertGreater(first["h"], 0)
        pids = self.workers()
        self.assertEqual(len(pids), 1)
        self.assertEqual(len(self.job_dirs()), 1)

        second = self.load(b)
        self.assertTrue(second["ok"], second)
        self.assertEqual((second["w"], second["h"]), (first["w"], first["h"]))
        self.assertNotEqual(second["view"], first["view"])
        self.assertEqual(self.workers(), pids)
        # A load of a joined session answers its join again.
        self.assertEqual(self.load(a), first)

        # The first leaving keeps the document open for the other.
        self.close_session(a)
        self.assertEqual(self.workers(), pids)
        self.assertEqual(self.call("GET", a, "tile")[0], 404)  # no longer joined
        self.close_session(b)
        self.wait_gone()

        # A third after the last one left gets a worker of its own.
        c = self.session()
        third = self.load(c)
        self.assertTrue(third["ok"], third)
        self.assertEqual(len(self.workers()), 1)
        self.assertNotEqual(self.workers(), pids)
        self.close_session(c)
        self.wait_gone()


    def test_reading_views(self):
        # Two reading views of one presentation share one view; closing one keeps it.
        self.svc.add("deck.pptx", source=PPTX)
        a, b = self.session("deck.pptx", "view"), self.session("deck.pptx", "view")
        first, second = self.load(a), self.load(b)
        self.assertEqual(first["kind"], "slides")
        self.assertGreater(first["parts"], 0)
        self.assertEqual(second, first)
        self.assertEqual(len(self.workers()), 1)
        self.close_session(a)
        self.assertEqual(self.load(b), first)
        # A workbook's answer names its first sheet.
        self.svc.add("book.xlsx", source=XLSX)
        book = self.load(self.session("book.xlsx", "edit"))
        self.assertEqual(book["kind"], "sheet")
        self.assertTrue(book["sheet"])
        # A new version of the file is a new document for a reading view.
        self.svc.add("deck.pptx", source=DOCX.replace("tika-testWORD.docx",
                                                      "tika-testPPT_2imgs.pptx"))
        c = self.session("deck.pptx", "view")
        self.assertTrue(self.load(c)["ok"])
        self.assertEqual(len(self.workers()), 3)


class Failure(Base):
    def test_killed_worker_ends_the_document(self):
        a, b = self.session(), self.session()
        self.assertTrue(self.load(a)["ok"])
        self.assertTrue(self.load(b)["ok"])
        [pid] = self.workers()
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + WAIT_S
        while not dead(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        for address, method, tail in ((a, "GET", "tile"), (b, "GET", "events"),
                                      (a, "POST", "input"), (b, "POST", "load")):
            with self.subTest(tail=tail):
                st, headers, body = self.call(method, address, tail)
                self.assertEqual(st, 410, body)
                self.assertEqual(body, b'{"ok":false,"ended":true,"saved":-1}')
                self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertTrue(self.svc.log_wait("edit worker exited"), self.svc.log()[-3000:])
        self.close_session(a)
        self.close_session(b)
        self.wait_gone()
        # The file opens again in a new worker.
        c = self.session()
        self.assertTrue(self.load(c)["ok"])
        self.assertEqual(len(self.workers()), 1)


class Stop(Base):
    def test_stop_ends_every_edit_worker(self):
        self.svc.add("other.docx", source=DOCX)
        for name in ("doc.docx", "other.docx"):
            self.assertTrue(self.load(self.session(name))["ok"])
        pids = self.workers()
        self.assertEqual(len(pids), 2)
        self.svc.svc.send_signal(signal.SIGTERM)
        self.svc.svc.wait(timeout=60)
        for pid in pids:
            self.assertTrue(dead(pid), pid)
        self.assertEqual(self.job_dirs(), [])


    def test_stop_saves_unsaved_changes_and_keeps_the_lock(self):
        a = self.session()
        self.assertTrue(self.load(a)["ok"])
        lines = "\n".join("t=k&a=%d&b=%d" % (t, ord(c)) for c in "Kept" for t in (0, 1))
        st, _, body = self.svc.request("POST", a + "input?vs=0", lines.encode(),
                                       {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(st, 200, body)
        self.assertIn(b',"unsaved":true', body)
        self.svc.stop_service()
        ops = [r["op"] for r in self.svc.requests()]
        self.assertEqual(ops[-2:], ["PutFile", "CheckFileInfo"], ops)
        self.assertNotIn("Unlock", ops)
        lock = self.svc.control("GET", "lock?file=doc.docx")["lock"]
        self.assertTrue(lock and lock["lock"].startswith("dvs-"), lock)
        self.assertTrue(self.svc.log_lines("saved before the stop: doc.docx"))

        # The next start on the same data takes its own lock over.
        self.svc.start_service()
        b = self.session()
        self.assertTrue(self.load(b)["ok"])
        self.assertEqual(self.svc.control("GET", "lock?file=doc.docx")["lock"]["lock"],
                         lock["lock"])
        self.close_session(b)
        self.wait_gone()
        self.assertEqual(self.svc.control("GET", "lock?file=doc.docx")["lock"], None)


class Addresses(Base):
    def test_which_addresses_a_session_has(self):
        editor = self.session()
        reading = self.session(mode="view")
        bad = "/dv/s/" + "A" * 43 + "/"
        cases = [
            # Before a load: the document's requests need a joined session.
            (editor, "GET", "tile", 404),
            (editor, "POST", "save", 404),
            # Unknown sessions, wrong methods and tails.
            (bad, "POST", "load", 404),
            ("/dv/s/" + "A" * 42 + "+/", "POST", "load", 404),
            (editor, "GET", "load", 404),
            (editor, "POST", "tile", 404),
            (editor, "GET", "nothing", 404),
            # Kinds: the PDF view is a reading view's, paste and save an editor's.
            (editor, "GET", "pdfview", 404),
            (reading, "GET", "pdfview", 200),
            (reading, "POST", "paste", 404),
            (reading, "POST", "save", 404),
            (editor, "GET", "state", 404),
            (reading, "POST", "close", 200),
        ]
        for address, method, tail, status in cases:
            with self.subTest(address=address[-10:], method=method, tail=tail):
                st, _, body = self.call(method, address, tail)
                self.assertEqual(st, status, body[:500])
        # A reading view of a text opens a document of its own.
        answer = self.load(reading)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(len(self.workers()), 1)
        self.assertTrue(self.load(editor)["ok"])
        self.assertEqual(len(self.workers()), 2)


if __name__ == "__main__":
    unittest.main()
