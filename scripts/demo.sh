#!/usr/bin/env bash
# demo.sh — installs the packages, builds, and runs the main job: a 4-lane
# CartPole written in Python, served by PyVectorEnvServer on a loopback
# port, and a PyModel that balances it, run in the same process by the
# runtime's local model run for 12 episodes (it prints each episode, the
# run's telemetry rows and the steps per second).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release
PYTHONPATH="$root/python:$root/build/release/python" /usr/bin/python3 "$root/examples/cartpole_local_run.py" 12
