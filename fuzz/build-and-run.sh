#!/usr/bin/env bash
# Builds every fuzz target (fuzz/fuzz_*.cpp, with fuzz/<target>.dict as its dictionary when
# there is one) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, then runs each one for a bounded number of
# inputs so the targets keep building and keep passing. Exits 77 (a skip for CTest) when
# clang or libFuzzer is not installed.
#
# Each run starts from the target's seeds: the files of fuzz/seeds/<target>/ (small texts,
# checked in) and what seed_generated below writes into build/fuzz/seeds/<target>/ (the
# binary ones, made with the tools at hand). New inputs a run finds go to
# build/fuzz/corpus/<target>/, which later runs start from too.
#   fuzz/build-and-run.sh            build and run every target for FUZZ_RUNS inputs each
#   FUZZ_RUNS=1000000 fuzz/build-and-run.sh fuzz_text_clip   a longer run of one target
#   FUZZ_DIR=/elsewhere fuzz/build-and-run.sh   build and run in another build directory
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${FUZZ_DIR:-$top/build/fuzz}
runs=${FUZZ_RUNS:-20000}
jobs=${FUZZ_JOBS:-2}

# The seeds that are not text: small translation catalogs made by msgfmt from a few
# entries (the catalog's id, one plain text, one with a placeholder, one unknown key).
seed_generated() {
    local t=$1 out=$dir/seeds/$1
    case $t in
    fuzz_catalog_mo)
        command -v msgfmt >/dev/null 2>&1 || return 0
        mkdir -p "$out"
        local po=$out/seed.po
        cat >"$po" <<'PO'
msgid ""
msgstr "Content-Type: text/plain; charset=UTF-8\n"

msgctxt "catalog"
msgid "4c86206d"
msgstr "4c86206d"

msgctxt "page.not_found.title"
msgid "Not found"
msgstr "Nicht gefunden"

msgctxt "page.method.text"
msgid "This method is not supported."
msgstr "Méthode {1} non prise en charge."

msgctxt "no.such.key"
msgid "x"
msgstr "y"
PO
        msgfmt -o "$out/small.mo" "$po" && msgfmt --endianness=big -o "$out/big.mo" "$po"
        rm -f "$po"
        ;;
    esac
}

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
    seed_generated "$t"
    corpora=("$dir/corpus/$t")
    mkdir -p "$dir/corpus/$t"
    for s in "$top/fuzz/seeds/$t" "$dir/seeds/$t"; do
        [ -d "$s" ] && corpora+=("$s")
    done
    if ! "$dir/fuzz/$t" "${dict[@]}" -runs="$runs" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
            -artifact_prefix="$dir/artifacts/$t-" -print_final_stats=0 "${corpora[@]}" \
            >"$dir/$t.log" 2>&1; then
        echo "fuzz: $t FAILED; the last lines of $dir/$t.log:"
        tail -n 40 "$dir/$t.log"
        failed=1
    fi
done
exit $failed
