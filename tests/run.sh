#!/usr/bin/env bash
# Builds everything, then runs the C++ unit tests (CTest) and the Python tests (pytest) against the
# freshly built extension module. Usage: bash tests/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/tests}
mkdir -p "$build" && build=$(cd "$build" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
# Test processes run side by side, each with its own OpenMP team; spinning threads would starve
# one another, so idle threads sleep.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${FERROWICK_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest "$root/tests/python" -q
