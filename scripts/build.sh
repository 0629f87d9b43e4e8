#!/usr/bin/env bash
# build.sh [release|asan|tsan|fuzz|wheel] [target...] — configures and builds one
# build tree under build/<kind>: the named targets, or everything (for fuzz:
# every libFuzzer target, see docs/fuzzing.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
clang=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16)
case "$kind" in
  # Release keeps -O2 without debug info; its test code is -O0 and compiled
  # by clang 16 where clang++-16 is installed (TAVREL_TEST_CLANG, see
  # cmake/tavrel_test_code.cmake), and the sanitizer build keeps line
  # tables only: full debug info of the coroutine-heavy sources costs a third
  # of the build time, and sanitizer reports still name files and lines.
  # TAVREL_BENCH=OFF leaves the benchmarks out (CI does: scripts/test.sh).
  release) flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DTAVREL_BENCH=${TAVREL_BENCH:-ON}") ;;
  # The sanitizer builds are for the tests: no benchmarks, no examples. The
  # ASan/UBSan one is compiled by clang 16, which builds this tree at -O0 in
  # under half of g++'s time (docs/build.md); the release build's product
  # libraries and Python module stay on g++.
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTAVREL_SANITIZE=ON -DTAVREL_BENCH=OFF -DTAVREL_EXAMPLES=OFF
                  "${clang[@]}") ;;
  # ThreadSanitizer needs some optimisation to run the tests at a useful
  # speed; CI builds only the components without gRPC in it (see test.sh).
  # It stays on g++: clang 16 from -O1 on keeps a thread-local's address
  # across a coroutine's suspension, so a coroutine resumed on another
  # thread uses the first thread's asio frame cache (docs/build.md).
  tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DTAVREL_TSAN=ON -DTAVREL_BENCH=OFF -DTAVREL_EXAMPLES=OFF) ;;
  # The module the Python package ships (setup.py): the release flags
  # without the test hooks, and only the module and what it links. Its
  # objects are the release tree's, so the compiler cache has them.
  wheel)   flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DTAVREL_TEST_HOOKS=OFF
                  -DTAVREL_BENCH=OFF -DTAVREL_EXAMPLES=OFF)
           [ ${#targets[@]} -gt 0 ] || targets=(--target _tavrel) ;;
  # libFuzzer targets with ASan/UBSan (not part of CI).
  fuzz)    flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DTAVREL_FUZZ=ON -DTAVREL_BENCH=OFF -DTAVREL_EXAMPLES=OFF
                  "${clang[@]}")
           [ ${#targets[@]} -gt 0 ] || targets=(--target tavrel_fuzz_targets) ;;
  *) echo "usage: build.sh [release|asan|tsan|fuzz|wheel]" >&2; exit 2 ;;
esac
# One compiler cache for every checkout on this machine, whatever HOME says:
# CI's fresh clone then finds what the session built (see .ci/run).
if [ -z "${CCACHE_DIR:-}" ]; then
  if mkdir -p /var/cache/tavrel-ccache 2>/dev/null && [ -w /var/cache/tavrel-ccache ]; then
    export CCACHE_DIR=/var/cache/tavrel-ccache
  fi
fi
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
# Python is always Debian's interpreter: it is the one with NumPy.
cmake -S "$root" -B "$root/build/$kind" -G Ninja "${flags[@]}" -DPython3_EXECUTABLE=/usr/bin/python3
# TAVREL_JOBS caps the parallel jobs where several trees build side by side.
cmake --build "$root/build/$kind" -j "${TAVREL_JOBS:-$(nproc)}" "${targets[@]}"
