#!/usr/bin/env bash
# Builds the model-file fuzzer with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# generates its seed corpus by training small models of tiers 0 to 3, and fuzzes for a bounded time.
# Any crash, sanitizer report, leak or timeout fails the run; the offending input is left in the
# artifact directory.
# Usage: bash tests/fuzz/run_fuzz.sh [seconds (default 90)] [build-dir]
# Environment: FUZZ_JOBS (parallel fuzzing processes, default 2, at most 4), CXX_FUZZ (clang++),
#              FUZZ_RUNS (stop after this many inputs per process instead of by time).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-90}
build=${2:-$root/build/fuzz}
jobs=${FUZZ_JOBS:-2}
if [ "$jobs" -gt 4 ]; then jobs=4; fi

cxx=${CXX_FUZZ:-}
if [ -z "$cxx" ]; then
  for c in clang++ clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "run_fuzz.sh: no clang++ found (install clang and libclang-rt-dev, plus libomp-dev)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DFERROWICK_SANITIZE=ON -DFERROWICK_FUZZ=ON \
  -DFERROWICK_BUILD_PYTHON=OFF -DFERROWICK_BUILD_TESTS=OFF -DFERROWICK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzz_model_file make_fuzz_seeds -j 4

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

seeds="$build/seeds"
corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$seeds" "$corpus" "$artifacts"
"$build/make_fuzz_seeds" "$seeds"

export FERROWICK_FUZZ_TMP=${FERROWICK_FUZZ_TMP:-$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )}
limit=(-max_total_time="$seconds")
if [ -n "${FUZZ_RUNS:-}" ]; then limit=(-runs="$FUZZ_RUNS"); fi
cd "$build"
status=0
"$build/fuzz_model_file" "$corpus" "$seeds" "${limit[@]}" -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" -jobs="$jobs" -workers="$jobs" || status=$?
if [ "$jobs" -gt 1 ]; then
  for log in "$build"/fuzz-*.log; do
    [ -f "$log" ] || continue
    grep -h "stat::number_of_executed_units" "$log" || true
  done
fi
if [ "$status" -ne 0 ] || ls "$artifacts" | grep -q .; then
  echo "run_fuzz.sh: the fuzzer found a failure; inputs in $artifacts" >&2
  [ "$jobs" -gt 1 ] && tail -n 60 "$build"/fuzz-*.log >&2 || true
  exit 1
fi
echo "run_fuzz.sh: no failures"
