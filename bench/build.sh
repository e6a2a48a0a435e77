# Sourced by the benchmark scripts: bench_build <build dir> <target>... builds the Release
# benchmark configuration (-DDOVREL_BENCH=ON) into the build dir, quietly, printing the
# build's output only when it fails (and then failing the script).
bench_build() {
    local build=$1 log top
    shift
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    log=$(mktemp)
    if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVREL_BENCH=ON &&
           cmake --build "$build" --target "$@" -j 4; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
}
