"""A 4-lane CartPole written in Python with NumPy, served by PyVectorEnvServer
on a background thread and stepped from the same script through a
PyVectorEnvClient for a dozen episodes; prints the episodes and the steps
per second, then asks the server to shut down.

From the source tree, after a release build:

    PYTHONPATH=python:build/release/python /usr/bin/python3 examples/cartpole_vector_server.py

The number of episodes can be given as the first argument (default 12).
"""

import sys
import time
from pathlib import Path

import numpy as np

from tavrel import _tavrel as tavrel

LANES = 4
EPISODES = 12

GRAVITY, CART_MASS, POLE_MASS, HALF_POLE, FORCE, TAU = 9.8, 1.0, 0.1, 0.5, 10.0, 0.02
TOTAL_MASS = CART_MASS + POLE_MASS
POLE_MOMENT = POLE_MASS * HALF_POLE
X_LIMIT, ANGLE_LIMIT = 2.4, 12 * 2 * np.pi / 360
MAX_STEPS = 500


class VectorCartPole:
    """CartPole on N lanes. Under NEXT_STEP autoreset a lane whose episode
    ended returns the first observation of a new episode on its next step
    (that step's reward is 0 and it ends nothing)."""

    metadata = {"autoreset_mode": "NextStep"}

    def __init__(self, lanes, seed=0):
        self.num_envs = lanes
        # One bound for all four elements: the velocities are unbounded.
        high = float(np.finfo(np.float32).max)
        self.single_observation_space = tavrel.box_space_spec(-high, high, [4], "float32")
        self.single_action_space = tavrel.discrete_space_spec(2)
        self.rng = np.random.default_rng(seed)
        self.state = np.zeros((lanes, 4))
        self.steps = np.zeros(lanes, np.int64)
        self.done = np.zeros(lanes, bool)
        self.closed = False

    def _fresh(self, lanes):
        self.state[lanes] = self.rng.uniform(-0.05, 0.05, (int(np.count_nonzero(lanes)), 4))
        self.steps[lanes] = 0

    def reset(self, seed=None, options=None):
        if seed is not None:
            self.rng = np.random.default_rng(seed)
        everything = np.ones(self.num_envs, bool)
        self._fresh(everything)
        self.done[:] = False
        return self.state.astype(np.float32), {}

    def step(self, actions):
        restart = self.done.copy()
        x, x_dot, theta, theta_dot = self.state.T
        force = np.where(np.asarray(actions).reshape(-1) == 1, FORCE, -FORCE)
        cos, sin = np.cos(theta), np.sin(theta)
        temp = (force + POLE_MOMENT * theta_dot ** 2 * sin) / TOTAL_MASS
        theta_acc = (GRAVITY * sin - cos * temp) / (HALF_POLE * (4.0 / 3.0 - POLE_MASS * cos ** 2 / TOTAL_MASS))
        x_acc = temp - POLE_MOMENT * theta_acc * cos / TOTAL_MASS
        self.state = np.stack([x + TAU * x_dot, x_dot + TAU * x_acc, theta + TAU * theta_dot,
                               theta_dot + TAU * theta_acc], axis=1)
        self.steps += 1
        terminated = (np.abs(self.state[:, 0]) > X_LIMIT) | (np.abs(self.state[:, 2]) > ANGLE_LIMIT)
        truncated = ~terminated & (self.steps >= MAX_STEPS)
        reward = np.ones(self.num_envs)
        # Lanes that ended last step start over instead of moving on.
        self._fresh(restart)
        reward[restart] = 0.0
        terminated[restart] = False
        truncated[restart] = False
        self.done = terminated | truncated
        return self.state.astype(np.float32), reward, terminated, truncated, {}

    def close(self):
        self.closed = True


def balance(observations):
    """Push the cart towards the side the pole falls to."""
    state = np.asarray(observations)
    return (state[:, 2] + 0.25 * state[:, 3] > 0.0).astype(np.int64)


def run_episodes(client, episodes):
    """Steps every lane until `episodes` episodes have ended; one line each."""
    observations, _ = client.reset(seeds=[0])
    lanes = client.num_envs()
    returns = np.zeros(lanes)
    lengths = np.zeros(lanes, np.int64)
    restarting = np.zeros(lanes, bool)
    finished = steps = 0
    began = time.monotonic()
    while finished < episodes:
        observations, rewards, terminated, truncated, _ = client.step(balance(observations))
        steps += lanes
        rewards, terminated, truncated = np.asarray(rewards), np.asarray(terminated), np.asarray(truncated)
        # Under NEXT_STEP a lane's step after its end only starts it over.
        counted = ~restarting
        returns[counted] += rewards[counted]
        lengths[counted] += 1
        ended = terminated | truncated
        for lane in np.flatnonzero(ended):
            if finished == episodes:
                break
            finished += 1
            print(f"episode {finished:3d}  lane {lane}  return {returns[lane]:6.1f}  length {lengths[lane]:4d}  "
                  f"{'terminated' if terminated[lane] else 'truncated'}")
        returns[ended] = 0.0
        lengths[ended] = 0
        restarting = ended
    seconds = time.monotonic() - began
    print(f"{finished} episodes, {steps} steps in {seconds:.3f} s: {steps / seconds:.0f} steps/s", flush=True)


def main():
    episodes = int(sys.argv[1]) if len(sys.argv) > 1 else EPISODES
    env = VectorCartPole(LANES)
    server = tavrel.PyVectorEnvServer(env, options=tavrel.ServeOptions(allow_remote_shutdown=True))
    address = server.address()
    server.start()
    print(f"serving a {LANES}-lane Python CartPole on {address}", flush=True)
    client = tavrel.PyVectorEnvClient(address, request_timeout_seconds=30.0)
    try:
        run_episodes(client, episodes)
        accepted = client.shutdown(reason="cartpole example done")
    except BaseException:
        client.close()
        server.shutdown()
        raise
    stopped = server.wait(30)
    if not accepted or not stopped:
        server.shutdown()
        print("the server did not stop when asked", file=sys.stderr)
        return 1
    print(f"server stopped; environment closed: {env.closed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
