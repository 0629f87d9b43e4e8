#!/usr/bin/env bash
# ci-time.sh — times a CI run the way a new two-core machine sees it: a fresh
# clone of HEAD in a temporary folder, .ci/run pinned to two cores
# (taskset -c 0,1 unless TAVREL_CI_TIME_CORES says otherwise) with an empty
# compiler cache. Prints the wall time of each stage and the total; the run's
# log and each build's .ninja_log stay in the temporary folder, whose path it
# prints.
#
# Packages already installed on this machine make the install stage shorter
# than on a new one (apt-get update and the downloads): see docs/build.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=${TAVREL_CI_TIME_CORES:-0,1}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-ci-time.XXXXXX")
git clone -q "$root" "$work/clone"
commit=$(git -C "$work/clone" rev-parse --short HEAD)
echo "ci-time: commit $commit on cores $cores, log in $work/ci.log"
start=$SECONDS
status=passed
CCACHE_DIR="$work/ccache" taskset -c "$cores" bash "$work/clone/.ci/run" > "$work/ci.log" 2>&1 || status="failed ($?)"
total=$((SECONDS - start))
grep '^stage ' "$work/ci.log" || true
echo "total: ${total} s, $status ($(date -u +%F), commit $commit, cores $cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
# The per-step times of each build stay with the log (see docs/build.md).
for tree in "$work"/clone/build/*/; do
  [ -f "$tree/.ninja_log" ] && cp "$tree/.ninja_log" "$work/ninja_log.$(basename "$tree")"
done
# Only the clone's own build trees and its own cache go; the shared cache
# (/var/cache/tavrel-ccache) was never used by this run.
rm -rf "$work/clone/build" "$work/ccache"
[ "$status" = passed ]
