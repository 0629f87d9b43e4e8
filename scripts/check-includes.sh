#!/usr/bin/env bash
# check-includes.sh — fails on an include that breaks the layering:
#   - a component including a higher one, or a sibling of its own rank, in
#     the order  base <- spaces <- wire, adapters <- env, model <- runtime
#                <- viewer, sandbox <- cli <- python;
#   - a product file including a header under a testing/ folder (test code
#     is a *_test.cc, anything under testing/, or a header that includes
#     <gtest/gtest.h>; the Python test hooks, src/python/test_hooks*, are
#     the one product exception);
#   - a file outside one side of a component (src/<component>/<side>/)
#     including that side's internal/ or testing/ headers. Benchmarks
#     (bench/) may reach internal/ headers: they measure units at any depth.
# Prints one line per offence and exits 1 when there is any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 - "$root" <<'PY'
import pathlib, re, sys

root = pathlib.Path(sys.argv[1])
ranks = {}
for rank, group in enumerate([["base"], ["spaces"], ["wire", "adapters"], ["env", "model"], ["runtime"],
                              ["viewer", "sandbox"], ["cli"], ["python"]]):
    for component in group:
        ranks[component] = rank

include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
offences = []

def is_test_code(rel, text):
    name = rel.name
    if name.endswith(("_test.cc", "_bench.cc", "_fuzz.cc")):
        return True
    if "testing" in rel.parts:
        return True
    return name.endswith(".h") and "#include <gtest/gtest.h>" in text

files = []
for top in ("src", "examples", "bench"):
    base = root / top
    if base.is_dir():
        files += [p for p in base.rglob("*") if p.suffix in (".h", ".cc")]

for path in sorted(files):
    rel = path.relative_to(root)
    text = path.read_text(errors="replace")
    in_src = rel.parts[0] == "src" and len(rel.parts) > 2
    component = rel.parts[1] if in_src else None
    test_code = is_test_code(rel, text)
    hooks = in_src and component == "python" and rel.name.startswith("test_hooks")
    for match in include_re.finditer(text):
        target = match.group(1)
        line = text.count("\n", 0, match.start()) + 1
        parts = target.split("/")
        where = f"{rel}:{line}: includes \"{target}\""
        if component in ranks and parts[0] in ranks and parts[0] != component:
            if ranks[parts[0]] >= ranks[component]:
                offences.append(f"{where}: {component} may not include {parts[0]}")
        if "testing" in parts[:-1] and not test_code and not hooks:
            offences.append(f"{where}: product code may not include test helpers")
        for marker in ("internal", "testing"):
            if marker not in parts[:-1]:
                continue
            side = parts[: parts.index(marker)]
            if len(side) < 2:
                continue  # a component-wide folder such as env/testing
            if marker == "internal" and rel.parts[0] == "bench":
                continue
            if list(rel.parts[1 : 1 + len(side)]) != side or rel.parts[0] != "src":
                offences.append(f"{where}: only {'/'.join(['src'] + side)}/ may include its {marker}/ headers")

for offence in offences:
    print(offence)
if offences:
    print(f"check-includes: {len(offences)} include(s) break the layering", file=sys.stderr)
    sys.exit(1)
PY
