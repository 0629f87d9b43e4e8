#!/usr/bin/env bash
# cpu-time-launcher.sh <compiler> <args...> — runs one compile and appends its
# CPU time (user + system seconds) and output file to $TAVREL_CPU_LOG.
# scripts/build-cost.py reads that log: unlike the wall durations in
# .ninja_log, CPU time barely changes with the load on a shared machine.
# Configure a tree with -DCCACHE_PROGRAM=<this script> (it then stands where
# ccache would, and nothing is cached).
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
/usr/bin/time -f "%U %S $out" -a -o "${TAVREL_CPU_LOG:?set TAVREL_CPU_LOG}" "$@"
