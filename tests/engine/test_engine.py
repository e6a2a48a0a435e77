"""The worker's edit mode end to end: the real dovrelworker with LibreOffice, driven frame
by frame over its pipes, as the service drives it.

The frames are encoded here from the protocol's layout alone (big-endian length, kind
letter, fields), sharing no code with the programs. LibreOffice's callbacks arrive on its
own thread, so whatever depends on them is polled with bounded waits.

Usage: python3 -m unittest test_engine (DOVREL_WORKER names dovrelworker; the corpus comes
from $DOVREL_CORPUS or $DOVREL_CORPUS_DEFAULT and the tests skip without it).
"""
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

WORKER = os.environ.get("DOVREL_WORKER", "")
LODIR = "/usr/lib/libreoffice/program"
CORPUS = os.environ.get("DOVREL_CORPUS") or os.environ.get("DOVREL_CORPUS_DEFAULT", "")
OFFICE = os.path.join(CORPUS, "office")
ANSWER_TIMEOUT = 60
POLL_SECONDS = 10

# Settings every worker runs under: no lock files beside the document, no macros.
PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="UseLocking" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
</oor:items>
"""


def u32(v):
    return struct.pack(">I", v)


def i32(v):
    return struct.pack(">i", v)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise AssertionError("answer ends early")
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def rect(self):
        return tuple(self.i32() for _ in range(4))

    def end(self):
        return self.at == len(self.data)


def events(payload):
    """The 'y' answer as a dict."""
    r = Reader(payload)
    e = {"areas": [r.rect() for _ in range(r.u32())]}
    e["size"] = (r.u32(), r.u32())
    e["state"] = r.u32()
    e["changed"] = r.u8()
    if e["changed"]:
        e["cursor_shown"] = r.u8()
        e["cursor"] = r.rect()
        e["sel"] = [r.rect() for _ in range(r.u32())]
        e["states"] = {}
        for _ in range(r.u32()):
            index = r.u8()
            e["states"][index] = r.string().decode()
        if r.u8():
            e["cell_shown"] = r.u8()
            e["cell"] = r.rect()
            e["address"] = r.string().decode()
            e["content"] = r.string().decode()
            e["cut"] = r.u8()
            e["sheet"] = r.u32()
            e["sheets"] = [(r.string().decode(), r.u8()) for _ in range(r.u32())]
    assert r.end(), "bytes left in an events answer"
    return e


class Worker:
    """One edit worker over its two pipes, in a job directory laid out like the service's."""

    def __init__(self, base, source, ext=None):
        ext = ext or source.rsplit(".", 1)[-1].lower()
        self.ext = ext
        self.dir = tempfile.mkdtemp(prefix="edit", dir=base)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.profile = os.path.join(self.dir, "profile")
        os.makedirs(os.path.join(self.profile, "user"))
        with open(os.path.join(self.profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write(PROFILE)
        self.input = os.path.join(self.dir, "in." + ext)
        shutil.copyfile(source, self.input)
        env = {"PATH": LODIR + ":/usr/bin:/bin", "TMPDIR": self.tmp, "TEMP": self.tmp,
               "TMP": self.tmp, "HOME": self.tmp}
        self.proc = subprocess.Popen([WORKER, LODIR, self.profile, "edit", self.input],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, cwd=self.dir)

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_exact(self, n):
        out = b""
        deadline = time.monotonic() + ANSWER_TIMEOUT
        fd = self.proc.stdout.fileno()
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("the worker did not answer in time")
            b = os.read(fd, n - len(out))
            if not b:
                raise EOFError("the worker closed its output")
            out += b
        return out

    def ask(self, kind, payload=b""):
        self.send_raw(u32(1 + len(payload)) + kind.encode() + payload)
        length = struct.unpack(">I", self.read_exact(4))[0]
        data = self.read_exact(length)
        return chr(data[0]), data[1:]

    def expect(self, kind, payload, answer):
        k, p = self.ask(kind, payload)
        if k == "e":
            raise AssertionError("refused: " + Reader(p).string().decode())
        if k != answer:
            raise AssertionError("answer %r to %r" % (k, kind))
        return p

    def load(self):
        r = Reader(self.expect("L", b"", "l"))
        facts = {"size": (r.u32(), r.u32()), "kind": r.u8(), "parts": r.u32(),
                 "name": r.string().decode(), "drawn": r.u8()}
        assert r.end()
        return facts

    def view(self, reading=False):
        p = self.expect("V", bytes([1]) if reading else b"", "v")
        return Reader(p).u32()

    def tile(self, view, x, y, tw, th, cw, ch, part=0):
        p = self.expect("T", u32(view) + u32(part) + i32(x) + i32(y) + i32(tw) + i32(th) +
                        u32(cw) + u32(ch), "t")
        r = Reader(p)
        assert (r.u32(), r.u32()) == (cw, ch)
        pixels = r.take(cw * ch * 4)
        assert r.end()
        return pixels

    def key(self, view, char, code=0):
        for t in (0, 1):
            self.expect("K", u32(view) + bytes([t]) + i32(char) + i32(code), "a")

    def type_text(self, view, text):
        for c in text:
            self.key(view, ord(c))

    def uno(self, view, command):
        self.expect("U", u32(view) + string(command), "a")

    def arg(self, view, type_, value):
        return self.expect("A", u32(view) + bytes([type_]) + string(value), "a")

    def events(self, view, settle=150, state=0):
        return events(self.expect("Y", u32(view) + u32(settle) + u32(state), "y"))

    def poll_events(self, view, test, what):
        """Asks for the view's events until test(answer) holds, for a bounded time."""
        deadline = time.monotonic() + POLL_SECONDS
        seen = []
        while time.monotonic() < deadline:
            e = self.events(view)
            seen.append(e)
            if test(e):
                return e
        raise AssertionError("never seen: %s (last answer %r)" % (what, seen[-1]))

    def seltext(self, view):
        return Reader(self.expect("X", u32(view), "x")).string().decode()

    def save(self, path, ext):
        r = Reader(self.expect("S", string(path) + string(ext), "s"))
        return r.u8(), r.u8(), r.u8()

    def refusal(self, kind, payload):
        k, p = self.ask(kind, payload)
        assert k == "e", "answer %r, not a refusal" % k
        r = Reader(p)
        text = r.string().decode()
        assert r.end()
        return text

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send_raw(u32(1) + b"Q")
                self.proc.stdin.close()
                self.proc.wait(timeout=20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except BrokenPipeError:
                pass


def ink(pixels):
    """Pixels that are opaque and dark: text or drawing, not paper."""
    n = 0
    for i in range(0, len(pixels), 4):
        if pixels[i + 3] == 255 and pixels[i] + pixels[i + 1] + pixels[i + 2] < 384:
            n += 1
    return n


def document_text(worker_program, path, base):
    """The text a saved file holds, read back by the conversion worker and pdftotext."""
    job = tempfile.mkdtemp(prefix="check", dir=base)
    tmp = os.path.join(job, "tmp")
    os.mkdir(tmp)
    ext = path.rsplit(".", 1)[-1]
    src = os.path.join(job, "in." + ext)
    shutil.copyfile(path, src)
    pdf = os.path.join(job, "out.pdf")
    env = {"PATH": LODIR + ":/usr/bin:/bin", "TMPDIR": tmp, "TEMP": tmp, "TMP": tmp,
           "HOME": tmp}
    code = subprocess.run([worker_program, LODIR, os.path.join(job, "profile"), src, pdf],
                          env=env, cwd=job, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=120).returncode
    assert code == 0, "the saved file did not convert (exit %d)" % code
    return subprocess.run(["pdftotext", "-q", pdf, "-"], capture_output=True,
                          timeout=60).stdout.decode("utf-8", "replace")


def corpus(name):
    return os.path.join(OFFICE, name)


def usable():
    return (WORKER and os.path.exists(WORKER) and os.path.isdir(OFFICE) and
            os.path.exists(os.path.join(LODIR, "libmergedlo.so")))


@unittest.skipUnless(usable(), "needs DOVREL_WORKER, LibreOffice and the corpus")
class EngineCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="dovrel-engine-")
        self.workers = []

    def tearDown(self):
        for w in self.workers:
            w.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def start(self, name, ext=None):
        w = Worker(self.base, corpus(name), ext)
        self.workers.append(w)
        return w


class Load(EngineCase):
    def test_facts_of_each_kind(self):
        cases = [("tika-testWORD.docx", 0), ("tika-testWORD_macros.docm", 0),
                 ("tika-testFooter.odt", 0), ("tika-testEXCEL.xlsx", 1),
                 ("tika-test-columnar.ods", 1), ("tika-testPPT.pptx", 2)]
        for name, kind in cases:
            with self.subTest(name=name):
                w = self.start(name)
                facts = w.load()
                self.assertEqual(facts["kind"], kind)
                self.assertGreater(facts["size"][0], 0)
                self.assertGreater(facts["size"][1], 0)
                self.assertEqual(facts["drawn"], 1)
                if kind == 0:
                    self.assertGreaterEqual(facts["parts"], 0)
                else:
                    self.assertGreaterEqual(facts["parts"], 1)
                    self.assertNotEqual(facts["name"], "")
                w.close()


class Text(EngineCase):
    def test_two_views_typing_bold_and_save(self):
        w = self.start("tika-testWORD.docx")
        facts = w.load()
        a, b = w.view(), w.view()
        self.assertNotEqual(a, b)
        width = min(facts["size"][0], 12240)
        area = (0, 0, width, 4000, 256, 84)
        tile_a, tile_b = w.tile(a, *area), w.tile(b, *area)
        self.assertGreater(ink(tile_a), 20, "view A's tile shows no text")
        self.assertGreater(ink(tile_b), 20, "view B's tile shows no text")
        w.events(a)
        w.events(b)

        # Keys typed into A invalidate areas that both views are told about.
        w.type_text(a, "Zebra")
        w.poll_events(b, lambda e: e["areas"], "a changed area reported to view B")
        w.type_text(a, "quill ")
        w.poll_events(a, lambda e: e["areas"], "a changed area reported to view A")
        self.assertNotEqual(w.tile(b, *area), tile_b, "view B's tile did not change")

        # A command changes the command state of its view.
        w.uno(a, ".uno:SelectAll")  # carried out on LibreOffice's thread, a little later
        deadline, text = time.monotonic() + POLL_SECONDS, ""
        while "Zebraquill" not in text and time.monotonic() < deadline:
            w.events(a)
            text = w.seltext(a)
        self.assertIn("Zebraquill", text)
        w.uno(a, ".uno:Bold")
        w.poll_events(a, lambda e: e.get("states", {}).get(0) == "true", "Bold = true")

        # The saved file holds the typed text when LibreOffice opens it again.
        out = os.path.join(w.dir, "out.docx")
        self.assertEqual(w.save(out, "docx"), (1, 0, 0))
        self.assertIn("Zebraquill", document_text(WORKER, out, self.base))

    def test_closing_a_view_leaves_the_others_serving(self):
        # A page that leaves closes its view; every request of the pages that stay must
        # still be answered, the poll (which asks for the document's size) included.
        for name in ("tika-testWORD.docx", "tika-testEXCEL.xlsx"):
            with self.subTest(name):
                w = self.start(name)
                w.load()
                a, b, c = w.view(), w.view(), w.view()
                for closed, left in ((b, (a, c)), (a, (c,))):
                    w.expect("C", u32(closed), "a")
                    for v in left:
                        w.events(v, settle=0)
                        self.assertGreater(len(w.tile(v, 0, 0, 3840, 3840, 128, 128)), 0)
                        self.assertEqual(w.ask("N")[0], "n")
                    self.assertIsNone(w.proc.poll(), "the worker ended")

    def test_refusals_keep_the_worker_serving(self):
        w = self.start("tika-testFooter.odt")
        w.load()
        v = w.view()
        tile = lambda view, x, cw: (u32(view) + u32(0) + i32(x) + i32(0) + i32(3840) +
                                    i32(3840) + u32(cw) + u32(cw))
        cases = [
            ("T", tile(v + 1000, 0, 256), "unknown view"),
            ("T", tile(v, -1, 256), "bad tile"),
            ("T", tile(v, 0, 0), "bad tile"),
            ("T", tile(v, 0, 256) + b"\0", "bad tile"),
            ("Y", u32(v + 1000) + u32(0) + u32(0), "unknown view"),
            ("K", u32(v) + b"\0" + i32(0) + i32(8705), "key refused"),
            ("K", u32(v + 1000) + b"\0" + i32(65) + i32(0), "key refused"),
            ("K", u32(v) + b"\0" + i32(65), "key refused"),
            ("U", u32(v) + string(".uno:Nope"), "command refused"),
            ("U", u32(v) + string(".uno:AlignLeft"), "command refused"),
            ("A", u32(v) + bytes([7]) + string("x"), "command refused"),
            ("P", u32(v) + string("a\x01b"), "paste refused"),
            ("H", u32(v) + bytes([3]) + i32(0) + i32(0), "selection refused"),
            ("M", u32(v) + bytes([9]) + i32(0) * 5, "mouse event refused"),
            ("Z", u32(v) + u32(256) + u32(3840) + i32(0) * 4, "client refused"),
            ("W", b"", "unknown frame"),
        ]
        for kind, payload, text in cases:
            with self.subTest(kind=kind, text=text):
                self.assertEqual(w.refusal(kind, payload), text)
        self.assertEqual(w.expect("C", u32(v + 1000), "a"), b"")
        # A closed view is gone; its slot serves the next view.
        w.expect("C", u32(v), "a")
        self.assertEqual(w.refusal("Y", u32(v) + u32(0) + u32(0)), "unknown view")
        v2 = w.view()
        self.assertGreater(ink(w.tile(v2, 0, 0, 12000, 6000, 200, 100)), 0)

    def test_pages_lists_and_the_gap_between_pages(self):
        w = self.start("tika-testFooter.odt")
        w.load()
        v = w.view()
        w.uno(v, ".uno:InsertPagebreak")
        deadline, pages = time.monotonic() + POLL_SECONDS, []
        while len(pages) < 2 and time.monotonic() < deadline:
            w.events(v)
            r = Reader(w.expect("G", b"", "g"))
            pages = [tuple(r.u32() for _ in range(4)) for _ in range(r.u32())]
            self.assertTrue(r.end())
        self.assertGreaterEqual(len(pages), 2, "the page break made no second page")
        first, second = pages[0], pages[1]
        gap_top, gap_end = first[1] + first[3], second[1]
        self.assertGreater(gap_end, gap_top)
        # One pixel row per 20 twips, from inside page 1 to inside page 2, inside the pages
        # horizontally: the rows of the gap are transparent, the page rows opaque.
        top, rows = gap_top - 400, (gap_end - gap_top + 800) // 20
        x, cols = first[0] + first[2] // 4, 16
        px = w.tile(v, x, top, cols * 20, rows * 20, cols, rows)
        alpha = [px[(i * cols) * 4 + 3] for i in range(rows)]
        self.assertEqual(alpha[0], 255)
        self.assertEqual(alpha[-1], 255)
        gap_row = (gap_top - top) // 20 + 1
        self.assertEqual(alpha[gap_row], 0)
        self.assertTrue(all(p == 0 for p in px[gap_row * cols * 4:(gap_row + 1) * cols * 4]))

        r = Reader(w.expect("N", b"", "n"))
        fonts, styles = r.string().decode().split("\n"), r.string().decode().split("\n")
        self.assertTrue(r.end())
        self.assertIn("DejaVu Sans", fonts)
        self.assertGreater(len(styles), 3)
        self.assertFalse(fonts[-1] == "" or styles[-1] == "")

    def test_invalid_frame_ends_the_loop(self):
        w = self.start("tika-testFooter.odt")
        w.load()
        w.send_raw(u32(0) + b"L")
        with self.assertRaises(EOFError):
            w.read_exact(4)
        self.assertEqual(w.proc.wait(timeout=30), 0)


class Workbook(EngineCase):
    def test_cell_entered_and_read_back(self):
        w = self.start("tika-testEXCEL.xlsx")
        facts = w.load()
        self.assertEqual(facts["kind"], 1)
        a, b = w.view(), w.view()
        self.assertGreater(ink(w.tile(a, 0, 0, 7680, 3840, 256, 128)), 0)
        self.assertGreater(ink(w.tile(b, 0, 0, 7680, 3840, 256, 128)), 0)
        w.arg(a, 8, "D7")
        w.arg(a, 7, "=6*7")
        w.arg(a, 8, "D7")
        e = w.poll_events(a, lambda e: e.get("content") == "=6*7", "the formula text =6*7")
        self.assertEqual(e["address"], "D7")
        self.assertTrue(e["cell_shown"])
        self.assertGreaterEqual(len(e["sheets"]), 1)
        # The row and column headers around the visible area.
        r = Reader(w.expect("Z", u32(a) + u32(256) + u32(3840) + i32(0) + i32(0) + i32(15360) +
                            i32(7680), "h"))
        for _ in range(2):
            first, start = r.u32(), r.i32()
            labels = [(r.string().decode(), r.i32()) for _ in range(r.u32())]
            self.assertEqual(first, 0)
            self.assertGreater(len(labels), 3)
            self.assertTrue(all(labels[i][1] < labels[i + 1][1] for i in range(len(labels) - 1)))
            heads = [t for t, _ in labels[:3]]
            self.assertIn(heads, (["A", "B", "C"], ["1", "2", "3"]))
        self.assertTrue(r.end())
        out = os.path.join(w.dir, "out.xlsx")
        self.assertEqual(w.save(out, "xlsx"), (1, 0, 0))
        self.assertIn("42", document_text(WORKER, out, self.base))

    def test_sheet_reference_that_no_longer_matches_does_nothing(self):
        w = self.start("tika-test-columnar.ods")
        w.load()
        v = w.view()
        sheets = w.poll_events(v, lambda e: "sheets" in e, "the sheet list")["sheets"]
        self.assertEqual(w.arg(v, 12, "0:No such sheet"), b"")
        after = w.poll_events(v, lambda e: "sheets" in e, "the sheet list")["sheets"]
        self.assertEqual(after, sheets)


class Presentation(EngineCase):
    def test_reading_view_tiles(self):
        w = self.start("tika-testPPT.pptx")
        facts = w.load()
        v = w.view(reading=True)
        px = w.tile(v, 0, 0, facts["size"][0], facts["size"][1], 256, 192, part=0)
        self.assertGreater(ink(px), 0)
        self.assertEqual(w.refusal("T", u32(v) + u32(facts["parts"]) + i32(0) * 2 +
                                   i32(3840) * 2 + u32(64) * 2), "no such slide")


if __name__ == "__main__":
    unittest.main()
