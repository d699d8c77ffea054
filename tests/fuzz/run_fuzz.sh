#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# fuzzes each for a bounded time:
#   fuzz_model_file  any bytes as a model file, then prediction; seeded with model files of tiers
#                    0 to 3 that make_fuzz_seeds trains
#   fuzz_train       parameter maps and tiny data sets, then training, prediction and a file round trip
# Any crash, sanitizer report, leak or timeout fails the run; the offending input is left in the
# artifact directory.
# Usage: bash tests/fuzz/run_fuzz.sh [seconds per target (default 60)] [build-dir]
# Environment: FUZZ_JOBS (parallel fuzzing processes per target, default 2, at most 4),
#              FUZZ_TARGETS (default "fuzz_model_file fuzz_train"), CXX_FUZZ (a clang++),
#              FUZZ_RUNS (stop after this many inputs per process instead of by time).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build=${2:-$root/build/fuzz}
mkdir -p "$build" && build=$(cd "$build" && pwd)
jobs=${FUZZ_JOBS:-2}
if [ "$jobs" -gt 4 ]; then jobs=4; fi
targets=${FUZZ_TARGETS:-fuzz_model_file fuzz_train}

cxx=${CXX_FUZZ:-}
if [ -z "$cxx" ]; then
  for c in clang++ clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "run_fuzz.sh: no clang++ found (install clang, libclang-rt-dev and libomp-dev)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DFERROWICK_SANITIZE=ON -DFERROWICK_FUZZ=ON \
  -DFERROWICK_BUILD_PYTHON=OFF -DFERROWICK_BUILD_TESTS=OFF -DFERROWICK_BUILD_BENCHMARKS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target make_fuzz_seeds $targets -j 4

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export FERROWICK_FUZZ_TMP=${FERROWICK_FUZZ_TMP:-$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )}
limit=(-max_total_time="$seconds")
if [ -n "${FUZZ_RUNS:-}" ]; then limit=(-runs="$FUZZ_RUNS"); fi

seeds="$build/seeds"
mkdir -p "$seeds"
"$build/make_fuzz_seeds" "$seeds"

failed=0
for target in $targets; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  logs="$build/logs/$target"
  mkdir -p "$corpus" "$artifacts" "$logs"
  rm -f "$logs"/fuzz-*.log
  inputs=("$corpus")
  if [ "$target" = fuzz_model_file ]; then inputs+=("$seeds"); fi
  max_len=16384
  if [ "$target" = fuzz_train ]; then max_len=2048; fi
  status=0
  (cd "$logs" && "$build/$target" "${inputs[@]}" "${limit[@]}" -max_len=$max_len -timeout=30 \
     -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
     -artifact_prefix="$artifacts/" -jobs="$jobs" -workers="$jobs") || status=$?
  runs=0
  for log in "$logs"/fuzz-*.log; do
    [ -f "$log" ] || continue
    n=$(grep -h "stat::number_of_executed_units" "$log" | awk '{print $2}' | tail -n 1)
    runs=$((runs + ${n:-0}))
  done
  echo "run_fuzz.sh: $target executed $runs inputs"
  if [ "$status" -ne 0 ] || ls "$artifacts" | grep -q .; then
    echo "run_fuzz.sh: $target found a failure; inputs in $artifacts" >&2
    tail -n 60 "$logs"/fuzz-*.log >&2 || true
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "run_fuzz.sh: no failures"
