#!/usr/bin/env bash
# Builds the libFuzzer targets with the fuzz preset (clang++, address and
# undefined-behaviour sanitizers on, in build-fuzz/) and runs each for
# FUZZ_SECONDS seconds, starting from its seed corpus. Exits non-zero when any
# target crashes, hangs, runs out of memory, overflows its stack or triggers a
# sanitizer report.
#
#   fuzz/run_fuzz.sh
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build-fuzz"
seconds="${FUZZ_SECONDS:-30}"
targets=(json_reader parse_manifest)

cd "$repo"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Sanitizer reports must end the run, and the fuzzer must see them as crashes.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

status=0
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # The seeds stay untouched; new inputs go to the work copy.
  cp "$repo/fuzz/corpus/$target/"* "$work/corpus/"
  log="$work/fuzz.log"
  echo "fuzz_$target: running for ${seconds}s"
  set +e
  "$build/fuzz/fuzz_$target" \
    -max_len=4096 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -max_total_time="$seconds" \
    -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" \
    "$work/corpus" >"$log" 2>&1
  rc=$?
  set -e
  # A report that did not end the process still counts as a failure.
  if [ "$rc" -ne 0 ] ||
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|stack-overflow|property violated' "$log"; then
    echo "fuzz_$target: FAILED (exit $rc); log: $log; artifacts: $work/artifacts"
    tail -n 40 "$log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$log" | sed "s/^/fuzz_$target: /" || true
    echo "fuzz_$target: ok"
  fi
done
exit "$status"
