"""Workbooks end to end: a scripted page (tests/edit/pageclient.Page) against the real
dovrelsvc, its edit workers with LibreOffice and the test WOPI host.

Headers asks POST client for a workbook of the corpus and holds the column and row lists
against each other: at two zooms, scrolled, at the far edges of the grid, and counted as
polls. Refusals walks the 400, 404 and 410 answers of client. Sheets goes to, adds,
renames and deletes sheets through input lines (t=a), with references that no longer
hold, the sheet name rules, two editors and the reading view's share of the lines.
Limits opens workbooks made here with 256 and 257 sheets. StandIn puts a scripted worker
beside a copy of the service to answer client out of form, which LibreOffice never does.

Every class needs DOVREL_SVC and the shared corpus and skips without them."""

import io
import os
import re
import shutil
import signal
import struct
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "edit"))
import pageclient as pc  # noqa: E402
from pageclient import (KEY_CTRL, KEY_DOWN, KEY_RIGHT, KEY_SHIFT, arg_line, key_lines,  # noqa: E402
                        line, text_lines, uno_line)

XLSX = pc.corpus("tika-testEXCEL.xlsx")  # sheets Feuil1, Feuil2, Feuil3
DOCX = pc.corpus("tika-testWORD.docx")
PPTX = pc.corpus("tika-testPPT.pptx")
COORD_MAX = 1073741823
# The page's first request: tiles of 512 pixels at 100 % (15 twips a pixel would be 7680
# twips a tile; 3840 is 200 %), a window of 1024 x 512 pixels at that zoom.
AREA = dict(tpx=512, ttw=3840, x=0, y=0, w=7680, h=3840)
KEY_PAGE_DOWN = 1031

# Argument types of the sheet lines.
GO_CELL, GO_SHEET, ADD_SHEET, RENAME, DELETE, CELL_TEXT = 8, 9, 10, 11, 12, 7


def tearDownModule():
    pc.viewfix.cleanup_module()


def needs_stack():
    if not pc.viewfix.SVC:
        raise unittest.SkipTest("DOVREL_SVC is not set")
    if not pc.have_corpus() or not os.path.exists(XLSX):
        raise unittest.SkipTest("the shared corpus is not here")


def workbook(names, hidden=()):
    """A minimal xlsx with empty sheets of these names (those in `hidden` hidden)."""
    ns = "http://schemas.openxmlformats.org/"
    rel = ns + "officeDocument/2006/relationships"
    types = ['<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
             'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
             '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.'
             'openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>']
    sheets, rels = [], []
    for i, name in enumerate(names, 1):
        types.append('<Override PartName="/xl/worksheets/sheet%d.xml" ContentType="application/'
                     'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' % i)
        sheets.append('<sheet name="%s" sheetId="%d"%s r:id="rId%d"/>'
                      % (name, i, ' state="hidden"' if name in hidden else "", i))
        rels.append('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>'
                    % (i, rel, i))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<Types xmlns="%spackage/2006/content-types">%s</Types>'
                   % (ns, "".join(types)))
        z.writestr("_rels/.rels",
                   '<Relationships xmlns="%spackage/2006/relationships"><Relationship Id="rId1" '
                   'Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>'
                   % (ns, rel))
        z.writestr("xl/workbook.xml",
                   '<workbook xmlns="%sspreadsheetml/2006/main" xmlns:r="%s"><sheets>%s</sheets>'
                   '</workbook>' % (ns, rel, "".join(sheets)))
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships xmlns="%spackage/2006/relationships">%s</Relationships>'
                   % (ns, "".join(rels)))
        for i in range(1, len(names) + 1):
            z.writestr("xl/worksheets/sheet%d.xml" % i,
                       '<worksheet xmlns="%sspreadsheetml/2006/main"><sheetData/></worksheet>'
                       % ns)
    return out.getvalue()


def client_query(**change):
    q = dict(AREA, **change)
    return [(k, v) for k, v in q.items() if v is not None]


def header_pairs(flat):
    """A list of the client answer as (first, start, [(label, end), ...])."""
    first, start, rest = flat[0], flat[1], flat[2:]
    return first, start, [(rest[i], rest[i + 1]) for i in range(0, len(rest), 2)]


def column_label(i):
    label = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        label = chr(65 + r) + label
    return label


class Base(unittest.TestCase):
    settings = ""
    threads = 8

    def setUp(self):
        needs_stack()
        self.stack = pc.Stack(self.settings, self.threads).start()
        self.pages = []

    def tearDown(self):
        for p in self.pages:
            p.close_connection()
        self.stack.close()

    def editing(self, name, source=XLSX, content=None):
        if content is not None:
            self.stack.add(name, content=content)
        else:
            self.stack.add(name, source=source)
        p = self.stack.editing(name)
        self.pages.append(p)
        return p

    def reading(self, name):
        """A page of the reading view (the host's view form) that has loaded."""
        st, _, page = self.stack.open(name, mode="view")
        self.assertEqual(st, 200, page[:1000])
        m = re.search(rb'/dv/s/([A-Za-z0-9_-]{43})/', page)
        p = pc.Page(self.stack.port, "/dv/s/" + m.group(1).decode() + "/")
        self.pages.append(p)
        answer = p.load()
        self.assertTrue(answer.get("ok"), answer)
        return p, answer

    def client(self, p, **change):
        return p.request("POST", "client", client_query(**change))

    def headers(self, p, **change):
        a = self.client(p, **change)
        self.assertEqual(a.status, 200, a)
        j = a.json()
        self.assertEqual(sorted(j), ["c", "r"])
        return header_pairs(j["c"]), header_pairs(j["r"])

    def state(self, p):
        """The view state as a page that has seen none gets it: the current sheet and the
        sheet list, the cell cursor, address and content."""
        a = p.request("GET", "events", [("vs", 0)])
        self.assertEqual(a.status, 200, a)
        return a.json()

    def sheets(self, p):
        s = self.state(p)
        return s["part"], [name for name, _ in s["sheets"]]

    def send(self, p, lines, status=200):
        a = p.input_answer(lines)
        self.assertEqual(a.status, status, a)
        if status == 200:
            p._json(a)
        return a


class Headers(Base):
    def test_headers_of_a_workbook(self):
        p = self.editing("book.xlsx")
        a = self.client(p)
        self.assertEqual(a.headers.get("content-type"), "application/json; charset=utf-8")
        self.assertEqual(a.headers.get("cache-control"), "no-store")
        (cf, cs, cols), (rf, rs, rows) = self.headers(p)
        # From the top left corner: A, B, ... and 1, 2, ..., each ending after the last.
        self.assertEqual((cf, cs, rf, rs), (0, 0, 0, 0))
        self.assertEqual([l for l, _ in cols], [column_label(i) for i in range(len(cols))])
        self.assertEqual([l for l, _ in rows], [str(i + 1) for i in range(len(rows))])
        for headers in (cols, rows):
            ends = [e for _, e in headers]
            self.assertEqual(ends, sorted(set(ends)), "ends that do not grow")
        # The area asked for is the window grown by half a window each way: twice its
        # width from the left edge at 0, so the columns reach to at least 1.5 windows
        # (1536 pixels of this zoom) and the rows likewise.
        self.assertGreaterEqual(cols[-1][1], 1536)
        self.assertGreaterEqual(rows[-1][1], 768)

        # At half the zoom (twice the twips a tile) every position is half as far, but for
        # the rounding of each header's size to whole pixels.
        (_, _, cols2), (_, _, rows2) = self.headers(p, ttw=7680, w=15360, h=7680)
        for one, two in ((cols, cols2), (rows, rows2)):
            by_label = dict(two)
            for i, (label, end) in enumerate(one):
                if label in by_label:
                    self.assertAlmostEqual(by_label[label], end / 2, delta=1 + i, msg=label)

        # Scrolled to column K and row 40: the lists begin half a window before the area,
        # and a header has the same place in the sheet whatever the area asked for.
        x = 10 * 1280
        (cf, cs, cols3), (rf, rs, rows3) = self.headers(p, x=x, y=40 * 255)
        self.assertGreater(cf, 0)
        self.assertGreater(rf, 0)
        self.assertEqual(cols3[0][0], column_label(cf))
        self.assertEqual(rows3[0][0], str(rf + 1))
        whole = dict(cols + list(self.headers(p, w=30000)[0][2]))
        starts = [cs] + [e for _, e in cols3[:-1]]
        for (label, end), start in zip(cols3, starts):
            if label in whole:
                self.assertEqual(whole[label], end, label)
                self.assertLess(start, end)

    def test_far_edges_and_polls(self):
        p = self.editing("edges.xlsx")
        # An area at the far right: the width asked of LibreOffice is cut at the grid's
        # end, and the last columns come back, XFD the last of 16384.
        (cf, cs, cols), _ = self.headers(p, x=COORD_MAX - AREA["w"])
        self.assertEqual(cols[-1][0], "XFD")
        self.assertEqual(cf + len(cols), 16384)
        self.assertGreater(cs, 0)
        _, (rf, _, rows) = self.headers(p, y=COORD_MAX - AREA["h"])
        self.assertEqual(rows[-1][0], "1048576")
        self.assertEqual(rf + len(rows), 1048576)
        # A window of many rows at a high zoom: at most 999 headers a list come.
        _, (_, _, rows) = self.headers(p, ttw=960, h=400000)
        self.assertEqual(len(rows), 999)

        # Fast client answers are polls: counted in the session's line, not logged one by
        # one; a refused one is logged.
        self.assertEqual(self.client(p, tpx=0).status, 400)
        for _ in range(3):
            self.headers(p)
        p.close()
        self.stack.stop_service()
        log = self.stack.log()
        # Only an answer that took a second or more is logged (a busy machine may be that
        # slow) and then not counted.
        slow = [int(ms) for ms in re.findall(r"(?:GET|POST) /dv/s/\S+/(?:client|events) 200 "
                                             r"(\d+) ms", log)]
        self.assertTrue(all(ms >= 1000 for ms in slow), log[-3000:])
        self.assertEqual(len(re.findall(r"POST /dv/s/\S+/client 400", log)), 1, log[-3000:])
        # The page's first poll, the three answers of the edges and the last three.
        m = re.search(r"editing ended: edges\.xlsx, \d+ min: (\d+) polls", log)
        self.assertIsNotNone(m, log[-3000:])
        self.assertEqual(int(m.group(1)), 1 + 3 + 3 - len(slow))


class Refusals(Base):
    def test_bad_areas(self):
        p = self.editing("bad.xlsx")
        cases = [
            ("tpx missing", dict(tpx=None)),
            ("x missing", dict(x=None)),
            ("h missing", dict(h=None)),
            ("tpx 0", dict(tpx=0)),
            ("tpx 1025", dict(tpx=1025, ttw=7680)),
            ("below 1.875 twips a pixel", dict(tpx=512, ttw=959)),
            ("tpx 512 and ttw 900", dict(ttw=900)),
            ("above 1500 twips a pixel", dict(ttw=1500 * 512 + 1)),
            ("width 0", dict(w=0)),
            ("height 0", dict(h=0)),
            ("x + w beyond the grid", dict(x=COORD_MAX - AREA["w"] + 1)),
            ("y beyond the grid", dict(y=COORD_MAX + 1, h=1)),
            ("a negative x", dict(x=-15)),
            ("x of 2^64", dict(x=1 << 64)),
            ("a width that is no number", dict(w="7680px")),
            ("an empty height", dict(h="")),
        ]
        for what, change in cases:
            with self.subTest(what):
                self.assertEqual(self.client(p, **change).status, 400)
        # The smallest and largest zooms pass, and the document answers as before.
        self.headers(p, ttw=960)
        self.headers(p, ttw=1500 * 512)
        self.assertNotIn("unsaved", p.events())

    def test_sessions_without_headers(self):
        self.stack.add("text.docx", source=DOCX)
        self.stack.add("deck.pptx", source=PPTX)
        self.stack.add("book.xlsx", source=XLSX)
        text = self.stack.page("text.docx")
        self.pages.append(text)
        book = self.stack.page("book.xlsx")
        self.pages.append(book)
        # Before its load an editor has no document to ask.
        self.assertEqual(self.client(book).status, 404)
        self.assertTrue(text.load()["ok"])
        self.assertTrue(book.load()["ok"])
        read_text, _ = self.reading("text.docx")
        read_deck, _ = self.reading("deck.pptx")
        read_book, answer = self.reading("book.xlsx")
        self.assertEqual(answer["kind"], "sheet")
        for what, p, method, status in [
                ("an editor of a text", text, "POST", 404),
                ("a reading view of a text", read_text, "POST", 404),
                ("a reading view of a presentation", read_deck, "POST", 404),
                ("GET of a workbook's editor", book, "GET", 404),
                ("a workbook's editor", book, "POST", 200),
                ("a workbook's reading view", read_book, "POST", 200)]:
            with self.subTest(what):
                a = p.request(method, "client", client_query())
                self.assertEqual(a.status, status, a)

    def test_failed_document(self):
        p = self.editing("gone.xlsx")
        self.headers(p)
        pids = [int(x) for x in os.listdir("/proc") if x.isdigit() and self._edit_worker(x)]
        self.assertEqual(len(pids), 1)
        os.kill(pids[0], signal.SIGKILL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            a = self.client(p)
            if a.status != 200:
                break
            time.sleep(0.1)
        self.assertEqual(a.status, 410, a)
        self.assertEqual(a.json(), {"ok": False, "ended": True, "saved": -1})
        self.assertEqual(a.headers.get("cache-control"), "no-store")

    def _edit_worker(self, pid):
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            return False
        return ppid == self.stack.svc.pid and argv[0].endswith(b"dovrelworker") and \
            b"edit" in argv


class Sheets(Base):
    def test_go_add_rename_delete(self):
        p = self.editing("tabs.xlsx")
        self.assertEqual(self.sheets(p), (0, ["Feuil1", "Feuil2", "Feuil3"]))
        # F2, Return and Tab (with Shift too) move and edit, but change nothing.
        self.send(p, key_lines(0, 769) + key_lines(0, pc.KEY_RETURN) + key_lines(0, pc.KEY_TAB) +
                  key_lines(0, KEY_SHIFT | pc.KEY_TAB) + key_lines(0, KEY_SHIFT | pc.KEY_RETURN))
        self.assertNotIn("unsaved", p.events())
        # Going to a sheet changes nothing in the file.
        self.send(p, [arg_line(GO_SHEET, "1:Feuil2")])
        self.assertEqual(self.sheets(p)[0], 1)
        self.assertNotIn("unsaved", p.events())

        # A sheet added after Feuil2 comes at place 2, with LibreOffice's name for it.
        answer = self.send(p, [arg_line(ADD_SHEET, "1:Feuil2")]).json()
        self.assertTrue(answer.get("unsaved"), answer)
        part, names = self.sheets(p)
        self.assertEqual(len(names), 4, names)
        self.assertEqual(names[:2] + names[3:], ["Feuil1", "Feuil2", "Feuil3"])
        added = names[2]
        self.assertTrue(added)

        # Renaming is of the current sheet: the page goes there first.
        self.send(p, [arg_line(GO_SHEET, "2:" + added), arg_line(RENAME, "Récapitulatif T4")])
        self.assertEqual(self.sheets(p),
                         (2, ["Feuil1", "Feuil2", "Récapitulatif T4", "Feuil3"]))
        # A cell of the renamed sheet, by address and text.
        self.send(p, [arg_line(GO_CELL, "B2"), arg_line(CELL_TEXT, "=1+2")])
        self.send(p, [arg_line(GO_CELL, "B2")])
        s = self.state(p)
        self.assertEqual((s["addr"], s["fx"]), ("B2", "=1+2"))

        # References that no longer hold are dropped and answered as done.
        for ref in ("2:Feuil3", "4:Feuil3", "3:feuil3"):
            with self.subTest(ref):
                self.send(p, [arg_line(DELETE, ref)])
                self.send(p, [arg_line(GO_SHEET, ref)])
                self.assertEqual(self.sheets(p)[1],
                                 ["Feuil1", "Feuil2", "Récapitulatif T4", "Feuil3"])
        self.send(p, [arg_line(DELETE, "0:Feuil1")])
        self.assertEqual(self.sheets(p)[1], ["Feuil2", "Récapitulatif T4", "Feuil3"])

        # What was done reaches the host with a save.
        self.assertEqual(p.save(), {"ok": True})
        with zipfile.ZipFile(os.path.join(self.stack.docs, "tabs.xlsx")) as z:
            book = z.read("xl/workbook.xml").decode()
        self.assertEqual(re.findall(r'<sheet name="([^"]*)"', book),
                         ["Feuil2", "Récapitulatif T4", "Feuil3"])

    def test_paste_into_cells(self):
        p = self.editing("paste.xlsx")
        # Tab-separated text spreads over cells from the cursor; other text is one cell's.
        self.send(p, [arg_line(GO_CELL, "K30")])
        self.assertEqual(p.paste_answer("7\t8\n9\tnine\n".encode()).status, 200)
        self.send(p, [arg_line(GO_CELL, "N40")])
        self.assertEqual(p.paste_answer(b"one cell").status, 200)
        for cell, content in (("K30", "7"), ("L30", "8"), ("K31", "9"), ("L31", "nine"),
                              ("K32", ""), ("M30", ""), ("N40", "one cell")):
            with self.subTest(cell):
                self.send(p, [arg_line(GO_CELL, cell)])
                s = self.state(p)
                self.assertEqual((s["addr"], s["fx"]), (cell, content))

    def test_hidden_and_last_sheets(self):
        p = self.editing("two.xlsx", content=workbook(["Shown", "Secret"], hidden=["Secret"]))
        self.assertEqual(self.state(p)["sheets"], [["Shown", 0], ["Secret", 1]])
        # A hidden sheet is gone to by no one, and the last shown one is never deleted.
        for lines in ([arg_line(GO_SHEET, "1:Secret")], [arg_line(DELETE, "0:Shown")],
                      [arg_line(DELETE, "1:Secret")]):
            with self.subTest(lines[0]):
                self.send(p, lines)
                self.assertEqual(self.sheets(p), (0, ["Shown", "Secret"]))

    def test_two_editors(self):
        a = self.editing("pair.xlsx")
        b = self.stack.editing("pair.xlsx")
        self.pages.append(b)
        b.events()
        vs = b.vs
        # A deletes the sheet at place 2 while B goes to it by its old reference: the
        # going is dropped, and B's answer (or its next poll) brings the new list.
        self.send(a, [arg_line(DELETE, "2:Feuil3")])
        seen = self.send(b, [arg_line(GO_SHEET, "2:Feuil3")]).json()
        if "sheets" not in seen:
            seen = b.poll(lambda e: "sheets" in e, "the new sheet list in B's poll")
        self.assertEqual((seen["part"], seen["sheets"]), (0, [["Feuil1", 0], ["Feuil2", 0]]))
        self.assertGreater(seen["vs"], vs)

    def test_refused_lines(self):
        p = self.editing("rules.xlsx")
        name31 = "é" * 31
        cases = [
            ("a name of 32 characters", arg_line(RENAME, "N" * 32)),
            ("a name of 32 two-byte characters", arg_line(RENAME, "é" * 32)),
            ("an empty name", arg_line(RENAME, "")),
            ("a name that begins with an apostrophe", arg_line(RENAME, "'Q3")),
            ("a name that ends with an apostrophe", arg_line(RENAME, "Q3'")),
            ("a control character", arg_line(RENAME, "Q\t3")),
            ("invalid UTF-8", "t=a&a=11&b=Q%FF3"),
        ] + [("a name with " + c, arg_line(RENAME, "Q" + c + "3")) for c in "[]:*?/\\"] + [
            ("a reference without a colon", arg_line(GO_SHEET, "Feuil1")),
            ("a reference without a name", arg_line(DELETE, "0:")),
            ("a reference without an index", arg_line(ADD_SHEET, ":Feuil1")),
            ("a reference to place 256", arg_line(GO_SHEET, "256:Feuil1")),
            ("a reference with a name of 101 bytes", arg_line(DELETE, "0:" + "x" * 101)),
            ("a cell text with a line feed", arg_line(CELL_TEXT, "a\nb")),
            ("a cell text of 8193 bytes", arg_line(CELL_TEXT, "x" * 8193)),
            ("a cell address without a row", arg_line(GO_CELL, "B")),
            ("a range of three cells", arg_line(GO_CELL, "A1:B2:C3")),
            ("a text's style", arg_line(5, "Heading 1")),
            ("a text selection", line("s", a=0, b=10, c=10)),
            ("a good rename after a bad one",
             "\n".join([arg_line(RENAME, "Good"), arg_line(RENAME, "N" * 32)])),
        ]
        for what, body in cases:
            with self.subTest(what):
                self.send(p, [body], status=400)
        self.assertEqual(self.sheets(p), (0, ["Feuil1", "Feuil2", "Feuil3"]))
        self.assertNotIn("unsaved", p.events())
        # The longest name passes, counted in characters.
        self.send(p, [arg_line(RENAME, name31)])
        self.assertEqual(self.sheets(p)[1], [name31, "Feuil2", "Feuil3"])

        # A text document has no sheets.
        text = self.editing("text.docx", source=DOCX)
        for body in (arg_line(GO_SHEET, "0:Feuil1"), arg_line(CELL_TEXT, "x"),
                     arg_line(GO_CELL, "A1"), uno_line(".uno:SelectColumn")):
            with self.subTest(body):
                self.send(text, [body], status=400)

    def test_reading_view(self):
        self.stack.add("read.xlsx", source=XLSX)
        p, answer = self.reading("read.xlsx")
        self.assertEqual((answer["kind"], answer["sheet"]), ("sheet", "Feuil1"))
        allowed = [
            ("a cell", [arg_line(GO_CELL, "C3")]),
            ("a range", [arg_line(GO_CELL, "A1:B4")]),
            ("a sheet", [arg_line(GO_SHEET, "2:Feuil3")]),
            ("the cursor keys, with Shift and Ctrl",
             key_lines(0, KEY_DOWN) + key_lines(0, KEY_SHIFT | KEY_RIGHT) +
             key_lines(0, KEY_CTRL | KEY_DOWN)),
            ("the next sheet", key_lines(0, KEY_CTRL | KEY_PAGE_DOWN)),
            ("Return and Tab", key_lines(0, pc.KEY_RETURN) + key_lines(0, pc.KEY_TAB)),
            ("select all, a column, a row", [uno_line(".uno:SelectAll"),
                                            uno_line(".uno:SelectColumn"),
                                            uno_line(".uno:SelectRow")]),
        ]
        for what, lines in allowed:
            with self.subTest(what):
                self.send(p, lines)
        refused = [
            ("a cell text", [arg_line(CELL_TEXT, "x")]),
            ("a new sheet", [arg_line(ADD_SHEET, "0:Feuil1")]),
            ("a new name", [arg_line(RENAME, "Mine")]),
            ("a deleted sheet", [arg_line(DELETE, "0:Feuil1")]),
            ("a fill colour", [arg_line(6, "16711680")]),
            ("typing", text_lines("x")),
            ("Delete", key_lines(0, 1286)),
            ("F2", key_lines(0, 769)),
            ("a click", [line("m", a=0, b=100, c=100, d=1, e=1)]),
            ("bold", [uno_line(".uno:Bold")]),
        ]
        for what, lines in refused:
            with self.subTest(what):
                self.send(p, lines, status=400)
        self.assertEqual(p.request("POST", "paste", [("vs", p.vs)], b"x",
                                   "text/plain; charset=utf-8").status, 404)
        # The cell of the last moves is there to copy from, and nothing changed.
        self.send(p, [arg_line(GO_SHEET, "0:Feuil1"), arg_line(GO_CELL, "A1")])
        # LibreOffice reports the moved cell cursor a little later on a busy machine.
        deadline = time.monotonic() + 10
        while self.state(p)["addr"] != "A1" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.state(p)["addr"], "A1")
        self.assertEqual(self.sheets(p)[1], ["Feuil1", "Feuil2", "Feuil3"])
        self.assertNotIn("unsaved", p.events())
        self.assertIsNone(self.stack.lock("read.xlsx"))


class Limits(Base):
    def test_sheet_limit_at_open(self):
        self.stack.add("wide.xlsx", content=workbook(["S%d" % i for i in range(1, 258)]))
        self.stack.add("full.xlsx", content=workbook(["S%d" % i for i in range(1, 257)]))
        p = self.stack.page("wide.xlsx")
        self.pages.append(p)
        self.assertEqual(p.load(), {"ok": False, "why": "sheets"})
        line_ = self.stack.log_wait("not edited in the browser: wide.xlsx")
        self.assertEqual(len(line_), 1)
        self.assertIn(" INFO ", line_[0])
        self.assertIn("not edited in the browser: wide.xlsx: The workbook has 257 sheets; "
                      "editing in the browser is available for workbooks of up to 256 "
                      "sheets.", line_[0])
        self.assertEqual(self.client(p).status, 404)

        p = self.stack.page("full.xlsx")
        self.pages.append(p)
        answer = p.load()
        self.assertEqual((answer.get("ok"), answer.get("sheet")), (True, "S1"), answer)
        part, names = self.sheets(p)
        self.assertEqual(len(names), 256)
        self.assertEqual(names[-1], "S256")
        # The last place a reference may name.
        self.send(p, [arg_line(GO_SHEET, "255:S256")])
        self.assertEqual(self.sheets(p)[0], 255)


# The stand-in worker: answers a workbook's load and views as LibreOffice's worker would,
# and each client request with the next of ANSWERS (kind letter, payload), or ends itself
# at an answer of None.
STAND_IN = r"""#!/usr/bin/python3
import os, struct, sys
ANSWERS = @ANSWERS@
def take(n):
    out = b""
    while len(out) < n:
        piece = os.read(0, n - len(out))
        if not piece:
            sys.exit(0)
        out += piece
    return out
def answer(kind, payload):
    os.write(1, struct.pack(">I", len(payload) + 1) + kind + payload)
views, asked = 0, 0
while True:
    n = struct.unpack(">I", take(4))[0]
    frame = take(n)
    kind = frame[:1]
    if kind == b"L":
        answer(b"l", struct.pack(">IIBI", 12000, 5000, 1, 1) +
               struct.pack(">I", 6) + b"Sheet1" + b"\x01")
    elif kind == b"V":
        views += 1
        answer(b"v", struct.pack(">I", views))
    elif kind == b"Z":
        got = ANSWERS[asked % len(ANSWERS)]
        asked += 1
        if got is None:
            sys.exit(0)
        answer(got[0], got[1])
    elif kind == b"Q":
        sys.exit(0)
    elif kind == b"C":
        answer(b"a", b"")
    elif kind == b"A":
        # A sheet to add is never added, as in a workbook whose structure is protected.
        answer(b"a", b"\x01" if frame[5:6] == b"\x0a" else b"")
    elif kind == b"Y":
        answer(b"y", struct.pack(">IIIIB", 0, 12000, 5000, 1, 0))
    else:
        answer(b"e", struct.pack(">I", 7) + b"unknown")
"""


def header_list(first, start, items):
    """An 'h' list: u32 first, i32 start, u32 count, then label and i32 end each."""
    out = struct.pack(">IiI", first, start, len(items))
    for label, end in items:
        out += struct.pack(">I", len(label)) + label + struct.pack(">i", end)
    return out


class StandIn(unittest.TestCase):
    """A copy of the service (a hard link, so that the worker it starts is the one beside
    it) with a scripted worker that answers client as no LibreOffice does."""

    ROWS = header_list(0, 0, [(b"1", 20)])
    CASES = [
        ("negative positions are written as 0",
         (b"h", header_list(3, -40, [(b"D", -2), (b"E", 130)]) + ROWS),
         200, {"c": [3, 0, "D", 0, "E", 130], "r": [0, 0, "1", 20]}),
        ("1000 headers", (b"h", header_list(0, 0, [(b"C%d" % i, i) for i in range(1000)]) +
                          ROWS), 200, None),
        ("1001 headers", (b"h", header_list(0, 0, [(b"C%d" % i, i) for i in range(1001)]) +
                          ROWS), 500, None),
        ("a label with a dash", (b"h", header_list(0, 0, [(b"A-1", 5)]) + ROWS), 500, None),
        ("a label of 9 letters", (b"h", header_list(0, 0, [(b"ABCDEFGHI", 5)]) + ROWS), 500,
         None),
        ("an empty label", (b"h", header_list(0, 0, [(b"", 5)]) + ROWS), 500, None),
        ("a label of a non-ASCII letter", (b"h", header_list(0, 0, [("Ä".encode(), 5)]) + ROWS),
         500, None),
        ("the column list alone", (b"h", header_list(0, 0, [(b"A", 5)])), 500, None),
        ("a byte after the lists", (b"h", header_list(0, 0, [(b"A", 5)]) + ROWS + b"\0"), 500,
         None),
        ("a refusal", (b"e", struct.pack(">I", 10) + b"no headers"), 500, None),
        ("another kind of answer", (b"a", b""), 500, None),
        ("the good answer again", (b"h", header_list(0, 0, [(b"A", 5)]) + ROWS), 200,
         {"c": [0, 0, "A", 5], "r": [0, 0, "1", 20]}),
        ("the worker ends", None, 410, None),
    ]

    def setUp(self):
        needs_stack()
        self.dir = tempfile.mkdtemp(prefix="dovrel-sheets-standin-")
        svc = os.path.join(self.dir, "dovrelsvc")
        try:
            os.link(pc.viewfix.SVC, svc)
        except OSError:
            shutil.copy2(pc.viewfix.SVC, svc)
        lang = os.path.join(os.path.dirname(pc.viewfix.SVC), "lang")
        if os.path.isdir(lang):
            os.symlink(lang, os.path.join(self.dir, "lang"))
        worker = os.path.join(self.dir, "dovrelworker")
        with open(worker, "w") as f:
            f.write(STAND_IN.replace("@ANSWERS@", repr([c[1] for c in self.CASES])))
        os.chmod(worker, 0o755)
        os.chmod(self.dir, 0o755)
        real, pc.viewfix.SVC = pc.viewfix.SVC, svc
        try:
            # The stand-in is a script in /tmp, which the workers' mount namespace covers,
            # run by an interpreter the sandbox would not start: the three restrictions
            # are off for it (its network and user namespaces stay).
            self.stack = pc.Stack(settings="SandboxRestrictedSids = 0\nSandboxMitigations = 0\n"
                                           "SandboxLowIntegrity = 0\n").start()
        finally:
            pc.viewfix.SVC = real

    def tearDown(self):
        try:
            self.stack.close()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def test_answers_out_of_form(self):
        self.stack.add("standin.xlsx", source=XLSX)
        p = self.stack.page("standin.xlsx")
        answer = p.load()
        self.assertEqual((answer.get("ok"), answer.get("sheet")), (True, "Sheet1"), answer)
        # A sheet the worker could not add is answered as done and logged.
        a = p.input_answer([arg_line(ADD_SHEET, "0:Sheet1")])
        self.assertEqual(a.status, 200, a)
        logged = self.stack.log_lines("new sheet not added: standin.xlsx: LibreOffice added none")
        self.assertEqual(len(logged), 1, self.stack.log()[-2000:])
        self.assertIn(" WARN ", logged[0])
        self.assertIn("Is the structure of the workbook protected?", logged[0])

        for what, _, status, body in self.CASES:
            with self.subTest(what):
                a = p.request("POST", "client", client_query())
                self.assertEqual(a.status, status, a)
                if body is not None:
                    self.assertEqual(a.json(), body)
                if what == "1000 headers":
                    self.assertEqual(len(a.json()["c"]), 2 + 2 * 1000)
        p.close_connection()


if __name__ == "__main__":
    unittest.main()
