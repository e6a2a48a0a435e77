#!/usr/bin/env bash
# The editor page in Chromium, timed in the page: a paragraph typed key by key, from the
# keydown to the first animation frame whose canvas pixels around the cursor changed
# (median and p99, split into the input answer, the last tile answer and the page's own
# part), and the bytes the page downloads while a sentence is typed (tile, events and input
# answers) against the raw pixels of the tiles it repaints. The browser tests' stack runs
# the service and the test WOPI host on loopback; bench_browser.js says how each figure is
# taken.
#
#     bench/bench_browser.sh [build dir] [document]   (without a document the corpus's
#                                                      tika-testWORD.docx; KEYS=<n> types
#                                                      the paragraph's first n keys, GAP_MS
#                                                      and DELAY_MS pace the keys)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
# Relative to where the script was started, as the scripts change directory later.
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
mkdir -p "$build"
build=$(cd "$build" && pwd)  # the host's folder links to the samples by this path
doc=${2:-${DOVREL_CORPUS:-$top/../shared/corpus}/office/tika-testWORD.docx}
if [ ! -f "$doc" ]; then echo "no document at $doc" >&2; exit 1; fi
if [ ! -d "$top/tests/pages/node_modules/playwright-core" ]; then
    echo "playwright-core is not installed (scripts/bootstrap runs npm ci in tests/pages)" >&2
    exit 1
fi

. "$top/bench/build.sh"
bench_build "$build" dovrelsvc dovrelworker dovrel_lang wopi_tool
# The sample documents the host's folder starts with, made once into the build dir.
samples=$build/bench-samples
[ -f "$samples/field-notes.docx" ] || "$top/tools/samples/make_samples.sh" "$samples" >/dev/null
echo "machine                  $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
DOVREL_SVC="$build/bin/dovrelsvc" DOVREL_SAMPLES="$samples" timeout 1200 \
    node "$top/bench/bench_browser.js" "$doc"
echo "machine                  load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
