#!/usr/bin/env bash
# A tile through an edit worker against LibreOfficeKit in-process: the same 256-pixel
# tile of the same document asked of a real dovrelworker over its two pipes (as the
# service asks, with wf_exchange) and painted by paintTile in the benchmark's own process,
# in turn, in one run. Prints both medians, their ratio, and the edit worker's resident
# memory for the document.
#
#     bench/bench_tile.sh [build dir] [document]      (ROUNDS=200 by default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
doc=${2:-${DOVREL_CORPUS:-$top/../shared/corpus}/office/tika-testWORD.docx}
lodir=/usr/lib/libreoffice/program
if [ ! -f "$doc" ]; then echo "no document at $doc" >&2; exit 1; fi

. "$top/bench/build.sh"
bench_build "$build" dovrelworker dovrel_bench_tile
timeout 600 "$build/bin/dovrel_bench_tile" "$lodir" "$build/bin/dovrelworker" "$doc" \
    "${ROUNDS:-200}"
