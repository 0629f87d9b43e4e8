"""The shared libraries the wheel carries, and the platform tag it earns.

The module links Debian's gRPC, abseil, libcurl with its TLS and Kerberos
stack, libsecret and GLib, rav1e and the rest: a wheel that names them only
imports where all of them are installed. So the wheel carries every library
of the module's closure that the manylinux policy does not let it take from
the system, as the manylinux tools do: each is copied beside the module
under a name with a digest of its bytes (libfoo-1a2b3c4d.so.N), which no
system library has, its own name and those of the carried libraries it
needs rewritten to match, and a run path of $ORIGIN; the module's run path
points at their folder. GLib's core libraries may come from the system under
the policy, but a slim image has none, so they are carried too.

Carried libraries keep their compiled-in data and plugin paths, which are
the system's: OpenSSL's configuration and default certificate paths, the
Kerberos configuration, GLib's module folder.

The tag is manylinux_2_36_x86_64 (Debian 12's glibc) only when every
library left to the system is on the policy's list and every symbol version
the module and the carried libraries take from the system is within the
policy; anything else is tagged linux_x86_64.

Used by setup.py when it builds a wheel; needs Debian's patchelf, binutils
(strip, readelf) and ldd.
"""

import hashlib
import re
import shutil
import subprocess
from pathlib import Path

# Left to the system: the C library, its loader and its parts, and the GCC
# runtime. Every other library of the closure is carried.
SYSTEM_LIBRARIES = frozenset({
    "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
    "libresolv.so.2", "libutil.so.1", "libnsl.so.1", "libgcc_s.so.1", "libstdc++.so.6",
})

# The libraries a manylinux wheel may take from the system.
POLICY_LIBRARIES = SYSTEM_LIBRARIES | {
    "libX11.so.6", "libXext.so.6", "libXrender.so.1", "libICE.so.6", "libSM.so.6", "libGL.so.1",
    "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0",
}

MANYLINUX_TAG = "manylinux_2_36_x86_64"
PLAIN_TAG = "linux_x86_64"

# The newest symbol version of each family that manylinux_2_36 allows:
# glibc 2.36 itself, and the GCC 12 runtime (libstdc++'s GLIBCXX_3.4.30 and
# CXXABI_1.3.13), which every distribution with glibc 2.36 or later ships,
# since GCC 12 was released before glibc 2.36.
POLICY_VERSIONS = {"GLIBC": (2, 36), "GLIBCXX": (3, 4, 30), "CXXABI": (1, 3, 13), "GCC": (12, 0, 0)}
# Marker versions without a number: the packed relative relocations that
# glibc 2.36 introduced.
POLICY_MARKERS = {"GLIBC_ABI_DT_RELR"}

LIBRARY_FOLDER = "_libs"


class CarryError(RuntimeError):
    pass


def run(*argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True)
    except FileNotFoundError:
        raise CarryError(f"{argv[0]} is not installed (scripts/deps.txt names its Debian package)") from None
    if done.returncode != 0:
        raise CarryError(f"{' '.join(argv)} failed: {done.stderr.strip()}")
    return done.stdout


def needed(path):
    return run("patchelf", "--print-needed", str(path)).split()


def resolved_closure(module):
    """Every library of the module's closure by its name, as the loader finds
    it on this machine."""
    found = {}
    for line in run("ldd", str(module)).splitlines():
        match = re.match(r"\s*(\S+) => (/\S+)", line)
        if match:
            found[match.group(1)] = Path(match.group(2))
    return found


def carried_name(name, path):
    """libfoo.so.N as libfoo-<first 8 hex of its SHA-256>.so.N."""
    stem, dot, rest = name.partition(".so")
    digest = hashlib.sha256(path.read_bytes()).hexdigest()[:8]
    return f"{stem}-{digest}{dot}{rest}"


def libraries_to_carry(module):
    """(name, path) of each library the module needs, directly or through
    another carried one, that is not left to the system; in the order found."""
    resolved = resolved_closure(module)
    order, seen, pending = [], set(), list(needed(module))
    while pending:
        name = pending.pop(0)
        if name in seen or name in SYSTEM_LIBRARIES:
            continue
        seen.add(name)
        if name not in resolved:
            raise CarryError(f"{module.name} needs {name}, which ldd does not find")
        order.append((name, resolved[name]))
        pending.extend(needed(resolved[name]))
    return order


def point_at_carried(path, renames, run_path):
    """Renames the carried libraries among the needs of `path` and sets its
    run path. One patchelf call for each kind of edit: Debian's patchelf
    (0.14) mixes up the strings of a call that sets the name or the run path
    together with another edit."""
    arguments = []
    for name in needed(path):
        if name in renames:
            arguments += ["--replace-needed", name, renames[name]]
    if arguments:
        run("patchelf", *arguments, str(path))
    run("patchelf", "--set-rpath", run_path, str(path))


def carry_libraries(module):
    """Copies the libraries into the folder beside `module`, strips the
    module's symbol table and points it at them; returns the carried file
    names."""
    module = Path(module)
    folder = module.parent / LIBRARY_FOLDER
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    libraries = libraries_to_carry(module)
    renames = {name: carried_name(name, path) for name, path in libraries}
    for name, path in libraries:
        copy = folder / renames[name]
        shutil.copyfile(path, copy)
        copy.chmod(0o755)
        run("patchelf", "--set-soname", renames[name], str(copy))
        point_at_carried(copy, renames, "$ORIGIN")
    # Stripped before patchelf edits it: strip writes the file anew and is
    # not sure to keep the layout patchelf leaves.
    run("strip", "--strip-all", str(module))
    point_at_carried(module, renames, f"$ORIGIN/{LIBRARY_FOLDER}")
    return sorted(renames.values())


def system_versions(path):
    """The symbol versions `path` takes from the libraries left to the
    system, as (library, version) pairs."""
    pairs, library = set(), None
    in_needs = False
    for line in run("readelf", "--version-info", "--wide", str(path)).splitlines():
        if line.startswith("Version needs section"):
            in_needs = True
        elif line.startswith("Version ") and "section" in line:
            in_needs = False
        elif in_needs:
            file = re.search(r"File: (\S+)", line)
            name = re.search(r"Name: (\S+)", line)
            if file:
                library = file.group(1)
            elif name and library is not None:
                pairs.add((library, name.group(1)))
    return pairs


def within_policy(version):
    if version in POLICY_MARKERS:
        return True
    family, _, number = version.rpartition("_")
    if family not in POLICY_VERSIONS or not re.fullmatch(r"\d+(\.\d+)*", number):
        return False
    return tuple(int(part) for part in number.split(".")) <= POLICY_VERSIONS[family]


def outside_policy(files):
    """What keeps the files out of manylinux_2_36: texts such as
    "libfoo.so.1 needs libbar.so.2" or "libfoo.so.1 uses GLIBC_PRIVATE";
    empty when nothing does."""
    carried = {Path(file).name for file in files}
    reasons = []
    for file in files:
        for name in needed(file):
            if name not in carried and name not in POLICY_LIBRARIES:
                reasons.append(f"{Path(file).name} needs {name}")
        for library, version in sorted(system_versions(file)):
            if library not in carried and not within_policy(version):
                reasons.append(f"{Path(file).name} uses {version} of {library}")
    return reasons


def platform_tag(module):
    module = Path(module)
    files = [module, *sorted((module.parent / LIBRARY_FOLDER).glob("*.so*"))]
    return PLAIN_TAG if outside_policy(files) else MANYLINUX_TAG
