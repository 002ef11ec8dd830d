#!/usr/bin/env bash
# Builds what the benchmarks need and runs them; see bench/README.md.
#
#   bench/run_all.sh [BUILD_DIR] [BENCHMARK...]
#
# BUILD_DIR defaults to build/ in the checkout; it is configured (Release) and
# teska-media built there when needed. The helpers are compiled with g++ into
# BUILD_DIR/bench-tools. BENCHMARK is any of 1 to 9 (default: all); only a run
# of all of them replaces bench/results/latest.txt. 6 stands up a Slurm cluster of its
# own and needs root (it says SKIPPED otherwise).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
[[ $build = /* ]] || build=$PWD/$build
shift || true
selected=("$@")
[[ ${#selected[@]} -gt 0 ]] || selected=(1 2 3 4 5 6 7 8 9)

missing=()
for tool in g++ cmake python3 ffmpeg ffprobe bash; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "run_all.sh: missing: ${missing[*]}" >&2
    exit 2
fi
if ! echo '#include <rapidjson/document.h>' | g++ -x c++ -fsyntax-only - 2>/dev/null; then
    echo "run_all.sh: RapidJSON headers not found;" \
        "install them with: apt-get install rapidjson-dev" >&2
    exit 2
fi

# The worker, built as the checkout builds it (Release unless the directory says otherwise).
if [[ ! -f $build/CMakeCache.txt ]]; then
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    if ! log=$(cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release 2>&1); then
        echo "$log" >&2
        exit 2
    fi
fi
if ! log=$(cmake --build "$build" --target teska-media 2>&1); then
    echo "$log" >&2
    exit 2
fi
worker=$build/teska-media
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")

tools=$build/bench-tools
mkdir -p "$tools"
for source in "$here"/tools/*.cc; do
    binary=$tools/$(basename "$source" .cc)
    if [[ ! -x $binary || $source -nt $binary || $here/tools/bench_tools.h -nt $binary ]]; then
        g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
            -o "$binary" "$source"
    fi
done

names=([1]=bench_throughput [2]=bench_render [3]=bench_latency [4]=bench_startup
       [5]=bench_timeline [6]=bench_farm [7]=bench_episode [8]=bench_episode_farm
       [9]=bench_speed)
report=$(mktemp)
summary=$(mktemp)
trap 'rm -f "$report" "$summary"' EXIT
export BENCH_SUMMARY=$summary

run() {
    echo "teska-media benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
    local cpu
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
    echo "  machine: $(nproc) cores (nproc), $cpu"
    echo "  memory: $(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)," \
        "kernel $(uname -r), $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
    echo "  worker: $worker ($build_type build), $("$worker" --version)"
    echo "  load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" \
        "(other work on the machine skews every figure)"
    local commit
    commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "no commit yet")
    local changed
    changed=$(git -C "$root" status --porcelain 2>/dev/null | wc -l)
    echo "  checkout: $commit, $changed changed paths"
    [[ $build_type == Release ]] ||
        echo "  WARNING: not a Release build; the figures are not representative"
    local failed=0 start=$SECONDS
    for n in "${selected[@]}"; do
        local name=${names[$n]:-}
        if [[ -z $name ]]; then
            echo "run_all.sh: no benchmark $n" >&2
            return 2
        fi
        if ! python3 "$here/$name.py" --worker "$worker" --tools "$tools"; then
            failed=1
            printf '%s\t%s\t-\t-\t-\tFAILED\n' "$n" "$name" >>"$summary"
        fi
    done
    echo
    echo "Summary (figure, reference measured in the same run, ratio figure/reference)"
    echo "============================================================================="
    { printf 'benchmark\tfigure\treference\tratio\ttarget\tresult\n'; cat "$summary"; } |
        column -t -s $'\t' | sed 's/^/  /'
    echo "  total run time: $((SECONDS - start)) s;" \
        "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    return $failed
}

set +e
run 2>&1 | tee "$report"
status=${PIPESTATUS[0]}
set -e
if [[ ${#selected[@]} -eq 9 && $status -eq 0 ]]; then
    mkdir -p "$here/results"
    cat "$report" >"$here/results/latest.txt"
    echo "(written to bench/results/latest.txt)"
fi
exit "$status"
