#!/usr/bin/env bash
# build.sh [release|asan|tsan] — configures and builds one build tree under build/<kind>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON -DTAVREL_BENCH=OFF) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTAVREL_TSAN=ON -DTAVREL_BENCH=OFF) ;;
  *) echo "usage: build.sh [release|asan|tsan]" >&2; exit 2 ;;
esac
# Python is always Debian's interpreter: it is the one with NumPy.
cmake -S "$root" -B "$root/build/$kind" -G Ninja "${flags[@]}" -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build "$root/build/$kind" -j "$(nproc)"
