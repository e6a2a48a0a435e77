"""The editor's and the reading view's page, as dovrelsvc answers a host's form POST: the
headers and their policy, the body's attributes for each of the four kinds, every template
key filled in the page's language, the element ids the script uses, the script's texts as
one JSON element equal to the translation's, and the host's strings (a hostile file name
and brand) coming out as text, never as markup.

The page itself needs no worker (the script opens the document once it runs), so these
tests run the real service and test host without LibreOffice doing anything."""

import html
import html.parser
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "view"))
import viewfix  # noqa: E402

TOP = viewfix.TOP
POLICY = ("default-src 'none'; style-src 'self'; script-src 'self'; connect-src 'self'; "
          "img-src 'self' blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'self' ")
STATE_NAMES = {
    "Bold", "Italic", "Underline", "Strikeout", "SuperScript", "SubScript", "CharFontName",
    "FontHeight", "Color", "CharBackColor", "LeftPara", "CenterPara", "RightPara",
    "JustifyPara", "DefaultBullet", "DefaultNumbering", "StyleApply", "Undo", "Redo", "Cut",
    "Copy", "StatePageNumber", "StateWordCount", "ModifiedStatus", "AlignLeft",
    "AlignHorizontalCenter", "AlignRight", "WrapText", "ToggleMergeCells",
    "NumberFormatCurrency", "NumberFormatPercent", "NumberFormatDate", "BackgroundColor",
    "StateTableCell", "RowColSelCount"}
ACTIONS = {"save", "paste", "copy", "cut", "selectall", "color", "mark", "fill", "print",
           "zoomin", "zoomout", "zoom100", "fit", "zoomflip", "more"}

# The ids the script looks for, by kind of page.
COMMON_IDS = ["paper", "sheet", "cv", "wait", "ended", "status", "ribbon", "tab-file",
              "tab-view", "p-file", "p-view", "pal", "z-val", "about"]
EDITOR_IDS = ["keys", "tab-home", "p-home", "b-more", "b-save"]
TEXT_EDITOR_IDS = ["f-name", "f-size", "f-style", "c-color", "c-mark", "s-page", "s-words",
                   "b-bold", "b-ital"]
SHEET_IDS = ["grid", "corner", "colhdr", "rowhdr", "fbar", "namebox", "fx", "s-sheets",
             "s-count", "s-sum"]
SHEET_EDITOR_IDS = ["f-name", "f-size", "c-color", "c-fill", "b-addsheet", "b-merge"]
READ_IDS = ["clip"]
READ_TEXT_IDS = ["s-page", "s-words"]


def catalog(tag):
    """The texts of a translation by key, from lang/<tag>.po (English: the template)."""
    name = "dovrelui.pot" if tag == "en-US" else tag + ".po"
    with open(os.path.join(TOP, "lang", name), encoding="utf-8") as f:
        text = f.read()
    out = {}
    for block in re.split(r"\n\s*\n", text):
        fields = {}
        current = None
        for line in block.splitlines():
            if line.startswith("#"):
                continue
            m = re.match(r'(msgctxt|msgid|msgstr) (".*")$', line)
            if m:
                current = m.group(1)
                fields[current] = json.loads(m.group(2))
            elif line.startswith('"') and current:
                fields[current] += json.loads(line)
        if "msgctxt" in fields:
            out[fields["msgctxt"]] = fields.get("msgstr") or fields["msgid"]
    return out


class Page(html.parser.HTMLParser):
    """The parts of a page the tests look at: elements by id, the texts of chosen
    elements, the script elements and the attributes of html and body."""

    VOID = {"img", "input", "link", "meta", "br", "use", "path"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.ids = {}
        self.duplicates = []
        self.elements = []  # (tag, attrs) in document order
        self.texts = {}     # "title", ids, "header .doc", ... -> text
        self.scripts = []   # (attrs, text)
        self.stack = []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.elements.append((tag, a))
        if "id" in a:
            if a["id"] in self.ids:
                self.duplicates.append(a["id"])
            self.ids[a["id"]] = (tag, a)
        if tag not in self.VOID:
            key = a.get("id") or ("doc" if a.get("class") == "doc" else tag)
            self.stack.append([tag, a, key, []])

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in self.VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        while self.stack:
            t, a, key, parts = self.stack.pop()
            text = "".join(parts)
            if self.stack:
                self.stack[-1][3].append(text)
            if t == "script":
                self.scripts.append((a, text))
            self.texts.setdefault(key, text)
            if t == tag:
                break

    def handle_data(self, data):
        if self.stack:
            self.stack[-1][3].append(data)

    def first(self, tag):
        return next(a for t, a in self.elements if t == tag)


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not viewfix.SVC:
            raise unittest.SkipTest("DOVREL_SVC is not set")
        cls.svc = viewfix.Service("EnableEditing = 1\n").start()
        for name in ("notes.docx", "book.xlsx", "deck.pptx"):
            cls.svc.add(name, content=b"PK\x03\x04 never opened by these tests")
        cls.svc.add("scan.pdf", content=b"%PDF-1.4 never opened")
        # The frame ancestors every page of a WOPI host carries, from the PDF view page.
        st, headers, _ = cls.svc.open("scan.pdf")
        assert st == 200
        cls.ancestors = headers["content-security-policy"].split("frame-ancestors 'self' ", 1)[1]

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def page(self, name, mode, language=None, query=()):
        headers = {"Accept-Language": language} if language else None
        st, h, body = self.svc.open(name, mode=mode, headers=headers, query=query)
        self.assertEqual(st, 200, body[:2000])
        return h, body.decode("utf-8"), Page(body.decode("utf-8"))


class Kinds(Base):
    """Each of the four pages: headers, body attributes, ids, filled keys, texts."""

    CASES = [
        # file, mode, body class, data-kind, data-mode, ids, the opening text's key
        ("notes.docx", "edit", "frame edit", None, None,
         COMMON_IDS + EDITOR_IDS + TEXT_EDITOR_IDS, "ed.opening_the_document"),
        ("book.xlsx", "edit", "frame edit", "sheet", None,
         COMMON_IDS + EDITOR_IDS + SHEET_IDS + SHEET_EDITOR_IDS, "ed.opening_the_workbook"),
        ("notes.docx", "view", "frame edit read", None, "read",
         COMMON_IDS + READ_IDS + READ_TEXT_IDS, "ed.opening_the_document"),
        ("book.xlsx", "view", "frame edit read", "sheet", "read",
         COMMON_IDS + READ_IDS + SHEET_IDS, "ed.opening_the_workbook"),
    ]

    def test_the_four_pages(self):
        en = catalog("en-US")
        js = {k: v for k, v in en.items() if k.startswith("js.")}
        for name, mode, cls, kind, read, ids, opening in self.CASES:
            with self.subTest(name=name, mode=mode):
                headers, text, page = self.page(name, mode)
                self.assertEqual(headers["content-security-policy"], POLICY + self.ancestors)
                self.assertEqual(headers["cache-control"], "no-store")
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertNotIn("x-ua-compatible", headers)
                html_ = page.first("html")
                self.assertEqual((html_.get("lang"), html_.get("dir")), ("en-US", None))
                body = page.first("body")
                self.assertEqual(body["class"], cls)
                self.assertEqual(body.get("data-kind"), kind)
                self.assertEqual(body.get("data-mode"), read)
                self.assertRegex(body["data-sid"], r"^[A-Za-z0-9_-]{43}$")
                self.assertRegex(body["data-product"], r"^Dovrel \d+\.\d+\.\d+$")
                self.assertEqual(page.texts["title"], name)
                sheets = [a["href"] for t, a in page.elements if t == "link" and a.get("rel") == "stylesheet"]
                self.assertEqual([s.rsplit("/", 1)[1] for s in sheets], ["viewer.css", "editor.css"])

                # The ids the script uses, once each; every template key filled.
                self.assertEqual([i for i in ids if i not in page.ids], [])
                self.assertEqual(page.duplicates, [])
                self.assertNotIn("{{", text)
                self.assertEqual(page.texts["wait"], en[opening])
                self.assertEqual(page.ids["namebox"][1].get("maxlength") if kind else "21", "21")
                if kind and read:
                    self.assertIn("readonly", page.ids["fx"][1])
                    self.assertEqual(page.ids["fx"][1]["title"], en["ed.cell_content_read"])
                # Controls name only actions and states there are.
                for tag, a in page.elements:
                    if "data-do" in a:
                        self.assertIn(a["data-do"], ACTIONS)
                    for attr in ("data-state", "data-able"):
                        if attr in a:
                            self.assertIn(a[attr], STATE_NAMES)
                    if "data-uno" in a:
                        self.assertRegex(a["data-uno"], r"^\.uno:[A-Za-z]+$")
                # The tab open at start: Home in an editor, View in a reading view.
                open_tab = "view" if read else "home"
                for t in ("file", "home", "view"):
                    if "tab-" + t in page.ids:
                        self.assertEqual(page.ids["tab-" + t][1]["aria-selected"],
                                         "true" if t == open_tab else "false")
                        self.assertEqual("hidden" in page.ids["p-" + t][1], t != open_tab)

                # The script's texts, then the deferred script, and nothing else runs.
                scripts = page.scripts
                self.assertEqual(len(scripts), 2, scripts)
                self.assertEqual(scripts[0][0], {"type": "application/json", "id": "ui-texts"})
                self.assertEqual(json.loads(scripts[0][1]), js)
                self.assertEqual(set(scripts[1][0]), {"src", "defer"})
                self.assertTrue(scripts[1][0]["src"].endswith("/editor.js"))
                self.assertNotIn(" style=", text)
                self.assertNotRegex(text, r"<[^>]* on[a-z]+=")

                # The header bar: Print and the host's edit page for a reading view, the
                # Save button for an editor; Close for both.
                sid = body["data-sid"]
                if read:
                    links = {a.get("class"): a for t, a in page.elements if t == "a"}
                    self.assertEqual(links["print"]["href"], "/dv/s/%s/view.pdf" % sid)
                    self.assertEqual(links["print"]["target"], "_blank")
                    self.assertEqual(links["print"]["title"], en["bar.print.tip"])
                    self.assertIn("action=edit", links["edit"]["href"])
                    self.assertEqual(links["edit"]["target"], "_top")
                    self.assertNotIn("b-save", page.ids)
                else:
                    self.assertEqual(page.texts["b-save"], en["bar.save"])
                    self.assertEqual(page.ids["b-save"][1]["title"], en["bar.save.tip"])
                    self.assertNotIn('class="print"', text)
                    self.assertNotIn('class="edit"', text)
                self.assertIn('<a class="close" href="http://127.0.0.1:%d/" target="_top"'
                              % self.svc.host_port, text)

    def test_pages_that_are_not_this_page(self):
        # A presentation's reading view, an embedded view and a PDF keep the PDF view page.
        for name, query in (("deck.pptx", ()), ("notes.docx", [("embed", "1")]),
                            ("scan.pdf", ())):
            with self.subTest(name=name):
                _, text, page = self.page(name, "view", query=query)
                self.assertIsNotNone(viewfix.frame_src(text.encode()), text[:1500])
                self.assertNotIn("edit", page.first("body")["class"])
                self.assertEqual(page.scripts, [])

    def test_read_only_reason_in_the_reading_view(self):
        # Edit asked for a file the host will not let be changed: the reading view says why.
        self.svc.flags("notes.docx", ReadOnly=True)
        try:
            _, text, page = self.page("notes.docx", "edit")
        finally:
            self.svc.flags("notes.docx", ReadOnly=None)
        self.assertEqual(page.first("body")["class"], "frame edit read")
        self.assertIn('<span class="note">Read-only: the document library says the file is '
                      'read-only</span>', text)
        self.assertNotIn('class="edit"', text)  # the host's edit page only goes with a view


class Languages(Base):
    """German and Arabic pages: the template keys, the header's texts and the script's
    texts in the page's language, and the direction of a right-to-left one."""

    def test_translated_pages(self):
        for tag, rtl in (("de-DE", False), ("ar-SA", True)):
            tr = catalog(tag)
            for name, mode in (("notes.docx", "edit"), ("book.xlsx", "view")):
                with self.subTest(tag=tag, name=name):
                    headers, text, page = self.page(name, mode, language=tag)
                    self.assertIn("Accept-Language", headers.get("vary", ""))
                    h = page.first("html")
                    self.assertEqual(h["lang"], tag)
                    self.assertEqual(h.get("dir"), "rtl" if rtl else None)
                    self.assertEqual(page.texts["tab-file"], tr["ed.file"])
                    self.assertEqual(page.texts["tab-view"], tr["ed.view"])
                    self.assertEqual(page.texts["wait"], tr["ed.opening_the_document"]
                                     if name.endswith(".docx") else tr["ed.opening_the_workbook"])
                    self.assertEqual(page.ids["z-val"][1]["title"],
                                     tr["ed.zoom_toggle_tip"] if mode == "edit"
                                     else tr["ed.zoom_100_sheet"])
                    if mode == "edit":
                        self.assertEqual(page.texts["b-save"], tr["bar.save"])
                    else:
                        self.assertIn(">%s</a>" % tr["bar.print"].replace("&", "&amp;"), text)
                    texts = json.loads(page.scripts[0][1])
                    self.assertEqual(texts, {k: v for k, v in tr.items() if k.startswith("js.")})
                    self.assertNotIn("{{", text)


class HostStrings(Base):
    """What the host names comes out as text: a file name made to end the title, the JSON
    element or an attribute, and a brand made of markup."""

    NAME = "a</script><script>alert(1)</script>\"'<b>&amp; x.docx"
    BRAND = "<img src=x onerror=alert(2)>&\"brand\""

    def test_hostile_file_name_and_brand(self):
        self.svc.flags("notes.docx", BaseFileName=self.NAME, BreadcrumbBrandName=self.BRAND)
        try:
            for mode in ("edit", "view"):
                with self.subTest(mode=mode):
                    _, text, page = self.page("notes.docx", mode)
                    self.assertEqual(page.texts["title"], self.NAME)
                    self.assertEqual(page.texts["doc"], self.NAME)
                    # Only the two script elements of the page, both ours.
                    self.assertEqual(len(page.scripts), 2)
                    self.assertEqual(text.count("<script"), 2)
                    self.assertEqual(text.count("</script>"), 2)
                    self.assertNotIn("<b>", text)
                    self.assertNotIn("<img src=x", text)
                    json.loads(page.scripts[0][1])
                    if mode == "view":
                        brand = re.search(r'<span class="brand">([^<]*)</span>', text)
                        self.assertIsNotNone(brand, text[:2000])
                        self.assertEqual(html.unescape(brand.group(1)), self.BRAND)
                    else:
                        self.assertNotIn('class="brand"', text)
        finally:
            self.svc.flags("notes.docx", BaseFileName=None, BreadcrumbBrandName=None)


def tearDownModule():
    viewfix.cleanup_module()


if __name__ == "__main__":
    unittest.main()
