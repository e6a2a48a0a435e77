#!/usr/bin/env bash
# The worker sandbox's cost: whole conversion jobs (dovrel_bench_convert: job directory,
# profile, dovrelworker through worker_run, PDF) with SandboxRestrictedSids,
# SandboxMitigations and SandboxLowIntegrity all 1 against all 0, on the same documents of
# the corpus in one run, in ROUNDS rounds (the order of the two flips every round); and a
# worker's start and end alone with and without it, through a stand-in worker that does
# no work (dovrel_bench_standin), STARTS times each, in turn. With all three at 0 a worker
# still gets its user and network namespaces, so the figures are what the three settings
# add. Prints per-document medians and ratios, the ratio over the documents with its
# spread across the rounds, and the start-up medians, their difference and ratio.
#
#     bench/bench_sandbox.sh [build dir]       (ROUNDS=3, STARTS=40)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
rounds=${ROUNDS:-3}
starts=${STARTS:-40}
lodir=/usr/lib/libreoffice/program
corpus=${DOVREL_CORPUS:-$top/../shared/corpus}/office
if [ ! -d "$corpus" ]; then echo "no corpus at $corpus" >&2; exit 1; fi

. "$top/bench/build.sh"
bench_build "$build" dovrelworker dovrel_bench_convert dovrel_bench_standin

work=$(mktemp -d /tmp/dovrel-bench-sandbox-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/docs"
# The job directories must stay reachable for the worker's user when the service's is
# root (the sandbox gives the job directory to the worker, not its parents).
chmod 0711 "$work" "$work/data"
docs=()
for f in "$corpus"/*; do
    case "$f" in *Encrypted*) continue ;; esac   # refused by design, not a conversion
    cp "$f" "$work/docs/"
    docs+=("$work/docs/$(basename "$f")")
done
echo "x" > "$work/docs/nothing.txt"

run() { # mode worker round documents... -> "<mode> <round> <name> <ms> <bytes> <ok|failed ...>"
    local mode=$1 worker=$2 round=$3
    shift 3
    DOVREL_BENCH_SANDBOX=$mode "$build/bin/dovrel_bench_convert" "$work/data" "$lodir" \
        "$worker" "$@" | awk -v m="$mode" -v r="$round" '{ $3 = ""; print m, r, $0 }' || true
}

: > "$work/convert"
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then order="on off"; else order="off on"; fi
    for f in "${docs[@]}"; do
        for mode in $order; do
            run "$mode" "$build/bin/dovrelworker" "$r" "$f" >> "$work/convert"
        done
    done
done

: > "$work/start"
for ((i = 1; i <= starts; i++)); do
    if ((i % 2)); then order="on off"; else order="off on"; fi
    for mode in $order; do
        run "$mode" "$build/bin/dovrel_bench_standin" "$i" "$work/docs/nothing.txt" >> "$work/start"
    done
done

python3 - "$work/convert" "$work/start" "$rounds" <<'PY'
import statistics, sys
convert, start, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = [l.split(None, 5) for l in open(convert)]
ms = {}        # (name, mode) -> [ms of each round]
size = {}      # (name, mode) -> [PDF bytes of each round]
by_round = {}  # (round, mode) -> {name: ms}
failed = set()
for mode, rnd, name, t, n, result in rows:
    if not result.startswith("ok"):
        failed.add((name, mode, result.strip()))
        continue
    ms.setdefault((name, mode), []).append(int(t))
    size.setdefault((name, mode), []).append(int(n))
    by_round.setdefault((int(rnd), mode), {})[name] = int(t)
names = sorted({n for n, _ in ms if (n, "on") in ms and (n, "off") in ms})
print(f"{'document':34} {'on ms':>8} {'off ms':>8} {'on/off':>7} {'PDF KB on':>9} {'off':>6}")
for n in names:
    on, off = statistics.median(ms[(n, "on")]), statistics.median(ms[(n, "off")])
    kon, koff = (statistics.median(size[(n, m)]) / 1024 for m in ("on", "off"))
    print(f"{n:34} {on:8.0f} {off:8.0f} {on / off:7.3f} {kon:9.0f} {koff:6.0f}")
# Each round's ratio: its total time of the documents both modes converted, on over off.
ratios = []
for r in range(1, rounds + 1):
    on, off = by_round.get((r, "on"), {}), by_round.get((r, "off"), {})
    both = [n for n in on if n in off]
    if both:
        ratios.append(sum(on[n] for n in both) / sum(off[n] for n in both))
if ratios:
    print(f"conversion, sandbox on/off over {len(names)} documents: ratio "
          f"{statistics.median(ratios):.3f} (rounds: {', '.join(f'{x:.3f}' for x in ratios)}; "
          f"spread {min(ratios):.3f}..{max(ratios):.3f})")
starts = {}
for l in open(start):
    mode, _, _, t, _, result = l.split(None, 5)
    if result.startswith("ok"):
        starts.setdefault(mode, []).append(int(t))
    else:
        failed.add(("stand-in", mode, result.strip()))
if "on" in starts and "off" in starts:
    q = lambda v, p: sorted(v)[min(len(v) - 1, int(p * len(v)))]  # noqa: E731
    on, off = statistics.median(starts["on"]), statistics.median(starts["off"])
    print(f"worker start and end (stand-in, {len(starts['on'])} runs each): sandbox on "
          f"median {on:.0f} ms (p90 {q(starts['on'], 0.9)}), off median {off:.0f} ms "
          f"(p90 {q(starts['off'], 0.9)}); the sandbox adds {on - off:.0f} ms, ratio "
          f"{on / off:.2f}")
for name, mode, why in sorted(failed):
    print(f"failed: {name} with the sandbox {mode}: {why}")
PY
