#!/usr/bin/env bash
# Builds everything, then runs the C++ unit tests (CTest) and the Python tests (pytest) against the
# freshly built extension module. What a fresh machine lacks is installed first:
#   - GoogleTest with apt-get (package libgtest-dev), when its header cannot be found and this
#     script may install system packages (it runs as root, or sudo works without a password);
#   - the Python packages of the build and of the tests with pip, into the environment of the
#     interpreter that runs the tests (the active virtual environment, if any).
# Usage: bash tests/run.sh [build-dir]
# Environment: PYTHON (the interpreter, default python3); FERROWICK_NO_INSTALL=1 (install nothing,
#              report what is missing); FERROWICK_GTEST_HEADER (look for GoogleTest's gtest.h at
#              this path instead of asking the compiler); FERROWICK_CMAKE_ARGS (extra CMake options).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/tests}
python=${PYTHON:-python3}
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$jobs" -gt 4 ]; then jobs=4; fi

may_install() { [ -z "${FERROWICK_NO_INSTALL:-}" ]; }
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif sudo -n true 2>/dev/null; then sudo "$@"; else return 1; fi
}

# GoogleTest: the compiler's own include search finds it wherever the system keeps it.
have_gtest() {
  if [ -n "${FERROWICK_GTEST_HEADER:-}" ]; then
    [ -f "$FERROWICK_GTEST_HEADER" ]
  else
    echo '#include <gtest/gtest.h>' | "${CXX:-c++}" -x c++ -E - >/dev/null 2>&1
  fi
}
if ! have_gtest; then
  if ! may_install; then
    echo "tests/run.sh: GoogleTest is missing (apt-get install libgtest-dev)" >&2
    exit 1
  fi
  if command -v apt-get >/dev/null 2>&1 &&
     as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
     as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null; then
    echo "tests/run.sh: installed GoogleTest (libgtest-dev)"
  else
    echo "tests/run.sh: GoogleTest is missing and could not be installed; install libgtest-dev" \
         "(apt-get install libgtest-dev) or run this script as root" >&2
    exit 1
  fi
fi

# Python packages of the build (pybind11 3, CMake 3.18 or later, Ninja) and of the tests.
need=()
"$python" -c 'import pybind11, sys; sys.exit(int(pybind11.__version__.split(".")[0]) != 3)' 2>/dev/null ||
  need+=("pybind11>=3,<4")
"$python" -c 'import numpy' 2>/dev/null || need+=(numpy)
"$python" -c 'import pytest' 2>/dev/null || need+=(pytest)
cmake_version=$(cmake --version 2>/dev/null | awk 'NR == 1 {print $3}')
printf '%s\n3.18\n' "${cmake_version:-0}" | sort -V -C -r || need+=("cmake>=3.18")
command -v ninja >/dev/null 2>&1 || need+=(ninja)
if [ ${#need[@]} -gt 0 ]; then
  if ! may_install; then
    echo "tests/run.sh: missing Python packages: ${need[*]}" >&2
    exit 1
  fi
  "$python" -m pip install -q "${need[@]}"
  # Where pip put the cmake and ninja commands, should that not be on PATH already.
  scripts=$("$python" -c 'import os, sysconfig; print(sysconfig.get_path("scripts")); print(sysconfig.get_path("scripts", os.name + "_user"))')
  PATH="$(echo "$scripts" | paste -sd:):$PATH"
fi

mkdir -p "$build" && build=$(cd "$build" && pwd)
# Test processes run side by side, each with its own OpenMP team; spinning threads would starve
# one another, so idle threads sleep.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}

# The module is built for the interpreter that runs the tests.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$("$python" -c 'import sys; print(sys.executable)')" ${FERROWICK_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" "$python" -m pytest "$root/tests/python" -q
