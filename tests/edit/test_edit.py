"""The editor's requests end to end: a scripted page (pageclient.Page) against the real
dovrelsvc, its edit workers with LibreOffice, and the test WOPI host: saving and its locks
as the host records them, the packed tiles, the requests' answers and refusals, the locks
the host holds or drops, and two servers behind HAProxy sharing one cluster lock folder.

Decoder checks the tile decoder and the reference coder on bodies made by hand and needs
nothing else; every other class needs DOVREL_SVC and the shared corpus and skips without
them."""

import os
import random
import re
import struct
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pageclient as pc  # noqa: E402
from pageclient import (KEY_DOWN, KEY_END, KEY_LEFT, KEY_RETURN, KEY_RIGHT, KEY_SHIFT, KEY_UP,  # noqa: E402
                        arg_line, key_lines, line, text_lines, uno_line)

DOCX = pc.corpus("tika-testWORD.docx")
XLSX = pc.corpus("tika-testEXCEL.xlsx")
ODT = pc.corpus("tika-testFooter.odt")
TILE = (0, 0, 0, 7680, 7680, 512, 512)  # part, x, y, tw, th (twips), cw, ch (pixels)
AUTOSAVE_S = 60


def tearDownModule():
    pc.viewfix.cleanup_module()


def needs_stack():
    if not pc.viewfix.SVC:
        raise unittest.SkipTest("DOVREL_SVC is not set")
    if not pc.have_corpus() or not os.path.exists(DOCX):
        raise unittest.SkipTest("the shared corpus is not here")


def band(*pixels):
    return b"".join(bytes(p) for p in pixels)


def packed(*bands):
    """A packed body by hand: (number, None) for a band the page has, (number, coded)."""
    out = bytes([len(bands)])
    for number, coded in bands:
        out += struct.pack(">Q", number)
        out += b"\0" if coded is None else b"\1" + struct.pack(">I", len(coded)) + coded
    return out


class Decoder(unittest.TestCase):
    """The page's decoder and the reference coder, on bodies built from the format."""

    RED, DARK, HALF = (200, 10, 10, 255), (1, 2, 3, 255), (4, 5, 6, 128)
    G10, G50, W = (10, 10, 10, 255), (50, 50, 50, 255), (255, 255, 255, 255)

    def test_bodies_made_by_hand(self):
        # 2 x 40 pixels: a band of 32 rows (64 pixels) and one of 8 rows (16 pixels).
        white = bytes([127])
        second = (bytes([1]) + bytes(self.RED) + bytes([194, 10, 10, 10]) +
                  bytes([129]) + bytes(self.DARK) + bytes(self.HALF) + bytes([72]))
        want0 = band(*[self.W] * 64)
        want1 = band(self.RED, self.RED, self.G10, self.G10, self.G10, self.DARK,
                     self.HALF, *[self.W] * 9)
        t = pc.unpack_tile(packed((7, white), (9, second)), 2, 40)
        self.assertEqual(t.numbers, [7, 9])
        self.assertEqual(t.sent, [True, True])
        self.assertEqual(t.pixels, want0 + want1)

        # The page names band 0; only band 1 comes, as 16 copies of one pixel.
        have = [(7, want0), (9, want1)]
        t = pc.unpack_tile(packed((7, None), (11, bytes([15]) + bytes(self.DARK))), 2, 40,
                           have)
        self.assertEqual(t.sent, [False, True])
        self.assertEqual(t.pixels, want0 + band(*[self.DARK] * 16))

        bad = [
            ("band count", packed((7, white)), None),
            ("a band the page does not have", packed((8, None), (9, second)), have),
            ("no page cache", packed((7, None), (9, second)), None),
            ("more pixels than the band", packed((7, bytes([127, 64])), (9, second)), None),
            ("fewer pixels", packed((7, bytes([126])), (9, second)), None),
            ("a literal cut short", packed((7, white), (9, bytes([130, 1, 2]))), None),
            ("a run without its pixel", packed((7, white), (9, bytes([15, 1]))), None),
            ("bytes after the last band", packed((7, white), (9, second)) + b"\0", None),
            ("a data flag of 2", packed((7, white), (9, second)).replace(b"\1", b"\2", 1),
             None),
            ("cut in a band's head", packed((7, white), (9, second))[:14], None),
        ]
        for what, body, cache in bad:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    pc.unpack_tile(body, 2, 40, cache)

    def test_reference_coder(self):
        cases = [
            ("a white band of 512 x 32", [self.W] * 512 * 32, bytes([127]) * 256),
            ("two equal pixels that are not grey", [self.RED] * 2,
             bytes([1]) + bytes(self.RED)),
            ("two equal grey pixels", [self.G50] * 2, bytes([193, 50, 50])),
            ("five grey", [self.G50] * 5, bytes([196]) + bytes([50]) * 5),
            ("six grey", [self.G50] * 6, bytes([5]) + bytes(self.G50)),
            ("three white", [self.W] * 3, bytes([66])),
            ("two white", [self.W] * 2, bytes([193, 255, 255])),
            ("a literal ends before a run", [self.DARK, self.RED, self.RED],
             bytes([128]) + bytes(self.DARK) + bytes([1]) + bytes(self.RED)),
            ("a grey literal ends before white", [self.G10, self.W, self.W, self.W],
             bytes([192, 10, 66])),
            ("grey ends a literal of colours", [self.DARK, self.HALF, self.G10],
             bytes([129]) + bytes(self.DARK) + bytes(self.HALF) + bytes([192, 10])),
            ("65 equal pixels", [self.RED] * 65,
             bytes([63]) + bytes(self.RED) + bytes([128]) + bytes(self.RED)),
        ]
        for what, pixels, coded in cases:
            with self.subTest(what):
                data = band(*pixels)
                self.assertEqual(pc.encode_run(data), coded)
                self.assertEqual(pc.decode_run(coded, len(pixels)), data)
        # Text-like content survives the round trip.
        rnd = random.Random(5)
        pixels = [rnd.choice([self.W, self.W, self.W, self.G10, self.G50, self.RED,
                              (rnd.randrange(256),) * 3 + (255,), self.HALF])
                  for _ in range(4000)]
        data = band(*pixels)
        self.assertEqual(pc.decode_run(pc.encode_run(data), 4000), data)


class Base(unittest.TestCase):
    settings = ""
    env = None
    threads = 8

    def setUp(self):
        needs_stack()
        self.stack = pc.Stack(self.settings, self.threads, self.env).start()
        self.pages = []

    def tearDown(self):
        for p in self.pages:
            p.close_connection()
        self.stack.close()

    def add(self, name, source):
        return self.stack.add(name, source=source)

    def editing(self, name):
        p = self.stack.editing(name)
        self.pages.append(p)
        return p

    def ops(self, name, since=0):
        return [(r["op"], r["status"]) for r in self.stack.ops(name, since)]

    def log_since(self, text, start):
        return [l for l in self.stack.log()[start:].splitlines() if text in l]


class Saving(Base):
    def check_saved(self, name, words):
        """The host's record: LOCK, then PutFile with the same lock id, derived as the
        service derives it; the stored file holds the words."""
        record = self.stack.ops(name)
        ops = [r["op"] for r in record]
        self.assertIn("Lock", ops)
        self.assertIn("PutFile", ops)
        lock = next(r for r in record if r["op"] == "Lock")
        put = [r for r in record if r["op"] == "PutFile"][-1]
        self.assertLess(ops.index("Lock"), ops.index("PutFile"))
        self.assertEqual((lock["status"], put["status"]), (200, 200))
        lock_id = pc.header(lock, "X-WOPI-Lock")
        self.assertRegex(lock_id, pc.LOCK_ID)
        self.assertEqual(pc.header(put, "X-WOPI-Lock"), lock_id)
        self.assertEqual(lock_id, self.stack.expected_lock_id(name))
        text = pc.stored_text(os.path.join(self.stack.docs, name))
        for w in words:
            self.assertIn(w, text)

    def test_save_of_each_kind(self):
        self.add("letter.docx", DOCX)
        self.add("book.xlsx", XLSX)
        self.add("notes.odt", ODT)

        p = self.editing("letter.docx")
        answer = p.type("Zebras save quietly. ")
        self.assertTrue(answer.get("unsaved"), answer)
        self.assertEqual(p.save(), {"ok": True})
        self.assertNotIn("unsaved", p.events())
        self.check_saved("letter.docx", ["Zebras save quietly."])

        # A cell by its argument line, another by typing into it and Enter.
        p = self.editing("book.xlsx")
        p.input([arg_line(8, "B3"), arg_line(7, "Quillwort 17")])
        p.input([arg_line(8, "C5")] + text_lines("4711") + key_lines(0, KEY_RETURN))
        self.assertEqual(p.save(), {"ok": True})
        self.check_saved("book.xlsx", ["Quillwort 17", "4711"])

        p = self.editing("notes.odt")
        p.type("Otters keep notes. ")
        self.assertEqual(p.save(), {"ok": True})
        self.check_saved("notes.odt", ["Otters keep notes."])

    def test_bold_reaches_the_host(self):
        # Typed words made bold with the command the Bold button sends: the stored docx
        # has them in a bold run.
        self.add("bold.docx", DOCX)
        p = self.editing("bold.docx")
        p.key(KEY_DOWN)
        p.key(KEY_DOWN)
        p.key(KEY_END)
        p.type(" Boldly herons")
        p.input(key_lines(0, KEY_LEFT | KEY_SHIFT) * len("Boldly herons"))
        answer = p.input([uno_line(".uno:Bold")])
        self.assertEqual(p.save(), {"ok": True}, answer)
        with zipfile.ZipFile(os.path.join(self.stack.docs, "bold.docx")) as z:
            xml = z.read("word/document.xml").decode("utf-8")
        runs = re.findall(r"<w:r>(?:(?!</w:r>).)*Boldly herons(?:(?!</w:r>).)*</w:r>|"
                          r"<w:r [^>]*>(?:(?!</w:r>).)*Boldly herons(?:(?!</w:r>).)*</w:r>",
                          xml, re.S)
        self.assertTrue(runs, xml[:3000])
        self.assertTrue(any("<w:b/>" in r or "<w:b " in r for r in runs), runs)

    def test_autosave(self):
        self.add("auto.docx", DOCX)
        p = self.editing("auto.docx")
        since = self.stack.last_seq()
        p.type("Autosaved marmots ")
        start = time.monotonic()
        deadline = start + AUTOSAVE_S + 25
        put = None
        while put is None and time.monotonic() < deadline:
            time.sleep(pc.POLL_EVERY)
            p.events()
            put = next((r for r in self.stack.ops("auto.docx", since)
                        if r["op"] == "PutFile"), None)
        self.assertIsNotNone(put, "no PutFile %d s after the change" % (AUTOSAVE_S + 25))
        self.assertGreater(time.monotonic() - start, AUTOSAVE_S - 10,
                           "saved long before the autosave time")
        self.assertEqual(put["status"], 200)
        self.assertEqual(pc.header(put, "X-WOPI-Lock"), self.stack.expected_lock_id("auto.docx"))
        self.assertNotIn("unsaved", p.events())
        self.assertIn("Autosaved marmots", pc.stored_text(os.path.join(self.stack.docs,
                                                                      "auto.docx")))

    def test_leaving_saves_then_unlocks(self):
        self.add("leave.docx", DOCX)
        p = self.editing("leave.docx")
        since = self.stack.last_seq()
        p.type("Left unsaved ")
        self.assertEqual(p.close().status, 200)
        ops = [op for op, _ in self.ops("leave.docx", since)]
        self.assertIn("PutFile", ops)
        self.assertIn("Unlock", ops)
        self.assertLess(ops.index("PutFile"), ops.index("Unlock"), ops)
        self.assertIsNone(self.stack.lock("leave.docx"))
        self.assertIn("Left unsaved", pc.stored_text(os.path.join(self.stack.docs,
                                                                 "leave.docx")))

    def test_two_pages_see_each_other(self):
        self.add("shared.docx", DOCX)
        a = self.editing("shared.docx")
        b = self.editing("shared.docx")
        before = b.tile(*TILE)
        gen = b.events()["gen"]
        a.type("Shared herons ")
        # The change count is the document's: B learns of A's change by it, with the
        # areas LibreOffice reports to B's view when it reports any.
        seen = b.poll(lambda e: e["gen"] > gen, "A's typing in B's poll")
        self.assertTrue(seen.get("unsaved"), seen)
        after = b.tile(*TILE)
        self.assertNotEqual(after, before)
        self.assertTrue(any(b.last_tile.sent), "no band came again after the change")
        self.assertIn("Shared herons", b.select_all_text())
        # B's own typing reaches A the same way.
        gen = a.events()["gen"]
        b.key(KEY_RIGHT)
        b.type("Bitterns ")
        a.poll(lambda e: e["gen"] > gen, "B's typing in A's poll")
        self.assertIn("Bitterns", a.select_all_text())

    def test_a_typed_key_repaints_its_line_only(self):
        # Every page has a view of its own; a key typed into the second page's view is
        # still reported as the line it changed, not as the whole document.
        self.add("line.docx", DOCX)
        pages = [self.editing("line.docx"), self.editing("line.docx")]
        for p in pages:
            answer = p.type("K")
            height = answer["doc"][1]
            areas = [answer["inval"][i:i + 4] for i in range(0, len(answer["inval"]), 4)]
            self.assertTrue(areas, answer)
            for x, y, w, h in areas:
                self.assertLess(h, height / 4, answer["inval"])


class Tiles(Base):
    def test_bands_numbers_and_changes(self):
        self.add("tile.docx", DOCX)
        p = self.editing("tile.docx")
        pixels = p.tile(*TILE)
        first = p.last_tile
        self.assertEqual(first.sent, [True] * 16)
        # Each band's number and code are the ones its pixels give.
        for i, data in enumerate(pc.split_bands(pixels, 512, 512)):
            self.assertEqual(first.numbers[i], pc.band_number(data), "band %d" % i)
            self.assertEqual(first.coded[i], pc.encode_run(data), "band %d" % i)
        raw = p.tile_raw(*TILE)
        self.assertEqual(raw.status, 200)
        self.assertEqual(raw.headers.get("content-type"), "application/octet-stream")
        self.assertEqual(raw.headers.get("cache-control"), "no-store")
        self.assertEqual(len(raw.body), 512 * 512 * 4)
        self.assertEqual(raw.body, pixels)
        self.assertGreater(pc.ink(pixels), 100, "the tile shows no text")

        # The same tile again with its numbers: no band comes.
        self.assertEqual(p.tile(*TILE), pixels)
        self.assertEqual(p.last_tile.sent, [False] * 16)
        self.assertLessEqual(p.last_tile.size, 145)

        # A change at the top: the bands it touches come, the others do not.
        if not p.type("Wren ").get("inval"):
            p.poll(lambda e: e.get("inval"), "the typed area", timeout=10)
        changed = p.tile(*TILE)
        sent = p.last_tile.sent
        self.assertTrue(any(sent), "no band came after typing")
        self.assertFalse(all(sent), "every band came after typing a word")
        self.assertNotEqual(changed, pixels)
        # The cache rebuilds what the service paints now (LibreOffice may still paint a
        # little later, such as a spelling mark: then the next pair agrees).
        for _ in range(5):
            raw = p.tile_raw(*TILE).body
            if p.tile(*TILE) == raw:
                break
            time.sleep(0.5)
        self.assertEqual(p.last_tile.pixels, raw)

    def test_z_that_names_nothing_and_short_tiles(self):
        self.add("z.docx", DOCX)
        p = self.editing("z.docx")
        p.tile(*TILE)
        numbers = p.last_tile.numbers
        good = pc.z_of(numbers)
        upper = good.replace(next(c for c in good if c in "abcdef"),
                             next(c for c in good if c in "abcdef").upper(), 1)
        cases = [
            ("one upper-case digit", upper, [True] * 16),
            ("a length that is not a multiple of 16", good[:-1], [True] * 16),
            ("33 numbers", good + good + good[:16], [True] * 16),
            ("a letter that is not hexadecimal", "g" + good[1:], [True] * 16),
            ("only band 0 named", good[:16], [False] + [True] * 15),
            ("bands named one place off", pc.z_of(numbers[1:] + numbers[:1]),
             [numbers[(k + 1) % 16] != numbers[k] for k in range(16)]),
        ]
        part, x, y, tw, th, cw, ch = TILE
        for what, z, sent in cases:
            with self.subTest(what):
                a = p.request("GET", "tile", [("part", part), ("x", x), ("y", y), ("tw", tw),
                                              ("th", th), ("cw", cw), ("ch", ch), ("z", z)])
                self.assertEqual(a.status, 200)
                have = list(zip(numbers, pc.split_bands(p.tile_raw(*TILE).body, cw, ch)))
                t = pc.unpack_tile(a.body, cw, ch, have)
                self.assertEqual(t.sent, sent)
                self.assertEqual(t.numbers, numbers)
        # 512 x 40 pixels: two bands, the second of 8 rows.
        short = (0, 0, 0, 7680, 600, 512, 40)
        pixels = p.tile(*short)
        self.assertEqual(len(p.last_tile.numbers), 2)
        self.assertEqual(pixels, p.tile_raw(*short).body)

    def test_bad_tile_queries(self):
        self.add("bad.docx", DOCX)
        p = self.editing("bad.docx")
        base = dict(part=0, x=0, y=0, tw=7680, th=7680, cw=512, ch=512)
        cases = [
            ("canvas width 0", dict(cw=0)),
            ("canvas width 1025", dict(cw=1025, tw=15000)),
            ("canvas height 0", dict(ch=0)),
            ("part 4096", dict(part=4096)),
            ("below 1.875 twips a pixel", dict(tw=900)),
            ("above 1500 twips a pixel", dict(th=1500 * 512 + 1)),
            ("x beyond 1073741823", dict(x=1073741824)),
            ("a negative y", dict(y=-15)),
            ("a width that is no number", dict(cw="5x")),
            ("nothing at all", dict(cw=None, ch=None, tw=None, th=None)),
        ]
        for what, change in cases:
            with self.subTest(what):
                q = dict(base, **change)
                a = p.request("GET", "tile", [(k, v) for k, v in q.items() if v is not None])
                self.assertEqual(a.status, 400, a)
        self.assertEqual(p.tile_raw(*TILE).status, 200)


class Requests(Base):
    def test_refusals_change_nothing(self):
        self.add("req.docx", DOCX)
        p = self.editing("req.docx")
        text = p.select_all_text()
        p.key(KEY_LEFT)  # the selection goes, the cursor is at the start
        right = line("k", a=0, b=0, c=KEY_RIGHT)
        input_cases = [
            ("no body", b""),
            ("65 lines", "\n".join([right] * 65).encode()),
            ("above 65535 bytes", ("t=u&a=" + "x" * 65600).encode()),
            ("an unknown type", b"t=x&a=1"),
            ("Ctrl+B as a key", line("k", a=0, b=0, c=8705).encode()),
            ("F2 in a text", line("k", a=0, b=0, c=769).encode()),
            ("a surrogate character", line("k", a=0, b=0xD800, c=0).encode()),
            ("a click count of 0", line("m", a=0, b=100, c=100, d=0, e=1).encode()),
            ("a selection line without its y", b"t=s&a=0&b=10"),
            ("an unknown command", uno_line(".uno:Nope").encode()),
            ("a workbook's command", uno_line(".uno:AlignLeft").encode()),
            ("a cell value in a text", arg_line(7, "x").encode()),
            ("argument type 13", arg_line(13, "x").encode()),
            ("colour 01", arg_line(3, "01").encode()),
            ("one bad line among good ones",
             "\n".join(text_lines("QXZ") + [line("k", a=0, b=0, c=8705)] +
                       text_lines("QXZ")).encode()),
        ]
        for what, body in input_cases:
            with self.subTest(what):
                a = p.request("POST", "input", [("vs", p.vs)], body,
                              "application/x-www-form-urlencoded")
                self.assertEqual(a.status, 400, a)
        paste_cases = [
            ("empty", b""),
            ("a control character", b"a\x01b"),
            ("invalid UTF-8", b"ab\xff\xfe"),
            ("above 65535 bytes", b"y" * 65536),
        ]
        for what, body in paste_cases:
            with self.subTest("paste " + what):
                self.assertEqual(p.paste_answer(body).status, 400)
        for method, tail in (("POST", "seltext"), ("GET", "paste"), ("GET", "save"),
                             ("POST", "lists")):
            with self.subTest(method + " " + tail):
                self.assertEqual(p.request(method, tail).status, 404)
        after = p.events()
        self.assertNotIn("unsaved", after)
        self.assertEqual(p.select_all_text(), text)
        self.assertNotIn("QXZ", p.seltext())

    def test_answers(self):
        self.add("ans.docx", DOCX)
        p = self.editing("ans.docx")
        # Only the cursor moves: 64 lines are allowed and nothing is unsaved.
        moves = []
        for code in (KEY_RIGHT, KEY_RIGHT, KEY_DOWN, KEY_LEFT, KEY_UP, KEY_SHIFT | KEY_RIGHT):
            moves += key_lines(0, code)
        moves = (moves * 6)[:64]
        a = p.input_answer(moves)
        self.assertEqual(a.status, 200, a)
        self.assertEqual(a.headers.get("content-type"), "application/json; charset=utf-8")
        self.assertEqual(a.headers.get("cache-control"), "no-store")
        answer = a.json()
        for member in ("inval", "doc", "vs", "was", "gen"):
            self.assertIn(member, answer)
        self.assertGreaterEqual(answer["gen"], answer["was"])
        self.assertNotIn("unsaved", answer)
        self.assertNotIn("unsaved", p.events())

        # A paste is always a change, and its text arrives.
        for text in ("Pasted pelicans", " and more"):
            a = p.paste_answer(text.encode())
            self.assertEqual(a.status, 200, a)
            self.assertTrue(a.body.endswith(b',"unsaved":true}'), a.body)
        self.assertIn("Pasted pelicans and more", p.select_all_text())
        # A poll that names the view's state number gets no cursor; one that names 2^32
        # counts as 0 and gets it.
        e = p.poll(lambda e: "cur" not in e, "a poll without the cursor", timeout=10)
        a = p.request("GET", "events", [("vs", 1 << 32)])
        self.assertEqual(a.status, 200)
        self.assertIn("cur", a.json())
        self.assertGreaterEqual(a.json()["gen"], e["gen"])

        lists = p.lists()
        self.assertEqual(sorted(lists), ["fonts", "styles"])
        self.assertIn("DejaVu Sans", lists["fonts"])
        self.assertGreater(len(lists["styles"]), 3)
        for names in lists.values():
            self.assertLessEqual(len(names), 600)
            self.assertNotIn("", names)
        pages = p.pages()["p"]
        self.assertEqual(len(pages) % 4, 0)
        self.assertGreaterEqual(len(pages), 4)
        self.assertTrue(all(isinstance(v, int) and 0 <= v <= 1073741823 for v in pages))
        self.assertGreater(pages[2], 0)
        self.assertGreater(pages[3], 0)


class Locks(Base):
    # A PutFile without an answer ends within the host client's scaled time limit.
    env = {"DOVREL_TEST_TIMEOUT_SCALE": "0.2"}

    def test_load_answers_by_the_host_lock(self):
        cases = [
            ("held.docx", "another-application", {"ok": False, "why": "locked"}),
            ("here.docx", "dvs-" + "Q" * 43, {"ok": False, "why": "here"}),
            ("own.docx", None, None),  # this service's own id: editing starts
        ]
        for name, lock_id, answer in cases:
            self.add(name, DOCX)
        for name, lock_id, answer in cases:
            with self.subTest(name):
                held = lock_id or self.stack.expected_lock_id(name)
                self.stack.take_lock(name, held)
                since = self.stack.last_seq()
                p = self.stack.page(name)
                self.pages.append(p)
                got = p.load()
                if answer:
                    self.assertEqual(got, answer)
                    self.assertNotIn("GetFile", [op for op, _ in self.ops(name, since)])
                else:
                    self.assertTrue(got.get("ok"), got)
                    self.assertIn(("Lock", 200), self.ops(name, since))
                self.assertEqual(self.stack.lock(name), held)

    def test_restart_takes_its_locks_over(self):
        self.add("restart.docx", DOCX)
        p = self.editing("restart.docx")
        p.type("Before the restart ")
        lock_id = self.stack.lock("restart.docx")
        self.assertRegex(lock_id, pc.LOCK_ID)
        since = self.stack.last_seq()
        p.close_connection()
        self.stack.stop_service()
        # A stop leaves the file locked on the host.
        self.assertNotIn("Unlock", [op for op, _ in self.ops("restart.docx", since)])
        self.assertEqual(self.stack.lock("restart.docx"), lock_id)
        self.stack.start_service()
        q = self.editing("restart.docx")
        self.assertIn(("Lock", 200), self.ops("restart.docx", since))
        self.assertEqual(self.stack.lock("restart.docx"), lock_id)
        q.type("After ")
        self.assertEqual(q.save(), {"ok": True})

    def test_put_file_failures(self):
        self.add("put.docx", DOCX)
        p = self.editing("put.docx")
        p.type("Unsaved ibis ")
        cases = [
            (dict(status=409, headers=[["X-WOPI-Lock", "someone-else"]]), "conflict"),
            (dict(status=412), "host"),
            (dict(status=413), "size"),
            (dict(status=500), "host"),
            (dict(status=403), "denied"),
            (dict(never=True), "host"),
        ]
        for rule, why in cases:
            with self.subTest(rule=rule):
                start = len(self.stack.log())
                self.stack.force(op="PutFile", **rule)
                self.assertEqual(p.save(), {"ok": False, "why": why})
                self.assertTrue(self.log_since("PutFile failed", start),
                                self.stack.log()[start:][-2000:])
                self.assertTrue(p.events().get("unsaved"))
                self.assertEqual(self.stack.control("GET", "force")["forced"], [])
        self.assertEqual(p.save(), {"ok": True})
        self.assertNotIn("unsaved", p.events())
        self.assertIn("Unsaved ibis", pc.stored_text(os.path.join(self.stack.docs, "put.docx")))


class Refresh(Base):
    """The lock's refresh, with both of its intervals (ten minutes, and a minute after a
    failure) shortened through the service's test setting."""

    INTERVAL_S = 1.5
    env = {"DOVREL_TEST_LOCK_REFRESH_MS": str(int(INTERVAL_S * 1000))}

    def wait_refresh(self):
        time.sleep(self.INTERVAL_S + 0.3)

    def test_dropped_and_taken_locks(self):
        cases = [
            ("kept.docx", "drop", None),
            ("changed.docx", "drop and change", "editing ended: the host had dropped"),
            ("taken.docx", "take", "editing ended: another application holds"),
        ]
        pages = {}
        for name, what, _ in cases:
            self.add(name, DOCX)
            pages[name] = self.editing(name)
        own = {name: self.stack.lock(name) for name, _, _ in cases}
        start = len(self.stack.log())
        for name, what, _ in cases:
            if what.startswith("drop"):
                self.stack.drop_lock(name)
            else:
                self.stack.take_lock(name)
            if what == "drop and change":
                with open(os.path.join(self.stack.docs, name), "ab") as f:
                    f.write(b"\0")
        self.wait_refresh()
        for name, what, ended in cases:
            with self.subTest(what):
                a = pages[name].events_answer()
                if ended:
                    if a.status == 200:  # the refresh ends it; the next request says so
                        a = pages[name].events_answer()
                    self.assertEqual(a.status, 410, a)
                    self.assertEqual(a.json(), {"ok": False, "ended": True, "saved": -1,
                                                "why": "host"})
                    self.assertTrue(self.log_since(ended, start), self.stack.log()[start:])
                else:
                    self.assertEqual(a.status, 200, a)
                    self.assertTrue(self.log_since("taken again, the file is unchanged",
                                                   start), self.stack.log()[start:])
                    self.assertEqual(self.stack.lock(name), own[name])
                    pages[name].type("Still editing ")
                    self.assertEqual(pages[name].save(), {"ok": True})
        # The other application's lock stays; the changed file's lock is given back.
        self.assertEqual(self.stack.lock("taken.docx"), "another-application")
        for name in ("changed.docx", "taken.docx"):
            pages[name].close()
        self.assertIsNone(self.stack.lock("changed.docx"))
        self.assertEqual(self.stack.lock("taken.docx"), "another-application")

    def test_refresh_failures_are_tried_again(self):
        self.add("refresh.docx", DOCX)
        p = self.editing("refresh.docx")
        self.wait_refresh()
        p.events()
        since = self.stack.last_seq()
        start = len(self.stack.log())
        self.stack.force(op="RefreshLock", status=500)
        self.wait_refresh()
        self.assertEqual(p.events_answer().status, 200)
        self.assertEqual(self.ops("refresh.docx", since), [("RefreshLock", 500)])
        self.assertTrue(self.log_since("WOPI lock refresh failed", start),
                        self.stack.log()[start:])
        # Not again at once; after the interval again, and it holds.
        p.events()
        self.assertEqual(self.ops("refresh.docx", since), [("RefreshLock", 500)])
        self.wait_refresh()
        p.events()
        self.assertEqual(self.ops("refresh.docx", since), [("RefreshLock", 500),
                                                           ("RefreshLock", 200)])
        p.type("Refreshed ")
        self.assertEqual(p.save(), {"ok": True})


class Farm(unittest.TestCase):
    def setUp(self):
        needs_stack()
        if not pc.haproxy():
            raise unittest.SkipTest("haproxy is not installed")
        self.farm = pc.Farm().start()
        self.pages = []

    def tearDown(self):
        for p in self.pages:
            p.close_connection()
        self.farm.close()

    def page(self, name, source):
        p = self.farm.page(name, source)
        self.pages.append(p)
        return p

    def test_one_document_one_server(self):
        sources = self.farm.wait_healthy()
        self.assertEqual(sorted(sources), ["s1", "s2"])
        self.farm.add("farm.docx", source=DOCX)
        first = self.page("farm.docx", sources["s1"])
        a = first.request("POST", "load")
        self.assertEqual(a.headers.get("x-served-by"), "s1")
        self.assertTrue(a.json().get("ok"), a)
        # The cluster lock file, named by the hash of the WOPI source address.
        h = 0x14650FB0739D0383
        for b in self.farm.wopi_src("farm.docx").encode():
            h = ((h ^ b) * 0x100000001B3) & pc.M64
        self.assertEqual(os.listdir(self.farm.cluster), ["%016x.lock" % h])

        second = self.page("farm.docx", sources["s2"])
        a = second.request("POST", "load")
        self.assertEqual(a.headers.get("x-served-by"), "s2")
        self.assertEqual(a.json(), {"ok": False, "why": "farm"})
        self.assertIn("the document is being edited on another server", self.farm.log(1))

        first.events()
        first.type("Farmed geese ")
        self.assertEqual(first.request("POST", "save").headers.get("x-served-by"), "s1")
        self.assertEqual(first.close().status, 200)
        self.assertIsNone(self.farm.lock("farm.docx"))

        third = self.page("farm.docx", sources["s2"])
        answer = third.load()
        self.assertTrue(answer.get("ok"), answer)
        third.events()
        self.assertIn("Farmed geese", third.select_all_text())
        self.assertEqual(third.save(), {"ok": True})


if __name__ == "__main__":
    unittest.main()
