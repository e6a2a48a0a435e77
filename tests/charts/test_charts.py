"""Charts and links in views, with documents the tests write themselves (chartdocs).

Shown: a workbook's, a presentation's and a text's chart reach the PDF of the view flow
(the real dovrelsvc, the test WOPI host, the real worker): the chart's title and category
labels are in its text and its bars' colour is on the rendered page.

Not followed: documents linking to a file or to an http address of a listener of the test
are converted from what they hold, and nothing reads the file (its access time stays) or
asks the listener. Through the service (Links) the worker's confinement stands in front of
LibreOffice as well; dovrelworker run by the test without it, with the profile the service
writes (LinksInWorker), shows that the profile alone keeps Writer and Calc from updating,
also when a trusted location covers the document. Impress loads linked objects whatever
its settings, so presentations are tried through the service only."""

import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "view"))
sys.path.insert(0, HERE)
import chartdocs  # noqa: E402
import viewfix  # noqa: E402
from viewfix import frame_src, pdf_text  # noqa: E402

WORKER = os.environ.get("DOVREL_WORKER", "")
PROFILE_TOOL = os.environ.get("DOVREL_CHART_PROFILE", "")
LODIR = "/usr/lib/libreoffice/program"
OLD_ATIME, OLD_MTIME = 1000000000, 1000000100  # atime before mtime: a read moves it


def tearDownModule():
    viewfix.cleanup_module()


def words(pdf):
    return " ".join(pdf_text(pdf).split())


def colour_pixels(pdf, colour, folder):
    """How many pixels of the first page (at 40 dpi) are within a small distance of
    colour ("RRGGBB")."""
    path = os.path.join(folder, "page.pdf")
    with open(path, "wb") as f:
        f.write(pdf)
    subprocess.run(["pdftoppm", "-r", "40", "-f", "1", "-l", "1", path,
                    os.path.join(folder, "page")], check=True, timeout=60)
    ppm = [n for n in os.listdir(folder) if n.startswith("page") and n.endswith(".ppm")][0]
    with open(os.path.join(folder, ppm), "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    pixels = data[m.end():]
    want = bytes.fromhex(colour)
    n = 0
    for i in range(0, len(pixels) - 2, 3):
        if all(abs(pixels[i + k] - want[k]) <= 24 for k in range(3)):
            n += 1
    return n


class Listener:
    """An http server of the test on 127.0.0.1 that answers 404 and records every
    request's method and path."""

    def __init__(self):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                seen.append((self.command, self.path))
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_HEAD = do_POST = do_PROPFIND = do_OPTIONS = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Elsewhere:
    """The outside files documents link to, in a folder of their own: a workbook and a
    text, whose access times show whether anything read them."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder)
        self.book = os.path.join(folder, "book.xlsx")
        self.text = os.path.join(folder, "part.docx")
        chartdocs.chart_xlsx(self.book)
        chartdocs.chart_docx(self.text)
        self.files = [self.book, self.text]
        # The check needs a file system that moves the access time on a read.
        self.reset()
        with open(self.book, "rb") as f:
            f.read()
        self.atime_works = os.stat(self.book).st_atime != OLD_ATIME
        self.reset()

    def reset(self):
        for p in self.files:
            os.utime(p, (OLD_ATIME, OLD_MTIME))

    def read(self):
        """The files read since the last reset."""
        if not self.atime_works:
            return []
        return [os.path.basename(p) for p in self.files if os.stat(p).st_atime != OLD_ATIME]


def link_documents(folder, out, web):
    """The documents with links, written into folder: (name, text the view must show)."""
    url = lambda p: "file://" + p  # noqa: E731
    docs = [
        ("linked.xlsx", lambda p: chartdocs.linked_xlsx(p, url(out.book), web + "/book.xlsx"),
         "Linked values 41"),
        ("linked-web.xlsx", lambda p: chartdocs.linked_xlsx(p, web + "/other.xlsx",
                                                            web + "/service"),
         "Linked values 41"),
        ("linked.docx", lambda p: chartdocs.linked_docx(p, out.text, web + "/picture.png"),
         "Included before."),
        ("linked.odt", lambda p: chartdocs.linked_odt(p, [url(out.text), web + "/part.odt"],
                                                        always=True),
         "Section 1 before. Section 2 before."),
        ("linked.ods", lambda p: chartdocs.linked_ods(p, [url(out.book), web + "/sheet.ods"],
                                                        always=True),
         "Sheet 1 before."),
    ]
    for name, make, _ in docs:
        make(os.path.join(folder, name))
    return [(name, text) for name, make, text in docs]


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not viewfix.SVC:
            raise unittest.SkipTest("DOVREL_SVC is not set")
        cls.svc = viewfix.Service("ReadingViewDocuments = 0\n").start()
        cls.work = tempfile.mkdtemp(prefix="dovrel-charts-")

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def view_pdf(self, name):
        st, _, page = self.svc.open(name)
        self.assertEqual(st, 200, page[:2000])
        src = frame_src(page)
        self.assertIsNotNone(src, page)
        st, headers, body = self.svc.request("GET", src)
        self.assertEqual(st, 200, body[:2000])
        self.assertEqual(headers.get("content-type"), "application/pdf")
        return body


class Charts(Base):
    def test_charts_are_drawn(self):
        for name, make in (("chart.xlsx", chartdocs.chart_xlsx),
                           ("chart.pptx", chartdocs.chart_pptx),
                           ("chart.docx", chartdocs.chart_docx)):
            with self.subTest(name):
                path = os.path.join(self.work, name)
                make(path)
                self.svc.add(name, source=path)
                pdf = self.view_pdf(name)
                text = words(pdf)
                self.assertIn(chartdocs.TITLE, text)
                for label in chartdocs.CATEGORIES:
                    self.assertIn(label, text)
                folder = tempfile.mkdtemp(dir=self.work)
                # A bar of the chart is some hundreds of pixels at this size; a page
                # without the chart has none of its colour.
                self.assertGreater(colour_pixels(pdf, chartdocs.COLOUR, folder), 100)


class Links(Base):
    """Through the service: no link is followed, presentations' linked objects included."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.listener = Listener()
        cls.out = Elsewhere(os.path.join(cls.work, "elsewhere"))

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        super().tearDownClass()

    def test_links_are_not_followed(self):
        docs = link_documents(self.work, self.out, self.listener.url)
        picture = chartdocs.png(64, 40, "3C8C3C")
        for name, target in (("linked.pptx", "file://" + self.out.book),
                             ("linked-web.pptx", self.listener.url + "/object.xlsx")):
            chartdocs.linked_pptx(os.path.join(self.work, name), target, picture)
            docs.append((name, None))
        chartdocs.linked_odp(os.path.join(self.work, "linked.odp"),
                              ["file://" + self.out.book, self.listener.url + "/object.ods"])
        docs.append(("linked.odp", None))
        for name, shown in docs:
            with self.subTest(name):
                self.out.reset()
                del self.listener.seen[:]
                self.svc.add(name, source=os.path.join(self.work, name))
                text = words(self.view_pdf(name))
                if shown:
                    self.assertIn(shown, text)
                # The linked workbook's chart would bring its title along.
                self.assertNotIn(chartdocs.TITLE, text)
                self.assertEqual(self.listener.seen, [])
                self.assertEqual(self.out.read(), [])


class LinksInWorker(unittest.TestCase):
    """dovrelworker by itself, no confinement, under the profile the service writes."""

    @classmethod
    def setUpClass(cls):
        if not (WORKER and PROFILE_TOOL):
            raise unittest.SkipTest("DOVREL_WORKER or DOVREL_CHART_PROFILE is not set")
        cls.work = tempfile.mkdtemp(prefix="dovrel-charts-worker-")
        cls.listener = Listener()
        cls.out = Elsewhere(os.path.join(cls.work, "elsewhere"))
        cls.docs_dir = os.path.join(cls.work, "docs")
        os.makedirs(cls.docs_dir)
        cls.docs = link_documents(cls.docs_dir, cls.out, cls.listener.url)

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def convert(self, name, trusted=False):
        """The words of name's PDF made by dovrelworker in a job folder of its own; with
        trusted, the profile also makes that folder a trusted location."""
        job = tempfile.mkdtemp(prefix="job-", dir=self.work)
        tmp = os.path.join(job, "tmp")
        os.mkdir(tmp)
        profile = os.path.join(job, "profile")
        subprocess.run([PROFILE_TOOL, profile], check=True, timeout=30)
        xcu = os.path.join(profile, "user", "registrymodifications.xcu")
        if trusted:
            with open(xcu, encoding="utf-8") as f:
                text = f.read()
            text = re.sub(r'<item oor:path="[^"]*"><prop oor:name="SecureURL".*?</item>\n', "",
                          text)
            trust = ('<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop '
                     'oor:name="SecureURL" oor:op="fuse"><value><it>file://%s/</it></value>'
                     '</prop></item>\n' % job)
            with open(xcu, "w", encoding="utf-8") as f:
                f.write(text.replace("</oor:items>", trust + "</oor:items>"))
        doc = os.path.join(job, "in" + os.path.splitext(name)[1])
        shutil.copyfile(os.path.join(self.docs_dir, name), doc)
        pdf = os.path.join(job, "out.pdf")
        env = {"PATH": LODIR + ":/usr/bin:/bin", "HOME": tmp, "TMPDIR": tmp}
        r = subprocess.run([WORKER, LODIR, profile, doc, pdf], env=env, cwd=job,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        self.assertEqual(r.returncode, 0, name)
        with open(pdf, "rb") as f:
            return words(f.read())

    def test_the_profile_keeps_links_from_updating(self):
        for trusted in (False, True):
            for name, shown in self.docs:
                with self.subTest(name, trusted=trusted):
                    self.out.reset()
                    del self.listener.seen[:]
                    text = self.convert(name, trusted)
                    self.assertIn(shown, text)
                    self.assertNotIn(chartdocs.TITLE, text)
                    seen = [p for _, p in self.listener.seen]
                    if trusted and name == "linked.docx":
                        # The linked picture of a document in a trusted location is
                        # fetched: the trust took, so the other documents' links stayed
                        # because of the update settings.
                        self.assertIn("/picture.png", seen)
                        seen = [p for p in seen if p != "/picture.png"]
                    self.assertEqual(seen, [])
                    self.assertEqual(self.out.read(), [])


if __name__ == "__main__":
    unittest.main()
