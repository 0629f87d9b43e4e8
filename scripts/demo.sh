#!/usr/bin/env bash
# demo.sh — installs the packages, builds, and runs the main job: a native
# CartPole environment served on a loopback port and driven by a RemoteEnv
# client in the same process for a dozen episodes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release
"$root/build/release/examples/cartpole_demo"
