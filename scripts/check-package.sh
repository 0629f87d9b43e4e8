#!/usr/bin/env bash
# check-package.sh — installs the checkout as a Python package into a fresh
# virtual environment, the way README.md tells a user to, and checks what
# the package gives: the `tavrel` command, tavrel._tavrel imported from
# outside the tree without the test hooks, and Docker's credential helper
# on the environment's PATH. Then builds the wheel the sandbox's
# tavrel_package='local' looks for and checks its tags. The wheel in an image
# without the project's dependencies is the ctest test wheel_docker.
#
# The module is built in build/wheel (scripts/build.sh wheel, through
# setup.py); after a release build the compiler cache holds its objects.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
venv=$work/V

fail() {
  echo "check-package: $*" >&2
  exit 1
}

/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-build-isolation --no-index --quiet "$root"

# Outside the tree, with nothing of the checkout on the module path and an
# empty account state, as a user's first run after the install.
cd "$work"
unset PYTHONPATH TAVREL_CLI_DISTRIBUTION TAVREL_PROFILE TAVREL_PLATFORM_URL DBUS_SESSION_BUS_ADDRESS
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$root/src/base/version.h")
block=$("$venv/bin/tavrel" version) || fail "tavrel version failed"
[ "$(printf '%s\n' "$block" | head -n 1)" = "Tavrel CLI" ] || fail "no version block: $block"
printf '%s\n' "$block" | grep -qxF "  Version       $version" || fail "not version $version: $block"

"$venv/bin/python" - "$venv" <<'EOF' || fail "the installed module is not the package's"
import ctypes
import sys
from pathlib import Path

import tavrel._tavrel as module

# The venv's copy, not a build tree's; its library exports the module's own
# init function and not the test hooks'.
assert Path(module.__file__).resolve().is_relative_to(Path(sys.argv[1]).resolve()), module.__file__
library = ctypes.CDLL(module.__file__)
assert hasattr(library, "PyInit__tavrel")
assert not hasattr(library, "PyInit__testing"), "the test hooks are built in"
EOF

# Docker runs the helper by its name, found on PATH.
helper=$(PATH=$venv/bin:$PATH command -v docker-credential-tavrel)
[ "$helper" = "$venv/bin/docker-credential-tavrel" ] || fail "docker-credential-tavrel is $helper"
listed=$("$helper" list) || fail "docker-credential-tavrel list failed"
[ "$listed" = "{}" ] || fail "docker-credential-tavrel list answered: $listed"

"$venv/bin/pip" wheel --no-build-isolation --no-index --no-deps --quiet -w "$work/dist" "$root"
wheels=$(cd "$work/dist" && ls)
# The platform tag is manylinux_2_36 while the module's libraries and symbol
# versions stay within the policy (tests/test_wheel_image.py checks which).
[[ $wheels =~ ^tavrel-.*-cp3[0-9]+-cp3[0-9]+-(manylinux_2_36_x86_64|linux_x86_64)\.whl$ ]] || fail "the wheel is $wheels"
echo "check-package: $wheels installs and runs"
