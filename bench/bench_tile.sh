#!/usr/bin/env bash
# A tile through an edit worker against LibreOfficeKit in-process: the same 256-pixel
# tile of the same document asked of a real dovrelworker over its two pipes (as the
# service asks, with wf_exchange) and painted by paintTile in the benchmark's own process,
# in turn, in one run. Prints both medians, their ratio, and the edit worker's resident
# memory for the document.
#
#     bench/bench_tile.sh [build dir] [document...]   (ROUNDS=200 by default; without
#                                                      documents a docx and an xlsx of the corpus)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
# Relative to where the script was started, as the scripts change directory later.
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
shift || true
office=${DOVREL_CORPUS:-$top/../shared/corpus}/office
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=("$office/tika-testWORD.docx" "$office/tika-testEXCEL.xlsx")
lodir=/usr/lib/libreoffice/program
for doc in "${docs[@]}"; do
    if [ ! -f "$doc" ]; then echo "no document at $doc" >&2; exit 1; fi
done

. "$top/bench/build.sh"
bench_build "$build" dovrelworker dovrel_bench_tile
for doc in "${docs[@]}"; do
    timeout 600 "$build/bin/dovrel_bench_tile" "$lodir" "$build/bin/dovrelworker" "$doc" \
        "${ROUNDS:-200}"
    echo
done
