#!/usr/bin/env bash
# The editor's requests through the service against LibreOfficeKit in-process: a typed key
# until its changed tile is here (POST input, its events body, GET tile naming the page's
# bands) against postKeyEvent, the invalidation callback and paintTile in one process,
# round for round in turn, with medians, p99 and their ratio; the tile answer's bytes
# against the raw pixels for unchanged and scrolled tiles; and a save split into the
# worker, the PutFile exchange and the host's own part of it (timed by a relay in front of
# the test host). dovrelsvc console and the test WOPI host run on loopback as the tests
# start them; bench_edit.py says how each figure is taken.
#
#     bench/bench_edit.sh [build dir] [document...]   (ROUNDS=100 and SAVES=5 by default;
#                                                      without documents a docx and an xlsx
#                                                      of the corpus)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
# Relative to where the script was started, as the scripts change directory later.
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
shift || true
office=${DOVREL_CORPUS:-$top/../shared/corpus}/office
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=("$office/tika-testWORD.docx" "$office/tika-testEXCEL.xlsx")
for doc in "${docs[@]}"; do
    if [ ! -f "$doc" ]; then echo "no document at $doc" >&2; exit 1; fi
done

. "$top/bench/build.sh"
bench_build "$build" dovrelsvc dovrelworker dovrel_lang wopi_tool dovrel_bench_edit
echo "machine             $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
DOVREL_SVC="$build/bin/dovrelsvc" PYTHONDONTWRITEBYTECODE=1 timeout 1800 \
    python3 "$top/bench/bench_edit.py" "$build/bin/dovrel_bench_edit" "${docs[@]}" \
    --rounds "${ROUNDS:-100}" --saves "${SAVES:-5}"
echo "machine             load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
