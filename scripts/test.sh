#!/usr/bin/env bash
# test.sh — installs the packages, builds, and runs every test:
# the C++ tests (release and ASan/UBSan builds) and the Python tests.
# Each stage prints "stage <name>: <seconds> s" when it ends (scripts/ci-time.sh
# collects these lines).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

stage() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  echo "stage $name: $((SECONDS - start)) s"
}

# ctest runs one entry per GoogleTest suite; "slow" and "fuzz" suites are
# run on demand only, and the "docker" test once, below.
run_ctest() {
  ctest --test-dir "$root/build/$1" --output-on-failure -LE "fuzz|slow|docker" -j "$jobs"
}

# The sandbox's real-engine test, from the release build, with a Docker
# daemon that scripts/with-dockerd.sh finds or starts (and stops).
run_docker_ctest() {
  bash "$root/scripts/with-dockerd.sh" ctest --test-dir "$root/build/release" --output-on-failure -L docker
}

run_pytest() {
  # pytest exits 5 when it collects nothing; that is not a failure while the suite is young.
  local rc=0
  PYTHONPATH="$root/python:$root/build/release/python" /usr/bin/python3 -m pytest -q "$root/tests" || rc=$?
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then return $rc; fi
}

stage check-includes bash "$root/scripts/check-includes.sh"
stage install bash "$root/scripts/install-deps.sh"
stage build-release bash "$root/scripts/build.sh" release
stage build-asan bash "$root/scripts/build.sh" asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage test-release run_ctest release
stage test-asan run_ctest asan
stage test-docker run_docker_ctest
stage test-python run_pytest
