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
  # Against the release module, then the ASan/UBSan one: an interpreter built
  # without sanitizers loads that only with the ASan runtime preloaded, and
  # its own allocations must reach the runtime too (PYTHONMALLOC=malloc);
  # libstdc++ is preloaded with it because the runtime's __cxa_throw
  # interceptor looks the real one up at start-up, before the module brings
  # libstdc++ in (a thrown C++ exception would abort otherwise). The
  # interpreter's deliberate leaks at exit are not ours to report.
  # pytest's exit 5 (nothing collected) fails like any other.
  PYTHONPATH="$root/python:$root/build/release/python" TAVREL_BUILD_DIR="$root/build/release" \
    /usr/bin/python3 -m pytest -q "$root/tests"
  PYTHONPATH="$root/python:$root/build/asan/python" TAVREL_BUILD_DIR="$root/build/asan" \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
    /usr/bin/python3 -m pytest -q "$root/tests"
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
