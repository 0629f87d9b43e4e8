#!/usr/bin/env python3
"""step-cost.py <tree> <output> [--repeat N] [--no-pch] [-- extra compiler flags...]

Compiles one step of a configured build tree again, by itself, and prints
its CPU time (user + system seconds): once as configured, then once with
the extra flags appended (when given), one after the other on the same
cores. This is how a compiler option is weighed before the whole tree is
rebuilt with it: on a shared machine the wall time of a step follows the
load, its CPU time much less, and two compiles run back to back see about
the same machine.

<output> is the object as the build names it, relative to the tree (as
build-cost.py lists it), e.g.
  src/base/CMakeFiles/tavrel_base_tests.dir/Unity/unity_0_cxx.cxx.o
The step is compiled as the build compiles it, with the compiler the
test targets' launcher swaps in (scripts/clang-test-launcher.sh: clang for
the test code of a g++ release tree), which compile_commands.json does not
show. The step's precompiled header must have been built (build the tree, or
that target's cmake_pch.hxx.gch, first). GCC keeps the options and
`--param`s of a precompiled header and lets them win over the command
line's, so a flag that changes code generation shows only with --no-pch
(both variants then parse the headers as text) or in a tree configured
with it. The objects are written to a
temporary folder; the tree is not touched.

Run it pinned like any build here: taskset -c 2-7 scripts/step-cost.py ...
"""
import json
import os
import resource
import shlex
import subprocess
import sys
import tempfile


def step_command(tree, output):
    with open(os.path.join(tree, "compile_commands.json")) as f:
        entries = json.load(f)
    for entry in entries:
        words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        if "-o" in words and words[words.index("-o") + 1] == output:
            # compile_commands.json leaves the compiler launchers out; the
            # build's own command has them, the compiler swap included.
            ninja = subprocess.run(["ninja", "-C", tree, "-t", "commands", "-s", output],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            lines = ninja.stdout.strip().splitlines()
            if ninja.returncode == 0 and lines:
                words = without_depfile(shlex.split(lines[-1]))
            return entry["directory"], words
    raise SystemExit(f"step-cost: no compile of {output} in {tree}/compile_commands.json")


def without_depfile(words):
    # The build's command also writes the object's dependency file into the
    # tree, which this script leaves alone.
    kept = []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word in ("-MT", "-MF", "-MQ"):
            skip = True
        elif word not in ("-MD", "-MMD"):
            kept.append(word)
    return kept


def without_launcher(words):
    # The compiler launcher (env ... ccache, or the CPU-time launcher) is
    # not part of what is measured, and nothing may come from the cache.
    # The test code's compiler swap stays: it decides what is compiled.
    swap = []
    if words and os.path.basename(words[0]) == "clang-test-launcher.sh" and "--" in words:
        cut = words.index("--") + 1
        swap, words = words[:cut], words[cut:]
    for i, word in enumerate(words):
        base = os.path.basename(word)
        if base in ("c++", "g++", "cc", "gcc") or base.startswith(("g++-", "clang++")):
            return swap + words[i:]
    return swap + words


def without_pch(words):
    kept = []
    skip = False
    for i, word in enumerate(words):
        if skip:
            skip = False
            continue
        if word == "-include" and i + 1 < len(words) and "cmake_pch" in words[i + 1]:
            skip = True
            continue
        if word == "-Winvalid-pch":
            continue
        kept.append(word)
    return kept


def cpu_seconds(directory, words):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(words, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"step-cost: the compile failed ({result.returncode})")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    tree, output = argv[0], argv[1]
    rest = argv[2:]
    repeat = 1
    no_pch = False
    while rest[:1] in (["--repeat"], ["--no-pch"]):
        if rest[0] == "--repeat":
            repeat = int(rest[1])
            rest = rest[2:]
        else:
            no_pch = True
            rest = rest[1:]
    extra = rest[1:] if rest[:1] == ["--"] else rest
    directory, words = step_command(os.path.abspath(tree), output)
    words = without_launcher(words)
    if no_pch:
        words = without_pch(words)
    variants = [("as configured", [])]
    if extra:
        variants.append(("with " + " ".join(extra), extra))
    with tempfile.TemporaryDirectory(prefix="tavrel-step-cost.") as scratch:
        for round_ in range(repeat):
            for name, flags in variants:
                out = os.path.join(scratch, "step.o")
                command = list(words)
                command[command.index("-o") + 1] = out
                seconds = cpu_seconds(directory, command + flags)
                size = os.path.getsize(out)
                print(f"{seconds:8.1f} CPU-s  {size / 1e6:7.1f} MB  {name}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
