"""dovrelworker end to end: arguments, LibreOffice loading failures, the modes not built
yet, the fatal report, every document of the corpus, and the fonts of a job.

Usage: test_worker.py <dovrelworker> <fatal probe>. Needs LibreOffice in
/usr/lib/libreoffice/program; the corpus comes from $DOVREL_CORPUS (or the repository's
../shared/corpus) and its tests skip without it.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

WORKER = PROBE = None
LODIR = "/usr/lib/libreoffice/program"
CORPUS = os.environ.get("DOVREL_CORPUS") or os.path.join(
    os.environ.get("DOVREL_CORPUS_DEFAULT", ""))
OFFICE = os.path.join(CORPUS, "office")
RUN_TIMEOUT = 240
PARALLEL = 3


def have_lo():
    return os.path.exists(os.path.join(LODIR, "libmergedlo.so"))


class Job:
    """A job directory laid out as the service lays it out."""

    def __init__(self, base, ext="docx"):
        self.dir = tempfile.mkdtemp(prefix="job", dir=base)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.profile = os.path.join(self.dir, "profile")
        self.input = os.path.join(self.dir, "in." + ext)
        self.out = os.path.join(self.dir, "out.pdf")

    def report(self, suffix):
        path = self.profile + suffix
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("utf-8")

    def run(self, args=None, program=None):
        if args is None:
            args = [LODIR, self.profile, self.input, self.out]
        env = {"PATH": LODIR + ":/usr/bin:/bin", "TMPDIR": self.tmp, "TEMP": self.tmp,
               "TMP": self.tmp, "HOME": self.tmp}
        p = subprocess.run([program or WORKER] + args, env=env, cwd=self.dir,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
        return p.returncode


def pdf_text(path):
    return subprocess.run(["pdftotext", "-q", path, "-"], capture_output=True,
                          timeout=60).stdout.decode("utf-8", "replace")


def source_text(path):
    """The text a document holds, read from its own format where that is plain XML."""
    ext = path.rsplit(".", 1)[-1].lower()
    if ext == "pdf":
        return pdf_text(path)
    parts = {"docx": r"word/document\.xml", "docm": r"word/document\.xml",
             "xlsx": r"xl/sharedStrings\.xml", "pptx": r"ppt/slides/slide\d+\.xml",
             "odt": r"content\.xml", "ods": r"content\.xml", "odp": r"content\.xml"}
    if ext not in parts:
        return None
    text = []
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if re.fullmatch(parts[ext], name):
                xml = z.read(name).decode("utf-8", "replace")
                text.append(re.sub(r"<[^>]+>", " ", xml))
    return " ".join(text)


def words(text):
    return {w.lower() for w in re.findall(r"[^\W\d_]{4,}", text)}


def make_test_font(path):
    """DejaVu Sans renamed to "Dovrel Test": a font no machine has, made at test time."""
    with open("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "rb") as f:
        data = f.read()
    for old, new in (("DejaVu Sans", "Dovrel Test"), ("DejaVuSans", "DovrelTest")):
        data = data.replace(old.encode(), new.encode())
        data = data.replace(old.encode("utf-16-be"), new.encode("utf-16-be"))
    with open(path, "wb") as f:
        f.write(data)


FODT = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls>
 <style:font-face style:name="Dovrel Test" svg:font-family="'Dovrel Test'"/>
 <style:font-face style:name="Qwzx Nowhere" svg:font-family="'Qwzx Nowhere'"/>
</office:font-face-decls>
<office:automatic-styles>
 <style:style style:name="P1" style:family="paragraph"><style:text-properties style:font-name="Dovrel Test"/></style:style>
 <style:style style:name="P2" style:family="paragraph"><style:text-properties style:font-name="Qwzx Nowhere"/></style:style>
</office:automatic-styles>
<office:body><office:text>
 <text:p text:style-name="P1">Written in the font of the job</text:p>
 <text:p text:style-name="P2">Written in a font nobody has</text:p>
</office:text></office:body></office:document>
"""


class WorkerTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="dovrel-worker-")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def test_arguments_it_cannot_use(self):
        job = Job(self.base)
        cases = [[], [LODIR, job.profile, job.input],
                 [LODIR, job.profile, job.input, job.out, "extra"],
                 [LODIR, job.profile, "", job.out],
                 [LODIR, job.profile, "in\udcff.docx", job.out]]
        for args in cases:
            with self.subTest(args=len(args)):
                args = [a.encode("utf-8", "surrogateescape") for a in args]
                self.assertEqual(job.run(args), 10)
                self.assertIsNone(job.report(".err"))

    def test_library_not_loaded_names_both_tries(self):
        job = Job(self.base)
        self.assertEqual(job.run([os.path.join(self.base, "nowhere"), job.profile, job.input, job.out]), 11)
        err = job.report(".err")
        self.assertTrue(err.startswith("LibreOffice library not loaded: libmergedlo.so ("), err)
        self.assertIn(", libsofficeapp.so (", err)
        self.assertEqual(err.count("No such file or directory"), 2, err)

    def test_library_without_the_hook(self):
        job = Job(self.base)
        fake = os.path.join(self.base, "fake")
        os.mkdir(fake)
        libz = [p for p in ("/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1")
                if os.path.exists(p)]
        if not libz:
            self.skipTest("no libz to stand in for LibreOffice")
        os.symlink(libz[0], os.path.join(fake, "libmergedlo.so"))
        self.assertEqual(job.run([fake, job.profile, job.input, job.out]), 12)
        self.assertEqual(job.report(".err"), "no libreofficekit_hook_2 in the library")

    def test_modes_not_served_yet_say_so(self):
        job = Job(self.base)
        # The edit mode is served (tests/engine); without a LibreOffice directory it stops
        # at the library like a conversion does.
        cases = [("edit", 11, "LibreOffice library not loaded: "),
                 ("x.ONE", 17, "OneNote: the section could not be opened: this worker has no OneNote reader yet"),
                 ("x.onetoc2", 17, "OneNote: the notebook index could not be read: this worker has no OneNote reader yet")]
        for third, code, entry in cases:
            with self.subTest(third=third):
                self.assertEqual(job.run(["-", job.profile, third, job.out]), code)
                if entry.endswith(": "):
                    self.assertTrue(job.report(".err").startswith(entry), job.report(".err"))
                else:
                    self.assertEqual(job.report(".err"), entry)

    def test_fatal_descriptor_report_replaces_the_entries(self):
        job = Job(self.base)
        self.assertEqual(job.run(program=PROBE), -4)  # SIGILL
        err = job.report(".err")
        self.assertTrue(err.startswith("%DSC-F-BADDSC, invalid descriptor at "), err)
        self.assertIn("; -DSC-I-FIELDS, expected a 32-bit descriptor: length 3, dtype 14, class 3", err)
        self.assertIn("; -DSC-I-FRAME, #0 ", err)
        self.assertNotIn("an entry the fatal report replaces", err)


@unittest.skipUnless(have_lo(), "LibreOffice is not installed")
class ConversionTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="dovrel-convert-")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def test_upper_case_edit_is_a_document_path(self):
        job = Job(self.base)
        self.assertEqual(job.run([LODIR, job.profile, "EDIT", job.out]), 14)
        err = job.report(".err")
        self.assertTrue(err.startswith("document not loaded"), err)
        self.assertIn("; LibreOffice: {", err)  # the version information follows

    @unittest.skipUnless(os.path.isdir(OFFICE), "the corpus is not there")
    def test_every_corpus_document(self):
        names = sorted(os.listdir(OFFICE))
        self.assertGreater(len(names), 10)

        def convert(name):
            job = Job(self.base, name.rsplit(".", 1)[-1])
            shutil.copyfile(os.path.join(OFFICE, name), job.input)
            return name, job, job.run()

        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            results = list(pool.map(convert, names))
        for name, job, code in results:
            with self.subTest(document=name):
                if "Encrypted" in name:
                    self.assertEqual(code, 14)
                    self.assertTrue(job.report(".err").startswith(
                        "document not loaded: "), job.report(".err"))
                    self.assertFalse(os.path.exists(job.out))
                    continue
                self.assertEqual(code, 0, job.report(".err"))
                with open(job.out, "rb") as f:
                    self.assertEqual(f.read(5), b"%PDF-")
                got = pdf_text(job.out)
                want = source_text(os.path.join(OFFICE, name))
                if want is None:  # a binary format: its text is not read here
                    self.assertTrue(got.strip(), "the PDF has no text")
                elif words(want):
                    share = len(words(want) & words(got)) / len(words(want))
                    self.assertGreater(share, 0.6, f"{share:.2f} of the source's words in the PDF")
                # The narration of a worker that ended well: its last step and the ones before.
                self.assertRegex(job.report(".err"),
                                 r"^writing the PDF, begun \d+ ms after its start; before that: "
                                 r"library loaded in \d+ ms, LibreOffice started in \d+ ms, "
                                 r"document loaded in \d+ ms$")

    def test_fonts_of_the_job_and_fonts_that_are_missing(self):
        plain = Job(self.base, "fodt")
        with open(plain.input, "w") as f:
            f.write(FODT)
        self.assertEqual(plain.run(), 0, plain.report(".err"))
        self.assertEqual(plain.report(".fonts"), '"Dovrel Test", "Qwzx Nowhere"')
        self.assertIsNone(plain.report(".fontlist"))
        self.assertIsNone(plain.report(".gdilist"))

        job = Job(self.base, "fodt")
        with open(job.input, "w") as f:
            f.write(FODT)
        os.makedirs(os.path.join(job.profile, "user", "fonts"))
        make_test_font(os.path.join(job.profile, "user", "fonts", "dovrel-test.ttf"))
        with open(job.profile + ".want", "w") as f:
            f.write("fonts\n")
        self.assertEqual(job.run(), 0, job.report(".err"))
        fonts = subprocess.run(["pdffonts", job.out], capture_output=True, text=True).stdout
        self.assertRegex(fonts, r"\+DovrelTest\s")
        self.assertEqual(job.report(".fonts"), '"Qwzx Nowhere"')
        self.assertIn("Dovrel Test\n", job.report(".fontlist"))
        families = job.report(".gdilist").split("\n")
        self.assertIn("Dovrel Test", families)
        self.assertIn("DejaVu Sans", families)
        self.assertEqual(families, sorted(set(families), key=families.index))  # no repeats
        # The cache of the job's fonts stays in the job.
        self.assertTrue(os.path.isdir(os.path.join(job.tmp, "fontconfig")))

        aliased = Job(self.base, "fodt")
        with open(aliased.input, "w") as f:
            f.write(FODT)
        with open(aliased.profile + ".alias", "w") as f:
            f.write("qwzx-nowhere = DejaVu Sans;Dovrel Test=Nowhere Either")
        self.assertEqual(aliased.run(), 0, aliased.report(".err"))
        self.assertEqual(aliased.report(".fonts"), '"Dovrel Test"')


if __name__ == "__main__":
    WORKER, PROBE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
