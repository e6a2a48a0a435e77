#!/usr/bin/env bash
# Builds every fuzz target (fuzz/fuzz_*.cpp, with fuzz/<target>.dict as its dictionary when
# there is one) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, then runs each one for a bounded number of
# inputs so the targets keep building and keep passing. Exits 77 (a skip for CTest) when
# clang or libFuzzer is not installed.
#   fuzz/build-and-run.sh            build and run every target for FUZZ_RUNS inputs each
#   FUZZ_RUNS=1000000 fuzz/build-and-run.sh fuzz_text_clip   a longer run of one target
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build/fuzz
runs=${FUZZ_RUNS:-20000}
jobs=${FUZZ_JOBS:-2}

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang is not installed; skipping"
    exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
        >/dev/null 2>&1; then
    echo "fuzz: clang cannot link libFuzzer (libclang-rt-dev missing?); skipping"
    exit 77
fi

mkdir -p "$dir"
# Two runs of this script (two test builds at once) share build/fuzz: take turns.
exec 9>"$dir.lock"
flock 9

gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$dir" "${gen[@]}" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
        -DDOVREL_SANITIZE=ON -DDOVREL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
else
    cmake "$dir" >/dev/null
fi
cmake --build "$dir" --target fuzz_all -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets <"$dir/fuzz/targets.txt"
fi
mkdir -p "$dir/artifacts"
failed=0
for t in "${targets[@]}"; do
    [ -n "$t" ] || continue
    echo "fuzz: $t, $runs inputs"
    dict=()
    [ -f "$top/fuzz/$t.dict" ] && dict=(-dict="$top/fuzz/$t.dict")
    if ! "$dir/fuzz/$t" "${dict[@]}" -runs="$runs" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
            -artifact_prefix="$dir/artifacts/$t-" -print_final_stats=0 >"$dir/$t.log" 2>&1; then
        echo "fuzz: $t FAILED; the last lines of $dir/$t.log:"
        tail -n 40 "$dir/$t.log"
        failed=1
    fi
done
exit $failed
