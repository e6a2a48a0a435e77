"""The view flow end to end: the real dovrelsvc and the real test WOPI host over loopback.

A host's form POST to /dv/view (and /dv/edit) becomes a session and its frame page, whose
inner address /dv/s/<id>/view.pdf answers the document as a PDF prepared once by a
conversion job; every refusal is a page with a reference that the service's log line and
the host's recorded X-WOPI-CorrelationId carry too. Each class is one CTest test, so they
run side by side; each has its own service, host and folders."""

import concurrent.futures
import os
import re
import sys
import time
import unittest
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewfix  # noqa: E402
from viewfix import frame_src, page_reference, pdf_text  # noqa: E402

MIB = 1 << 20


def tearDownModule():
    viewfix.cleanup_module()


def long_docx(path, paragraphs):
    """A plain docx long enough that LibreOffice needs many seconds to lay it out."""
    ct = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
          'package/2006/content-types"><Default Extension="rels" ContentType="application/'
          'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" '
          'ContentType="application/xml"/><Override PartName="/word/document.xml" '
          'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.'
          'document.main+xml"/></Types>')
    rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
            'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="'
            'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'officeDocument" Target="word/document.xml"/></Relationships>')
    para = '<w:p><w:r><w:t>Line %d of a document that keeps the layout busy.</w:t></w:r></w:p>'
    doc = ('<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.'
           'openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
           "".join(para % i for i in range(paragraphs)) + "</w:body></w:document>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", ct)
        z.writestr("_rels/.rels", rels)
        z.writestr("word/document.xml", doc)


class Base(unittest.TestCase):
    settings = ""
    threads = 4
    env = None

    @classmethod
    def setUpClass(cls):
        if not viewfix.SVC:
            raise unittest.SkipTest("DOVREL_SVC is not set")
        # Views stay on the PDF view page these tests are about (tests/editpage has the
        # reading views).
        cls.svc = viewfix.Service("ReadingViewDocuments = 0\n" + cls.settings, cls.threads,
                                  cls.env).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def assertPage(self, answer, status, *texts):
        st, headers, body = answer
        self.assertEqual(st, status, body[:2000])
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertIn("frame-ancestors 'self' ", headers.get("content-security-policy", ""))
        for t in texts:
            self.assertIn(t.encode(), body)
        return body

    def assertReferenced(self, body, log_text, op=None):
        """The page's reference is on the log line with log_text and, when op is given,
        was the correlation id of the host's request of that operation."""
        ref = page_reference(body)
        self.assertIsNotNone(ref, body)
        lines = self.svc.log_wait(log_text)
        self.assertTrue([l for l in lines if l.endswith(" [ref %s]" % ref)],
                        "no %r line with [ref %s]:\n%s" % (log_text, ref, "\n".join(lines)))
        if op:
            self.assertIn(ref, self.svc.correlation_ids(op))
        return ref

    def view_pdf(self, name, **kw):
        st, _, page = self.svc.open(name, **kw)
        self.assertEqual(st, 200, page[:2000])
        src = frame_src(page)
        self.assertIsNotNone(src, page)
        return src, self.svc.request("GET", src)


class Documents(Base):
    """Every kind of document the demo shows becomes a PDF that carries its text."""

    def test_each_kind_is_shown_as_pdf(self):
        smp = viewfix.samples()
        cases = [
            ("field-notes.docx", "Field notes from the orchard survey"),
            ("field-notes.odt", "Field notes from the orchard survey"),
            ("field-notes.pdf", "Field notes from the orchard survey"),
            ("harvest-budget.xlsx", "Picking crates"),
            ("harvest-budget.ods", "Picking crates"),
            ("season-review.pptx", "Season review"),
            ("season-review.odp", "Season review"),
        ]
        for name, text in cases:
            with self.subTest(name=name):
                self.svc.add(name, source=os.path.join(smp, name))
                src, (st, headers, body) = self.view_pdf(name)
                self.assertEqual(st, 200, body[:500])
                self.assertEqual(headers["content-type"], "application/pdf")
                self.assertEqual(headers["cache-control"], "no-store")
                self.assertEqual(headers["content-security-policy"].split(" ")[:2],
                                 ["frame-ancestors", "'self'"])
                stem = name.rsplit(".", 1)[0]
                self.assertEqual(headers["content-disposition"],
                                 "inline; filename=\"%s.pdf\"; filename*=UTF-8''%s.pdf"
                                 % (stem, stem))
                self.assertTrue(body.startswith(b"%PDF-"))
                self.assertIn(text.lower(), " ".join(pdf_text(body).split()).lower())

    def test_the_document_is_prepared_once_per_session(self):
        name = self.svc.add("once.docx", source=os.path.join(viewfix.samples(),
                                                               "field-notes.docx"))
        self.svc.control("DELETE", "requests")
        st, _, page = self.svc.open(name)
        self.assertEqual(st, 200, page[:2000])
        src = frame_src(page)
        # Two first requests at once: one prepares, the other waits for its result.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first, again = pool.map(lambda _: self.svc.request("GET", src), range(2))
        self.assertEqual(first[0], 200)
        self.assertEqual(again[0], 200)
        self.assertEqual(first[2], again[2])
        gets = [r for r in self.svc.requests() if r["op"] == "GetFile"]
        self.assertEqual(len(gets), 1)
        # A new session prepares again: sessions do not share their PDF.
        _, third = self.view_pdf(name)
        self.assertEqual(third[0], 200)
        self.assertEqual(len([r for r in self.svc.requests() if r["op"] == "GetFile"]), 2)

    def test_frame_page(self):
        name = self.svc.add("a <b> & c.docx", source=os.path.join(viewfix.samples(),
                                                                   "field-notes.docx"))
        st, headers, page = self.svc.open(name)
        self.assertPage((st, headers, page), 200,
                        '<body class="frame">', '<span class="doc">a &lt;b&gt; &amp; c.docx</span>',
                        '<span class="brand">Test library</span>', '<a class="close" href="',
                        "Preparing the document")
        self.assertNotIn(b"<a class=\"edit\"", page)  # EnableEditing is off
        self.assertRegex(page, rb'<iframe src="/dv/s/[A-Za-z0-9_-]{43}/view\.pdf" '
                               rb'title="a &lt;b&gt; &amp; c\.docx"></iframe>')
        # Embedded: no header, and the class says so.
        st, _, page = self.svc.open(name, query=[("embed", "1")])
        self.assertIn(b'<body class="frame embed">', page)
        self.assertNotIn(b"<header>", page)

    def test_pdf_file_names(self):
        pdf = os.path.join(viewfix.samples(), "field-notes.pdf")
        cases = [
            (".pdf", "inline; filename=\".pdf.pdf\"; filename*=UTF-8''.pdf.pdf"),
            ('Ü "50%" a\\b.x.pdf',
             "inline; filename=\"__ _50__ a_b.x.pdf\"; "
             "filename*=UTF-8''%C3%9C%20%2250%25%22%20a%5Cb.x.pdf"),
            # A host's name that would end the header and start another.
            ("a\r\nSet-Cookie: x=1;.pdf",
             "inline; filename=\"a__Set-Cookie: x=1;.pdf\"; "
             "filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1%3B.pdf"),
        ]
        for i, (name, want) in enumerate(cases):
            with self.subTest(name=name):
                item = self.svc.add("named-%d.pdf" % i, source=pdf)
                self.svc.flags(item, BaseFileName=name)
                _, (st, headers, _) = self.view_pdf(item)
                self.assertEqual(st, 200)
                self.assertEqual(headers["content-disposition"], want)
                self.assertNotIn("set-cookie", headers)

    def test_unknown_session(self):
        st, _, body = self.svc.request("GET", "/dv/s/" + "A" * 43 + "/view.pdf")
        self.assertEqual(st, 404)
        self.assertIn(b"Not found", body)


class Refusals(Base):
    """The checks of the POST, each with its status and texts, in their order."""

    settings = 'MaxFileSizeMB = 1\nEnableEditing = 1\nEnableOneNote = 1\n'

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc.add("doc.docx", source=os.path.join(viewfix.samples(), "field-notes.docx"))
        cls.src = cls.svc.wopi_src("doc.docx")

    def setUp(self):
        self.reset("doc.docx")
        self.svc.control("DELETE", "force")

    def reset(self, name):
        self.svc.control("POST", "flags", {"file": name, "reset": True})

    def form(self, item="doc.docx", **over):
        t = self.svc.token(item)
        f = {"access_token": t["access_token"], "access_token_ttl": t["access_token_ttl"]}
        f.update(over)
        return [(k, v) for k, v in f.items() if v is not None]

    def test_request_checks(self):
        src = self.src
        long_form = self.form() + [("pad", "x" * 70000)]
        cases = [
            # (method, query, form, content type, status, title, message)
            ("GET", None, None, None, 405, "Method not allowed",
             "This address is opened by a WOPI host with a form POST"),
            ("POST", [("WOPISrc", src)], long_form, "application/x-www-form-urlencoded", 413,
             "Request too large", "The request body is too large."),
            ("POST", [("WOPISrc", src)], self.form(), None, 415, "Unsupported request",
             "The request must be an HTML form post."),
            ("POST", [("WOPISrc", src)], self.form(), "text/plain", 415, "Unsupported request",
             "HTML form post"),
            ("POST", [("WOPISrc", src)], self.form(), "application/x-www-form-urlencodedx", 415,
             "Unsupported request", "HTML form post"),
            ("POST", [("WOPISrc", src), ("wopisrc", src + "x")], self.form(), "F", 400,
             "Bad request", "WOPISrc is malformed or given twice."),
            ("POST", "WOPISrc=%zz", self.form(), "F", 400, "Bad request",
             "WOPISrc is malformed or given twice."),
            ("POST", [], self.form(), "F", 400, "Bad request", "WOPISrc is missing."),
            ("POST", [("WOPISrc", src)], self.form(access_token=None), "F", 400, "Bad request",
             "The access token is missing."),
            ("POST", [("WOPISrc", src)], self.form(access_token=""), "F", 400, "Bad request",
             "The access token is missing."),
            # A token with control bytes could only go out as a broken header: malformed.
            ("POST", [("WOPISrc", src)], self.form(access_token="tok\r\nX-Evil: 1"), "F", 400,
             "Bad request", "The access token is missing."),
            ("POST", [("WOPISrc", src)], self.form(access_token="tok\x7f"), "F", 400,
             "Bad request", "The access token is missing."),
            ("POST", [("WOPISrc", src)], self.form(access_token_ttl="12x"), "F", 400,
             "Bad request", "access_token_ttl is malformed."),
            ("POST", [("WOPISrc", src)], self.form(access_token_ttl=""), "F", 400,
             "Bad request", "access_token_ttl is malformed."),
            ("POST", [("WOPISrc", src)], self.form(access_token_ttl=str(int(time.time() * 1000) - 60000)),
             "F", 401, "Access expired", "The access token has expired."),
        ]
        for method, query, form, ctype, status, title, message in cases:
            with self.subTest(status=status, message=message, ctype=ctype, query=query):
                if ctype == "F":
                    ctype = "application/x-www-form-urlencoded"
                if method == "GET":
                    answer = self.svc.request("GET", "/dv/view?WOPISrc=" + urllib.parse.quote(src))
                    self.assertEqual(answer[1].get("allow"), "POST")
                else:
                    answer = self.svc.post("/dv/view", query, form, content_type=ctype)
                body = self.assertPage(answer, status, title, message)
                # No host was asked, so no reference was made.
                self.assertNotIn(b'class="ref"', body)

    def test_accepted_forms(self):
        src = self.src
        cases = [
            ([("WOPISrc", src)], self.form(), "application/x-www-form-urlencoded;charset=UTF-8"),
            ([("WOPISrc", src)], self.form(), "APPLICATION/X-WWW-FORM-URLENCODED"),
            ([("WOPISrc", src)], self.form(), "application/x-www-form-urlencoded charset"),
            ([("WOPISrc", src), ("WOPISRC", src)], self.form(), "application/x-www-form-urlencoded"),
            ([("WOPISrc", src)], self.form(access_token_ttl="0"), "application/x-www-form-urlencoded"),
            ([("WOPISrc", src)], self.form(access_token_ttl=None), "application/x-www-form-urlencoded"),
        ]
        for query, form, ctype in cases:
            with self.subTest(ctype=ctype, query=query, form=form):
                st, _, page = self.svc.post("/dv/view", query, form, content_type=ctype)
                self.assertEqual(st, 200, page[:1500])
                self.assertIsNotNone(frame_src(page))

    def test_wopisrc_refusals_are_logged_with_the_reference(self):
        base = "http://127.0.0.1:%d" % self.svc.host_port
        cases = [
            ("no address", 400, "WOPISrc is not a valid address.", "rejected WOPISrc: "),
            ("http://localhost:%d/wopi/files/abc" % self.svc.host_port, 403,
             "This server does not serve documents for this host.",
             "WOPI host not in AllowedHosts: http://localhost:%d" % self.svc.host_port),
        ] + [
            (base + path, 400, "WOPISrc is not a valid address.",
             "rejected WOPISrc: WOPISrc is not the address of a WOPI file (.../wopi*/files/<id>)")
            for path in ("/wopi/files/", "/wopi/files/a%2Fb", "/wopi/files/a%5cb",
                         "/wopi/%2E%2e/files/abc", "/wopi/./files/abc", "/library/files/abc",
                         "/wopi/folders/abc")
        ]
        for src, status, message, line in cases:
            with self.subTest(src=src):
                answer = self.svc.post("/dv/view", [("WOPISrc", src)], self.form())
                body = self.assertPage(answer, status, message)
                self.assertReferenced(body, line)

    def test_a_sharepoint_style_path_reaches_the_host(self):
        src = "http://127.0.0.1:%d/_vti_bin/wopi.ashx/files/abc" % self.svc.host_port
        answer = self.svc.post("/dv/view", [("WOPISrc", src)], self.form())
        # The host serves /wopi only: its 404 shows that the path passed the check.
        body = self.assertPage(answer, 404, "Not found", "The document no longer exists.")
        self.assertReferenced(body, "CheckFileInfo failed", op=None)

    def test_host_failures(self):
        cases = [
            (401, 403, "Access denied", "The document library refused access to this document."),
            (403, 403, "Access denied", "The document library refused access"),
            (404, 404, "Not found", "The document no longer exists."),
            (500, 502, "Document library error",
             "The document library answered with an error (HTTP 500)."),
            (409, 502, "Document library error", "(HTTP 409)"),
        ]
        for host_status, status, title, message in cases:
            with self.subTest(host_status=host_status):
                self.svc.force(op="CheckFileInfo", status=host_status,
                               headers=[["X-WOPI-ServerError", "forced by the test"]])
                answer = self.svc.open("doc.docx")
                body = self.assertPage(answer, status, title, message)
                self.assertNotIn(b"forced by the test", body)
                ref = self.assertReferenced(body, "CheckFileInfo failed", op="CheckFileInfo")
                line = [l for l in self.svc.log_lines(ref) if "CheckFileInfo failed" in l][0]
                self.assertIn("forced by the test", line)

    def test_unusable_answers(self):
        for label, rule in (("not json", {"status": 200, "body": "<html>no</html>"}),
                            ("no BaseFileName", {"status": 200, "json": {"Size": 3}})):
            with self.subTest(label=label):
                self.svc.force(op="CheckFileInfo", **rule)
                body = self.assertPage(self.svc.open("doc.docx"), 502, "Document library error",
                                       "The document library sent an answer that this server "
                                       "cannot use.")
                self.assertReferenced(body, "CheckFileInfo failed", op="CheckFileInfo")

    def test_host_not_answering(self):
        dead = viewfix.free_port()
        src = "http://127.0.0.1:%d/wopi/files/abc" % dead
        body = self.assertPage(self.svc.post("/dv/view", [("WOPISrc", src)], self.form()), 502,
                               "Document library unavailable",
                               "The document library could not be reached.")
        self.assertReferenced(body, "CheckFileInfo failed")

    def test_document_checks(self):
        smp = viewfix.samples()
        self.svc.add("notes.txt", b"plain text")
        self.svc.add("exact.docx", source=os.path.join(smp, "field-notes.docx"))
        cases = [
            ("doc.docx", {"DisablePrint": True}, 403, "Restricted document"),
            ("doc.docx", {"DisableExport": True}, 403, "Restricted document"),
            ("doc.docx", {"RestrictedWebViewOnly": True}, 403, "Restricted document"),
            ("doc.docx", {"Size": MIB + 1}, 413, "Document too large"),
            ("exact.docx", {"Size": MIB}, 200, "Preparing the document"),
            ("notes.txt", {}, 415, "Unsupported file type"),
        ]
        for name, flags, status, text in cases:
            with self.subTest(name=name, flags=flags):
                self.reset(name)
                if flags:
                    self.svc.flags(name, **flags)
                body = self.assertPage(self.svc.open(name), status, text)
                if status != 200:
                    self.assertIsNotNone(page_reference(body))

    def test_edit_asked_for_view_served(self):
        self.svc.add("old.doc", source=os.path.join(viewfix.CORPUS, "office", "tika-testWORD.doc")
                     ) if os.path.exists(os.path.join(viewfix.CORPUS, "office")) else \
            self.svc.add("old.doc", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504)
        cases = [
            ("old.doc", {}, "this server does not edit this file type",
             "this server does not edit this file type (UserCanWrite=1 ReadOnly=0 "
             "WebEditingDisabled=0 SupportsLocks=1 SupportsUpdate=1)"),
            ("doc.docx", {"ReadOnly": True, "SupportsLocks": False},
             "the document library says the file is read-only; the document library does not "
             "offer locks for it",
             "the document library says the file is read-only; the document library does not "
             "offer locks for it (UserCanWrite=1 ReadOnly=1 WebEditingDisabled=0 "
             "SupportsLocks=0 SupportsUpdate=1)"),
        ]
        for name, flags, note, logged in cases:
            with self.subTest(name=name):
                self.reset(name)
                if flags:
                    self.svc.flags(name, **flags)
                st, _, page = self.svc.open(name, mode="edit")
                self.assertEqual(st, 200, page[:1500])
                self.assertIn(('<span class="note">Read-only: %s</span>' % note).encode(), page)
                self.assertIsNotNone(frame_src(page))
                lines = self.svc.log_wait("edit asked for, view served: " + logged)
                self.assertTrue(lines, self.svc.log()[-3000:])
        # Print disabled blocks the view that editing fell back to.
        self.reset("doc.docx")
        self.svc.flags("doc.docx", DisablePrint=True, ReadOnly=True)
        self.assertPage(self.svc.open("doc.docx", mode="edit"), 403, "Restricted document")

    def test_edit_link_of_the_view(self):
        # Editing allowed: the view offers the host's edit page.
        st, _, page = self.svc.open("doc.docx")
        self.assertEqual(st, 200)
        m = re.search(rb'<a class="edit" href="([^"]+)" target="_top" rel="noopener noreferrer" '
                      rb'title="Open this document for editing">Edit in browser</a>', page)
        self.assertIsNotNone(m, page)
        self.assertIn(b"action=edit", m.group(1))
        # An edit page of a host that is not allowed is dropped, and the log says why.
        self.svc.flags("doc.docx", HostEditUrl="https://elsewhere.example/edit")
        st, _, page = self.svc.open("doc.docx")
        self.assertNotIn(b'class="edit"', page)
        self.assertTrue(self.svc.log_wait(
            'view without "Edit in browser": the document library\'s edit page is no address '
            'of an allowed host [ref '))
        self.svc.flags("doc.docx", HostEditUrl=None)
        self.svc.open("doc.docx")
        self.assertTrue(self.svc.log_wait(
            'view without "Edit in browser": the document library named no edit page '
            '(no HostEditUrl) [ref '))

    def test_notebooks(self):
        os.makedirs(os.path.join(self.svc.docs, "Notebook"), exist_ok=True)
        self.svc.add("Notebook/Section.one", b"\xe4\x52\x5c\x7b" + b"\0" * 60)
        items = {i["path"]: i for i in self.svc.control("GET", "files")["items"]}
        folder = items["Notebook"]["wopi_src"]
        section = items["Notebook/Section.one"]["wopi_src"]
        cases = [
            # (WOPISrc, query, status, expected, unexpected)
            (folder, [], 200, ['/view.html" title="Notebook"',
                               "Read-only: this server shows notebooks but does not edit them yet"],
             []),
            (folder, [("edit", "0")], 200, ['/view.html"'], ['class="note"']),
            (section, [("edit", "0")], 200, ['/view.html" title="Section.one"'], []),
            (self.src, [], 415, ["Unsupported file type"], []),
        ]
        for src, query, status, expected, unexpected in cases:
            with self.subTest(src=src, query=query):
                answer = self.svc.post("/dv/onenote", [("WOPISrc", src)] + query,
                                       self.form(item=None))
                body = self.assertPage(answer, status, *expected)
                for u in unexpected:
                    self.assertNotIn(u.encode(), body)
        # A notebook has no PDF; its pages come from the notebook view.
        st, _, page = self.svc.post("/dv/onenote", [("WOPISrc", folder)], self.form(item=None))
        self.assertEqual(self.svc.request("GET", frame_src(page).replace("view.html", "view.pdf"))[0],
                         404)
        self.svc.force(op="CheckFolderInfo", status=404)
        body = self.assertPage(self.svc.post("/dv/onenote", [("WOPISrc", folder)],
                                             self.form(item=None)), 404, "The document no longer exists.")
        self.assertReferenced(body, "CheckFolderInfo failed", op="CheckFolderInfo")

    def test_pages_in_the_users_language(self):
        if "de-DE" not in " ".join(self.svc.log_lines("languages: ")):
            self.skipTest("the German catalog is not built")
        st, h, body = self.svc.post("/dv/view", [], self.form(),
                                    headers={"Accept-Language": "de-DE,de;q=0.9"})
        self.assertEqual(st, 400)
        self.assertIn(b'<html lang="de', body)
        self.assertNotIn(b"WOPISrc is missing.", body)
        self.assertEqual(h.get("vary"), "Accept-Language")


class Preparation(Base):
    """What goes wrong after the page: the download, the content, the conversion."""

    settings = "ConversionTimeoutSec = 5\n"

    def failure(self, name, text, **kw):
        src, answer = self.view_pdf(name, **kw)
        body = self.assertPage(answer, 200, "<main><p>%s</p>" % text)
        self.assertIn(("<title>%s</title>" % text).encode(), body)
        return src, body

    def test_content_that_does_not_match(self):
        rtf = b"{\\rtf1\\ansi A letter about the pear harvest.\\par}"
        self.svc.add("letter.docx", rtf)
        self.svc.add("letter.rtf", rtf)
        self.svc.add("scan.pdf", b"GIF89a not a pdf at all")
        self.svc.add("short.docx", b"P")
        cases = [
            ("letter.docx", "The file content does not match its type.",
             "content does not match the file extension: letter.docx"),
            ("short.docx", "The file content does not match its type.",
             "content does not match the file extension: short.docx"),
            ("scan.pdf", "The file is not a PDF document.", None),
        ]
        for name, text, line in cases:
            with self.subTest(name=name):
                src, body = self.failure(name, text)
                ref = page_reference(body)
                self.assertIn(ref, self.svc.correlation_ids("GetFile"))
                if line:
                    self.assertTrue(self.svc.log_wait(line))
                # Prepared once: the same answer again, without asking the host.
                gets = len(self.svc.correlation_ids("GetFile"))
                st, _, again = self.svc.request("GET", src)
                self.assertEqual(again, body)
                self.assertEqual(len(self.svc.correlation_ids("GetFile")), gets)
        # The same bytes under their own extension are converted.
        _, (st, _, pdf) = self.view_pdf("letter.rtf")
        self.assertEqual(st, 200)
        self.assertIn("pear harvest", pdf_text(pdf))

    def test_download_failure(self):
        self.svc.add("lost.docx", source=os.path.join(viewfix.samples(), "field-notes.docx"))
        self.svc.force(op="GetFile", status=500,
                       headers=[["X-WOPI-ServerError", "disk on fire"]])
        src, body = self.failure("lost.docx",
                                 "The document could not be loaded from the document library.")
        self.assertReferenced(body, "GetFile failed", op="GetFile")

    def test_conversion_time_out(self):
        path = os.path.join(self.svc.docs, "long.docx")
        long_docx(path, 60000)
        t0 = time.monotonic()
        src, body = self.failure("long.docx", "The document took too long to prepare.")
        self.assertLess(time.monotonic() - t0, 60)
        ref = page_reference(body)
        self.assertIn(ref, self.svc.correlation_ids("GetFile"))
        self.assertTrue(self.svc.log_wait("conversion timed out: long.docx after "))
        self.assertTrue([l for l in self.svc.log_lines("/view.pdf 200") if ref in l])

    def test_conversion_failure(self):
        enc = os.path.join(viewfix.CORPUS, "office", "tika-testODTEncrypted.odt")
        if not os.path.exists(enc):
            self.skipTest("corpus not found")
        self.svc.add("locked.odt", source=enc)
        src, body = self.failure("locked.odt", "The document could not be displayed. It may be "
                                 "damaged or protected by a password.")
        self.assertIn(page_reference(body), self.svc.correlation_ids("GetFile"))
        self.assertTrue(self.svc.log_wait("conversion failed: "))


class Busy(Base):
    """With Threads 4 at most three requests prepare at once; the others are asked to
    come back, and the minute's housekeeping counts them."""

    threads = 4

    def test_busy_page_and_the_minute_line(self):
        smp = viewfix.samples()
        srcs = []
        for i in range(5):
            name = self.svc.add("busy-%d.docx" % i, source=os.path.join(smp, "field-notes.docx"))
            st, _, page = self.svc.open(name)
            self.assertEqual(st, 200)
            srcs.append(frame_src(page))
        # The downloads hold the gate: each GetFile waits before the host answers.
        self.svc.force(op="GetFile", delay_ms=4000, count=5)
        with concurrent.futures.ThreadPoolExecutor(5) as pool:
            answers = list(pool.map(lambda s: self.svc.request("GET", s), srcs))
        busy = [a for a in answers if a[2].find(b"One moment") >= 0]
        done = [a for a in answers if a[1].get("content-type") == "application/pdf"]
        self.assertEqual(len(busy) + len(done), 5, [a[0] for a in answers])
        self.assertGreaterEqual(len(busy), 1)
        self.assertLessEqual(len(done), 3)
        for st, headers, body in busy:
            self.assertEqual(st, 200)
            self.assertEqual(headers.get("refresh"), "5")
            self.assertIn(b"The server is preparing other documents at the moment.", body)
        # Coming back later prepares the document.
        for src, (st, headers, _) in zip(srcs, answers):
            if headers.get("content-type") != "application/pdf":
                st, headers, body = self.svc.request("GET", src)
                self.assertEqual(headers.get("content-type"), "application/pdf")
        # A host that never answers is given up after the client's receive limit; that
        # wait runs while the minute's line is due.
        self.svc.force(op="CheckFileInfo", never=True)
        body = self.assertPage(self.svc.open("busy-0.docx"), 502, "Document library unavailable")
        self.assertReferenced(body, "CheckFileInfo failed", op="CheckFileInfo")
        lines = self.svc.log_wait("requests asked to come back because the server was busy "
                                  "preparing documents, in the last minute: ", timeout=75)
        self.assertTrue(lines)
        counted = sum(int(re.search(r"last minute: (\d+)", l).group(1)) for l in lines)
        self.assertEqual(counted, len(busy))


class SlowHosts(Base):
    """Hosts that are slow, stop half-way or send more than allowed: every exchange ends
    within its time, the thread it held serves again, and a download that failed leaves
    nothing in the session's job directory.

    The service's limits run at a tenth (DOVREL_TEST_TIMEOUT_SCALE): the minute of the
    metadata calls is 6 s here, the download's 61 s for MaxFileSizeMB 1 are 6.1 s."""

    settings = "MaxFileSizeMB = 1\n"
    env = {"DOVREL_TEST_TIMEOUT_SCALE": "0.1"}
    # A byte every 50 ms: every head line is whole well within the client's 6-s receive
    # limit (scaled), so only the deadline can end the exchange.
    drip_ms = 50

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        smp = viewfix.samples()
        for name in ("slow.docx", "other.docx", "large.docx", "cut.docx"):
            cls.svc.add(name, source=os.path.join(smp, "field-notes.docx"))

    def setUp(self):
        self.svc.control("DELETE", "force")

    def job_inputs(self):
        """The download files (in.<ext>) under DataDir/jobs, as an administrator sees them."""
        found = []
        for top, _, files in os.walk(os.path.join(self.svc.data, "jobs")):
            found += [os.path.join(top, f) for f in files if f.startswith("in.")]
        return found

    def test_a_dripping_host_is_given_up_and_the_service_keeps_serving(self):
        self.svc.force(op="CheckFileInfo", file="slow.docx", status=200, drip_ms=self.drip_ms,
                       json={"BaseFileName": "slow.docx", "Size": 1000,
                             "BreadcrumbBrandName": "x" * 400})
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            t0 = time.monotonic()
            slow = pool.submit(self.svc.open, "slow.docx")
            # Meanwhile the other threads serve: a view of another document, whole.
            _, (st, headers, pdf) = self.view_pdf("other.docx")
            self.assertEqual(headers.get("content-type"), "application/pdf")
            st, _, _ = self.svc.request("GET", "/hosting/health")
            self.assertEqual(st, 200)
            answer = slow.result(timeout=60)
            took = time.monotonic() - t0
        body = self.assertPage(answer, 502, "Document library unavailable")
        self.assertLess(took, 6 + 5, "the POST outlived the metadata budget")
        ref = self.assertReferenced(body, "CheckFileInfo failed", op="CheckFileInfo")
        line = [l for l in self.svc.log_lines(ref) if "CheckFileInfo failed" in l][0]
        # Where the deadline finds it (the head dripping, or the body) depends on the pace.
        self.assertRegex(line, r"failed \((no answer|not complete) within 6 s\)")
        # The thread it held serves again: the same document, now answered at once.
        self.assertEqual(self.svc.open("slow.docx")[0], 200)

    def test_a_dripping_download_is_given_up(self):
        st, _, page = self.svc.open("slow.docx")
        self.assertEqual(st, 200)
        self.svc.force(op="GetFile", file="slow.docx", status=200, drip_ms=self.drip_ms,
                       body_size=4000)
        t0 = time.monotonic()
        st, _, body = self.svc.request("GET", frame_src(page))
        self.assertLess(time.monotonic() - t0, 6.1 + 5, "the download outlived its budget")
        self.assertIn(b"The document could not be loaded from the document library.", body)
        ref = self.assertReferenced(body, "GetFile failed", op="GetFile")
        line = [l for l in self.svc.log_lines(ref) if "GetFile failed" in l][0]
        self.assertRegex(line, r"failed \((no answer|not complete) within 6100 ms\)")
        self.assertEqual(self.job_inputs(), [])

    def test_failed_downloads_leave_no_file(self):
        cases = [
            # CheckFileInfo says the file is small; GetFile sends more than MaxFileSizeMB.
            ("large.docx", {"status": 200, "body_size": 2 * MIB}, "response larger than allowed"),
            # The host stops half-way through the body it announced.
            ("cut.docx", {"status": 200, "body_size": 600000, "cut_after": 300000},
             "reading the response failed (curl error 18: "),
        ]
        for name, rule, why in cases:
            with self.subTest(name=name):
                st, _, page = self.svc.open(name)
                self.assertEqual(st, 200)
                self.svc.force(op="GetFile", file=name, **rule)
                st, _, body = self.svc.request("GET", frame_src(page))
                self.assertIn(b"The document could not be loaded from the document library.",
                              body)
                ref = self.assertReferenced(body, "GetFile failed", op="GetFile")
                line = [l for l in self.svc.log_lines(ref) if "GetFile failed" in l][0]
                self.assertIn(why, line)
                self.assertEqual(self.job_inputs(), [])


if __name__ == "__main__":
    unittest.main()
