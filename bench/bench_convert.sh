#!/usr/bin/env bash
# Conversion to PDF: Dovrel's whole conversion job (job directory, profile, dovrelworker
# through worker_run, PDF) against what a user would run instead, `soffice --headless
# --convert-to pdf`, a fresh process per document, once with a fresh profile each time
# and once with one profile reused. All three run side by side in one run over the
# documents of the corpus; the script prints per-document medians, both ratios and the
# peak resident memory of a worker.
#
#     bench/bench_convert.sh [build dir]       (REPS=3 by default)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
# Relative to where the script was started, as the scripts change directory later.
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
reps=${REPS:-3}
lodir=/usr/lib/libreoffice/program
corpus=${DOVREL_CORPUS:-$top/../shared/corpus}/office
if [ ! -d "$corpus" ]; then echo "no corpus at $corpus" >&2; exit 1; fi

. "$top/bench/build.sh"
bench_build "$build" dovrelworker dovrel_bench_convert

work=$(mktemp -d /tmp/dovrel-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/out" "$work/reused"
# Copies, so that no office program ever writes beside the corpus (lock files).
mkdir -p "$work/docs"
docs=()
for f in "$corpus"/*; do
    case "$f" in *Encrypted*) continue ;; esac   # refused by design, not a conversion
    cp "$f" "$work/docs/"
    docs+=("$work/docs/$(basename "$f")")
done

now_ms() { date +%s%3N; }
# Warm the reused profile once, as a user's own profile would be.
soffice -env:UserInstallation="file://$work/reused" --headless --convert-to pdf \
    --outdir "$work/out" "${docs[0]}" >/dev/null 2>&1

: > "$work/times"
for ((r = 1; r <= reps; r++)); do
    for f in "${docs[@]}"; do
        name=$(basename "$f")
        "$build/bin/dovrel_bench_convert" "$work/data" "$lodir" "$build/bin/dovrelworker" "$f" |
            awk -v n="$name" '{ print n, "dovrel", $2, $3, $5 }' >> "$work/times"
        rm -rf "$work/fresh"
        t0=$(now_ms)
        soffice -env:UserInstallation="file://$work/fresh" --headless --convert-to pdf \
            --outdir "$work/out" "$f" >/dev/null 2>&1 || true
        t1=$(now_ms)
        soffice -env:UserInstallation="file://$work/reused" --headless --convert-to pdf \
            --outdir "$work/out" "$f" >/dev/null 2>&1 || true
        t2=$(now_ms)
        echo "$name fresh $((t1 - t0)) 0 ok" >> "$work/times"
        echo "$name reused $((t2 - t1)) 0 ok" >> "$work/times"
    done
done

python3 - "$work/times" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
by = {}
peak = 0
failed = [r[0] for r in rows if r[1] == "dovrel" and r[4] != "ok"]
for name, kind, ms, rss, _ in rows:
    by.setdefault(name, {}).setdefault(kind, []).append(int(ms))
    if kind == "dovrel":
        peak = max(peak, int(rss))
print(f"{'document':34} {'dovrel ms':>9} {'fresh ms':>9} {'reused ms':>9} {'d/fresh':>8} {'d/reused':>8}")
tot = {"dovrel": [], "fresh": [], "reused": []}
for name in sorted(by):
    m = {k: statistics.median(v) for k, v in by[name].items()}
    for k in tot:
        tot[k].append(m[k])
    print(f"{name:34} {m['dovrel']:9.0f} {m['fresh']:9.0f} {m['reused']:9.0f} "
          f"{m['dovrel'] / m['fresh']:8.2f} {m['dovrel'] / m['reused']:8.2f}")
d, f, r = (statistics.median(tot[k]) for k in ("dovrel", "fresh", "reused"))
print(f"median over documents: dovrel {d:.0f} ms, soffice fresh profile {f:.0f} ms, "
      f"soffice reused profile {r:.0f} ms")
print(f"ratio dovrel/soffice fresh: {d / f:.2f}   ratio dovrel/soffice reused: {d / r:.2f}")
print(f"peak resident memory of a worker: {peak / 1024:.0f} MiB")
if failed:
    print("conversions that failed in dovrel:", ", ".join(sorted(set(failed))))
PY
