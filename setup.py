"""The package's native part: tavrel._tavrel from the project's CMake build.

The module is built in its own tree, build/wheel (`scripts/build.sh wheel`:
release flags, no test hooks, only the module's target), and copied into the
wheel. The tree stays in the checkout, so a second install rebuilds only
what changed, and with the shared compiler cache a tree that was built
before (build/release, or another checkout of the same commit) supplies
most objects. TAVREL_JOBS caps the parallel compile jobs.

In a wheel the module carries the shared libraries it links, beside it in
tavrel/_libs, and is stripped of its symbol table; the wheel's platform tag
says whether that stays within manylinux_2_36 (scripts/carried_libraries.py).
"""

import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # Debian 12's setuptools leaves it to the wheel package
    from wheel.bdist_wheel import bdist_wheel

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "scripts"))
import carried_libraries  # noqa: E402 (scripts/ is not a package)


def package_version():
    """The module's version in Python's form ("0.1.0-rc.8" is 0.1.0rc8), the
    rewriting the sandbox applies to its default requirement."""
    header = (ROOT / "src" / "base" / "version.h").read_text()
    version = re.search(r'kVersion = "([^"]+)"', header).group(1)
    for marker, tag in (("-alpha.", "a"), ("-beta.", "b"), ("-rc.", "rc")):
        if marker in version:
            return version.replace(marker, tag, 1)
    return version


class CMakeBuild(build_ext):
    # The wheel's platform tag, once the module's libraries are carried.
    platform_tag = None

    def build_extension(self, ext):
        # The module is built for Debian's /usr/bin/python3, as every tree
        # is; pip running on another minor version finds no module of its
        # own suffix and stops here rather than ship one that cannot load.
        subprocess.run(["bash", str(ROOT / "scripts" / "build.sh"), "wheel"], check=True)
        built = ROOT / "build" / "wheel" / "python" / "tavrel" / Path(self.get_ext_filename(ext.name)).name
        if not built.is_file():
            raise RuntimeError(f"the build made no {built.relative_to(ROOT)} for this interpreter")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        # An editable install keeps the module as the build made it, linking
        # this machine's libraries, in the source tree; a wheel (and the
        # install `pip install .` makes from one) carries them.
        if self.inplace or getattr(self, "editable_mode", False):
            return
        carried = carried_libraries.carry_libraries(target)
        CMakeBuild.platform_tag = carried_libraries.platform_tag(target)
        print(f"carried {len(carried)} libraries; platform tag {CMakeBuild.platform_tag}")


class TaggedWheel(bdist_wheel):
    """The wheel tagged for what its module links (scripts/carried_libraries.py)
    rather than for the build machine."""

    def get_tag(self):
        python, abi, platform = super().get_tag()
        return python, abi, CMakeBuild.platform_tag or platform


setup(
    version=package_version(),
    package_dir={"": "python"},
    packages=["tavrel"],
    # Docker finds its helper by this name on PATH; the script stays one file.
    scripts=["python/bin/docker-credential-tavrel"],
    ext_modules=[Extension("tavrel._tavrel", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "bdist_wheel": TaggedWheel},
)
