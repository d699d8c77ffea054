#!/usr/bin/env bash
# Builds the core library and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a separate build directory and runs the test suite there.
# Any sanitizer report aborts the test that hit it, so the run fails.
# Usage: bash tests/run_sanitized.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/sanitized}
mkdir -p "$build" && build=$(cd "$build" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$jobs" -gt 4 ]; then jobs=4; fi

# -g1 keeps the line tables that the reports need and builds much faster than full debug info.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" \
  -DFERROWICK_SANITIZE=ON -DFERROWICK_BUILD_PYTHON=OFF -DFERROWICK_BUILD_BENCHMARKS=OFF \
  ${FERROWICK_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"

# OpenMP's runtime keeps its thread pool until exit, which LeakSanitizer would report as leaks of
# the test itself; leak checking stays on, with the runtime's own allocations suppressed.
supp="$build/lsan.supp"
printf 'leak:libgomp\nleak:libomp\n' > "$supp"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Tests that train larger models read this to shrink their sizes under the sanitizers.
export FERROWICK_SANITIZED=1
# Test processes run side by side, each with its own OpenMP team; spinning threads would starve
# one another, so idle threads sleep (as in tests/run.sh).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)
