#!/usr/bin/env bash
# The view of a document from the host's side: the form POST to /dv/view, then the frame's
# GET of view.pdf to its last byte, with a cold session every time, for each sample
# document of the demo, against what a user would run instead to get the same PDF:
# `soffice --headless --convert-to pdf` of the same file (with a reused, warmed profile,
# and with a fresh one). A PDF document is not converted by Dovrel; its comparison is a
# plain download of the file from the host.
#
# The service and the test WOPI host run as in the tests (tests/view/viewfix.py): plain
# http on loopback, the real worker and LibreOffice. Each round does every document once
# with every method; the script prints per-document medians, Dovrel's split into host
# time (the POST, which waits for CheckFileInfo, plus GetFile), conversion and sending (the
# rest of the view.pdf request), taken from the service's own log lines, and the ratios.
#
#     bench/bench_view.sh [build dir]       (REPS=5 by default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
# Relative to where the script was started, as the scripts change directory later.
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
reps=${REPS:-5}

. "$top/bench/build.sh"
bench_build "$build" dovrelsvc dovrelworker dovrel_lang wopi_tool

DOVREL_SVC="$build/bin/dovrelsvc" REPS="$reps" PYTHONDONTWRITEBYTECODE=1 \
    python3 - "$top" <<'PY'
import os, re, shutil, statistics, subprocess, sys, tempfile, time, http.client
top = sys.argv[1]
sys.path.insert(0, os.path.join(top, "tests", "view"))
import viewfix

reps = int(os.environ["REPS"])
names = ["field-notes.docx", "field-notes.odt", "harvest-budget.xlsx", "harvest-budget.ods",
         "season-review.pptx", "season-review.odp", "field-notes.pdf"]
svc = viewfix.Service("", threads=4).start()
work = tempfile.mkdtemp(prefix="dovrel-bench-view-")
try:
    smp = viewfix.samples()
    for n in names:
        svc.add(n, source=os.path.join(smp, n))
    reused = os.path.join(work, "reused")
    out = os.path.join(work, "out")

    def soffice(path, profile):
        t0 = time.monotonic()
        subprocess.run(["soffice", "-env:UserInstallation=file://" + profile, "--headless",
                        "--convert-to", "pdf", "--outdir", out, path],
                       capture_output=True, check=False)
        return (time.monotonic() - t0) * 1000

    soffice(os.path.join(svc.docs, names[0]), reused)  # warm, as a user's own profile is

    def download(name):
        # A user's own download carries no proof: the host checks none for it.
        src = svc.wopi_src(name)
        t = svc.token(name)["access_token"]
        path = urllib_path(src) + "/contents?access_token=" + t
        svc.control("POST", "settings", {"proof": "off"})
        t0 = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", svc.host_port)
        c.request("GET", path)
        r = c.getresponse()
        data = r.read()
        c.close()
        ms = (time.monotonic() - t0) * 1000
        svc.control("POST", "settings", {"proof": "require"})
        assert r.status == 200 and data.startswith(b"%PDF-"), r.status
        return ms

    def urllib_path(src):
        return "/" + src.split("/", 3)[3]

    ready = re.compile(r"document ready: \w+, \d+ bytes, download (\d+) ms(?:, conversion (\d+) ms)?")
    rows = {n: {"total": [], "host": [], "convert": [], "send": [], "fresh": [], "reused": [],
                "get": []} for n in names}
    for _ in range(reps):
        for n in names:
            seen = len(svc.log_lines("document ready: "))
            t0 = time.monotonic()
            st, _, page = svc.open(n)
            t1 = time.monotonic()
            st2, h, body = svc.request("GET", viewfix.frame_src(page))
            t2 = time.monotonic()
            assert st == 200 and h.get("content-type") == "application/pdf", (n, st, st2)
            line = None
            deadline = time.monotonic() + 5
            while line is None and time.monotonic() < deadline:
                lines = svc.log_lines("document ready: ")
                if len(lines) > seen:
                    line = lines[seen]
                else:
                    time.sleep(0.02)
            m = ready.search(line)
            dl, conv = int(m.group(1)), int(m.group(2) or 0)
            post_ms, pdf_ms = (t1 - t0) * 1000, (t2 - t1) * 1000
            r = rows[n]
            r["total"].append(post_ms + pdf_ms)
            r["host"].append(post_ms + dl)
            r["convert"].append(conv)
            r["send"].append(max(0.0, pdf_ms - dl - conv))
            path = os.path.join(svc.docs, n)
            if n.endswith(".pdf"):
                r["get"].append(download(n))
            else:
                fresh = os.path.join(work, "fresh")
                shutil.rmtree(fresh, ignore_errors=True)
                r["fresh"].append(soffice(path, fresh))
                r["reused"].append(soffice(path, reused))

    med = lambda xs: statistics.median(xs) if xs else float("nan")
    print("view: form POST -> last byte of view.pdf, cold session, median of %d (ms)" % reps)
    print("%-22s %8s %7s %8s %7s | %9s %9s %7s | %6s %6s"
          % ("document", "dovrel", "host", "convert", "send", "soffice", "soffice", "GET",
             "ratio", "ratio"))
    print("%-22s %8s %7s %8s %7s | %9s %9s %7s | %6s %6s"
          % ("", "", "", "", "", "reused", "fresh", "file", "reused", "fresh"))
    ratios_r, ratios_f = [], []
    for n in names:
        r = rows[n]
        total = med(r["total"])
        if n.endswith(".pdf"):
            g = med(r["get"])
            print("%-22s %8.0f %7.0f %8.0f %7.0f | %9s %9s %7.0f | %6.2f %6s"
                  % (n, total, med(r["host"]), med(r["convert"]), med(r["send"]), "-", "-", g,
                     total / g if g else float("nan"), "-"))
            continue
        ru, fr = med(r["reused"]), med(r["fresh"])
        ratios_r.append(total / ru)
        ratios_f.append(total / fr)
        print("%-22s %8.0f %7.0f %8.0f %7.0f | %9.0f %9.0f %7s | %6.2f %6.2f"
              % (n, total, med(r["host"]), med(r["convert"]), med(r["send"]), ru, fr, "-",
                 total / ru, total / fr))
    print("ratio dovrel / soffice (office documents, median of the per-document ratios): "
          "%.2f against a reused profile, %.2f against a fresh one"
          % (statistics.median(ratios_r), statistics.median(ratios_f)))
finally:
    svc.close()
    shutil.rmtree(work, ignore_errors=True)
    viewfix.cleanup_module()
PY
