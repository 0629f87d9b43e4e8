#!/usr/bin/env bash
# ci-time.sh — times a CI run the way a new two-core machine sees it: a fresh
# clone of HEAD in a temporary folder, .ci/run pinned to two cores
# (taskset -c 0,1 unless TAVREL_CI_TIME_CORES says otherwise) with an empty
# compiler cache. Prints the wall time of each stage and the total; the run's
# log and each build's .ninja_log stay in the temporary folder, whose path it
# prints.
#
# TAVREL_CI_TIME_CACHE=warm times the case CI usually is instead: the shared
# compiler cache, right after the same commit was built in this checkout.
#
# Packages already installed on this machine make the install stage shorter
# than on a new one (apt-get update and the downloads): see docs/build.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=${TAVREL_CI_TIME_CORES:-0,1}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-ci-time.XXXXXX")
git clone -q "$root" "$work/clone"
commit=$(git -C "$work/clone" rev-parse --short HEAD)
cache=${TAVREL_CI_TIME_CACHE:-cold}
echo "ci-time: commit $commit on cores $cores, $cache cache, log in $work/ci.log"
cache_env=(CCACHE_DIR="$work/ccache")
[ "$cache" = warm ] && cache_env=()
start=$SECONDS
status=passed
env "${cache_env[@]}" taskset -c "$cores" bash "$work/clone/.ci/run" > "$work/ci.log" 2>&1 || status="failed ($?)"
total=$((SECONDS - start))
grep '^stage ' "$work/ci.log" || true
echo "total: ${total} s, $status ($cache cache, $(date -u +%F), commit $commit, cores $cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
# The per-step times of each build stay with the log (see docs/build.md).
for tree in "$work"/clone/build/*/; do
  [ -f "$tree/.ninja_log" ] && cp "$tree/.ninja_log" "$work/ninja_log.$(basename "$tree")"
done
# Only the clone's own build trees and its own cache go; the shared cache
# (/var/cache/tavrel-ccache) stays, used only by a warm run.
rm -rf "$work/clone/build" "$work/ccache"
[ "$status" = passed ]
