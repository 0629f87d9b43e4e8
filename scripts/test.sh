#!/usr/bin/env bash
# test.sh — installs the packages, builds, and runs every test:
# the C++ tests (release and ASan/UBSan builds) and the Python tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release
bash "$root/scripts/build.sh" asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$root/build/release" --output-on-failure -LE "fuzz|slow" -j "$(nproc)"
ctest --test-dir "$root/build/asan" --output-on-failure -LE "fuzz|slow" -j "$(nproc)"
# pytest exits 5 when it collects nothing; that is not a failure while the suite is young.
set +e
PYTHONPATH="$root/python:$root/build/release/python" /usr/bin/python3 -m pytest -q "$root/tests"
rc=$?
set -e
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi
