#!/usr/bin/env python3
"""build-cost.py <build-tree> [more...] — where a build's CPU time went.

Sums the cost of every step of a tree's last build, in seconds, and prints
it by kind of step and by component, then the slowest steps. With several
trees the columns sit side by side: build the same commit twice, once with
a change, and compare (docs/build.md, "Timing a change").

A compile's cost is its CPU time (user + system) where the tree was built
with scripts/cpu-time-launcher.sh, whose log (cpu-time.log in the tree)
is read then; otherwise, and for links, it is the step's wall duration
from .ninja_log, which grows with the load on the machine.
"""
import collections
import os
import re
import sys

KINDS = ["test sources", "test support", "library sources", "precompiled headers",
         "proto", "python module", "examples", "benchmarks", "links", "other"]


def read_cpu_log(path):
    steps = {}
    with open(path) as log:
        for line in log:
            fields = line.split()
            if len(fields) == 3 and not fields[0].startswith("Command"):
                steps[fields[2]] = float(fields[0]) + float(fields[1])
    return [(seconds, output) for output, seconds in steps.items()]


def read_tree(tree):
    steps = read_ninja_log(os.path.join(tree, ".ninja_log"))
    cpu_log = os.path.join(tree, "cpu-time.log")
    if not os.path.exists(cpu_log):
        return steps
    # Links from .ninja_log (the launcher wraps compiles only), compiles from
    # the CPU log.
    return [s for s in steps if kind_of(s[1]) == "links"] + read_cpu_log(cpu_log)


def read_ninja_log(path):
    steps = {}
    with open(path) as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            start, end, _mtime, output, command_hash = fields
            # A step with several outputs has one line per output; the newest
            # record of an output wins (ninja appends as it rebuilds).
            steps[output] = (int(start), int(end), command_hash)
    # One entry per step, not per output.
    unique = {}
    for output, (start, end, command_hash) in steps.items():
        unique.setdefault((start, end, command_hash), output)
    return [((end - start) / 1000.0, output) for (start, end, _h), output in unique.items()]


def kind_of(output):
    if re.search(r"cmake_pch[^/]*\.(gch|pch)$", output):
        return "precompiled headers"
    if not output.endswith(".o"):
        return "links"
    if output.startswith("examples/"):
        return "examples"
    if output.startswith("bench/"):
        return "benchmarks"
    if output.startswith("proto/"):
        return "proto"
    if re.search(r"_tests\.dir/", output):
        return "test sources"
    if re.search(r"_testing\.dir/", output):
        return "test support"
    if re.search(r"/_tavrel\.dir/", output):
        return "python module"
    if re.search(r"tavrel_\w+\.dir/", output):
        return "library sources"
    return "other"


def component_of(output):
    m = re.match(r"src/(\w+)/", output)
    if m:
        return m.group(1)
    return output.split("/", 1)[0] if "/" in output else "(top)"


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    builds = [read_tree(p) for p in paths]
    by_kind = [collections.Counter() for _ in builds]
    by_component = [collections.Counter() for _ in builds]
    for i, steps in enumerate(builds):
        for seconds, output in steps:
            by_kind[i][kind_of(output)] += seconds
            by_component[i][component_of(output)] += seconds

    width = max(12, *(len(os.path.basename(os.path.normpath(p))) for p in paths))
    header = "".join(f"{os.path.basename(os.path.normpath(p)):>{width + 2}}" for p in paths)

    def table(title, counters, order):
        print(f"{title:<22}{header}")
        for key in order:
            if any(c[key] for c in counters):
                print(f"{key:<22}" + "".join(f"{c[key]:>{width + 2}.0f}" for c in counters))
        print(f"{'total':<22}" + "".join(f"{sum(c.values()):>{width + 2}.0f}" for c in counters))
        print()

    table("CPU-seconds by kind", by_kind, KINDS)
    components = sorted({k for c in by_component for k in c}, key=lambda k: -by_component[0][k])
    table("by component", by_component, components)
    print(f"slowest steps of {paths[0]}")
    for seconds, output in sorted(builds[0], reverse=True)[:15]:
        print(f"{seconds:8.1f}  {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
