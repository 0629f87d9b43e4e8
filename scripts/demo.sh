#!/usr/bin/env bash
# demo.sh — installs the packages, builds, and runs the main job: a native
# CartPole environment served on a loopback port, and its balancing rule run
# as a native model in the same process through the runtime's local model
# run for three episodes (it prints them and the run's telemetry rows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release
"$root/build/release/examples/cartpole_native_local_run" 3
