#!/usr/bin/env bash
# test.sh — installs the packages, builds, and runs every test:
# the C++ tests (release and ASan/UBSan builds), the package installed into
# a virtual environment, and the Python tests; then
# the env and wire test binaries again, several times in a row in shuffled
# order (release and ASan), and the base and spaces tests under
# ThreadSanitizer.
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

# repeat_binaries <build> <count>: the gRPC-facing test binaries run again,
# every test <count> times in a row in a new random order each time, within
# one process, so teardown races between tests and order dependencies show
# here rather than in the single pass above. Most of these tests wait on the
# network and on timers rather than compute, so each binary runs in
# $repeat_shards gtest shards side by side (each shard repeats and shuffles
# its own share). gtest prints the shuffle seed of each shard: a failing
# order replays with --gtest_random_seed=<seed> and the same
# GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX.
repeat_shards=4
repeat_binaries() {
  local kind=$1 count=$2 pids=() logs=() status=0 exe shard log
  for exe in wire env; do
    for ((shard = 0; shard < repeat_shards; shard++)); do
      log="$root/build/$kind/repeat-$exe-$shard.log"
      GTEST_TOTAL_SHARDS=$repeat_shards GTEST_SHARD_INDEX=$shard \
        "$root/build/$kind/src/$exe/tavrel_${exe}_tests" --gtest_repeat="$count" --gtest_shuffle \
        --gtest_filter='-*Slow.*' --gtest_brief=1 > "$log" 2>&1 &
      pids+=($!)
      logs+=("$log")
    done
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      status=1
      echo "--- ${logs[$i]} (failures and seeds) ---"
      grep -E 'Randomizing|Failure|FAILED|Which is|Expected|signal|ERROR' "${logs[$i]}" | head -n 80
    fi
  done
  return $status
}

# ThreadSanitizer sees only the synchronisation of code built with it, and
# Debian's gRPC is not: the components below gRPC are checked here (see
# docs/build.md for wire and env).
run_tsan_ctest() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$root/build/tsan" --output-on-failure -L '^(base|spaces)$' -LE "fuzz|slow" -j "$jobs"
}

run_pytest() {
  # Against the release module, then the ASan/UBSan one: an interpreter built
  # without sanitizers loads that only with the ASan runtime preloaded (clang's,
  # which built it: UBSan's checks are part of that runtime), and
  # its own allocations must reach the runtime too (PYTHONMALLOC=malloc);
  # libstdc++ is preloaded with it because the runtime's __cxa_throw
  # interceptor looks the real one up at start-up, before the module brings
  # libstdc++ in (a thrown C++ exception would abort otherwise). The
  # interpreter's deliberate leaks at exit are not ours to report.
  # pytest's exit 5 (nothing collected) fails like any other. The process
  # cases (fork, exit mid-call, signals) repeat in the release run; the
  # sanitizer run, which looks for memory faults, runs each once.
  PYTHONPATH="$root/python:$root/build/release/python" TAVREL_BUILD_DIR="$root/build/release" \
    /usr/bin/python3 -m pytest -q "$root/tests"
  PYTHONPATH="$root/python:$root/build/asan/python" TAVREL_BUILD_DIR="$root/build/asan" \
    LD_PRELOAD="$(clang++-16 -print-file-name=libclang_rt.asan-x86_64.so) $(g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
    TAVREL_PROCESS_REPEATS=1 \
    /usr/bin/python3 -m pytest -q "$root/tests"
}

stage check-includes bash "$root/scripts/check-includes.sh"
stage install bash "$root/scripts/install-deps.sh"
# The benchmarks are not tests and cost a tenth of the release build
# (228 of 2297 CPU-seconds on 2026-12-16): whoever runs one builds it, as a
# perf issue does anyway. The examples stay: the CartPole demo is what a user
# runs first (docs/build.md).
stage build-release env TAVREL_BENCH=OFF bash "$root/scripts/build.sh" release
# The package installed into a fresh virtual environment; right after the
# release build, whose objects its module tree (build/wheel) finds in the
# compiler cache.
stage package bash "$root/scripts/check-package.sh"
stage build-asan bash "$root/scripts/build.sh" asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage test-release run_ctest release
stage test-asan run_ctest asan
stage test-docker run_docker_ctest
stage test-python run_pytest
stage repeat-release repeat_binaries release "${TAVREL_CI_REPEAT_RELEASE:-3}"
stage repeat-asan repeat_binaries asan "${TAVREL_CI_REPEAT_ASAN:-1}"
stage build-tsan bash "$root/scripts/build.sh" tsan tavrel_base_tests tavrel_spaces_tests
stage test-tsan run_tsan_ctest
