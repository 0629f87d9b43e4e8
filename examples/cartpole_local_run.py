"""The main job: the 4-lane Python CartPole of cartpole_vector_server.py,
served by PyVectorEnvServer on a free loopback port, and a PyModel whose
predict_fn balances every lane of the batched observation, run against it
in this process by run_local_for_episodes for a number of episodes
(12 unless given). Prints one line per episode, the run's telemetry rows
and the steps per second, then shuts the server down.

From the source tree, after a release build:

    PYTHONPATH=python:build/release/python /usr/bin/python3 examples/cartpole_local_run.py [episodes]
"""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cartpole_vector_server import LANES, VectorCartPole, balance  # noqa: E402
from tavrel import _tavrel as tavrel  # noqa: E402

EPISODES = 12


def predict(observations, context):
    """One action per lane: the model sees the four lanes as one batch."""
    return balance(np.asarray(observations))


def print_run(result, episodes, seconds):
    # Lanes that end in the round that completes the run are reported too.
    completed = result["episodes"]
    steps = sum(episode["steps"] for episode in completed)
    for episode in completed[:episodes]:
        print(f"episode {episode['index']} lane {episode['env_index']}: {episode['steps']} steps, "
              f"reward {episode['reward']:.1f}, {episode['duration_s']:.3f} s")
    if len(completed) > episodes:
        print(f"({len(completed) - episodes} more episode(s) ended in the same round)")
    print(f"{'op':<24} {'metric':<14} {'unit':<6} {'count':>7} {'avg':>10} {'p50':>10} {'p99':>10}")
    for row in result["telemetry"]:
        print(f"{row['op']:<24} {row['metric']:<14} {row['unit']:<6} {row['count']:>7} "
              f"{row['avg']:>10.4f} {row['p50']:>10.4f} {row['p99']:>10.4f}")
    print(f"{steps} steps in {seconds:.3f} s: {steps / seconds:.0f} steps/s", flush=True)


def main():
    episodes = int(sys.argv[1]) if len(sys.argv) > 1 else EPISODES
    if episodes < 1:
        print("usage: cartpole_local_run.py [episodes], episodes at least 1", file=sys.stderr)
        return 2
    env = VectorCartPole(LANES)
    server = tavrel.PyVectorEnvServer(env, "127.0.0.1:0")
    server.start()
    try:
        address = server.address()
        print(f"serving a {LANES}-lane Python CartPole on {address}; running the balancing model locally "
              f"for {episodes} episode(s)", flush=True)
        model = tavrel.PyModel(predict)
        began = time.monotonic()
        result = model.run_local_for_episodes(address, episodes, close_env=True)
        seconds = time.monotonic() - began
    finally:
        server.shutdown()
    print_run(result, episodes, seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
