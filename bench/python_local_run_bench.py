"""Steps per second of a Python model run locally against a Python
environment, set against the same model and environment without the
engine in between. One run, every case in the same process on loopback.

Cases, for 1 lane (`PyEnvServer`) and for 4 lanes (`PyVectorEnvServer`,
NEXT_STEP autoreset), float32[4] observations and Discrete(2) actions, a
trivial environment (one preallocated observation, episodes of 200 steps)
and a trivial `predict_fn` (a constant action):

  run_local      `PyModel(predict_fn).run_local_for_episodes` against the
                 served environment;
  in-process     a plain Python loop calling the same environment object
                 and `predict_fn`, no server, no engine;
  client loop    a `PyEnvClient` / `PyVectorEnvClient` loop calling
                 `predict_fn` against the served environment.

    TAVREL_LOG=warn PYTHONPATH=python:build/release/python /usr/bin/python3 bench/python_local_run_bench.py
"""

import importlib
import sys
import time

import numpy as np

EPISODE_STEPS = 200


class TrivialEnv:
    """Hands out one preallocated observation; every lane's episode ends on
    its 200th step (under NEXT_STEP the step after it starts the next)."""

    def __init__(self, t, lanes):
        self.lanes = lanes
        space = t.box_space_spec(-1.0, 1.0, [4], "float32")
        action = t.discrete_space_spec(2)
        self.steps = 0
        if lanes > 1:
            self.num_envs = lanes
            self.metadata = {"autoreset_mode": "NextStep"}
            self.single_observation_space, self.single_action_space = space, action
            self.observation = np.zeros((lanes, 4), np.float32)
            self.reward = np.ones(lanes)
            self.no_reward = np.zeros(lanes)
            self.no = np.zeros(lanes, bool)
            self.yes = np.ones(lanes, bool)
        else:
            self.observation_space, self.action_space = space, action
            self.observation = np.zeros(4, np.float32)

    def reset(self, seed=None, options=None):
        self.steps = 0
        return self.observation, {}

    def step(self, action):
        self.steps += 1
        if self.lanes > 1:
            # 200 steps, then one restart step (reward 0), and so on.
            phase = self.steps % (EPISODE_STEPS + 1)
            reward = self.no_reward if phase == 0 else self.reward
            return self.observation, reward, self.yes if phase == EPISODE_STEPS else self.no, self.no, {}
        return self.observation, 1.0, self.steps >= EPISODE_STEPS, False, {}

    def close(self):
        pass


def make_predict(lanes):
    action = np.zeros(lanes, np.int64) if lanes > 1 else 0

    def predict(observation, context):
        return action

    return predict


def step_loop(env, lanes, episodes):
    """The plain loop both baselines run: `predict_fn` against `env` (the
    environment object itself, or a client of the served one) until
    `episodes` episodes have ended; the steps taken, over all lanes."""
    predict = make_predict(lanes)
    context = {"episode_id": "", "episode_seed": None}
    observation, _ = env.reset()
    finished = steps = 0
    while finished < episodes:
        observation, _, terminated, truncated, _ = env.step(predict(observation, context))
        steps += lanes
        if lanes > 1:
            finished += int(np.count_nonzero(np.asarray(terminated) | np.asarray(truncated)))
        elif terminated or truncated:
            finished += 1
            observation, _ = env.reset()
    return steps


def in_process(t, lanes, episodes):
    return step_loop(TrivialEnv(t, lanes), lanes, episodes)


def client_loop(t, address, lanes, episodes):
    client = (t.PyVectorEnvClient if lanes > 1 else t.PyEnvClient)(address)
    try:
        return step_loop(client, lanes, episodes)
    finally:
        client.close()


def run_local(t, address, lanes, episodes):
    result = t.PyModel(make_predict(lanes)).run_local_for_episodes(address, episodes)
    return sum(episode["steps"] for episode in result["episodes"])


def rate(work):
    began = time.perf_counter()
    steps = work()
    return steps / (time.perf_counter() - began)


def main():
    t = importlib.import_module("tavrel._tavrel")
    rows = []
    for lanes, episodes in ((1, 15), (4, 40)):
        rows.append((lanes, "in-process", rate(lambda: in_process(t, lanes, episodes))))
        for case, work in (("client loop", client_loop), ("run_local", run_local)):
            server = (t.PyVectorEnvServer if lanes > 1 else t.PyEnvServer)(TrivialEnv(t, lanes))
            server.start()
            try:
                address = server.address()
                work(t, address, lanes, 1)  # warm-up: connections, first calls
                rows.append((lanes, case, rate(lambda: work(t, address, lanes, episodes))))
            finally:
                server.shutdown()
    print(f"{'lanes':>5} {'case':12} {'steps/s':>10}")
    for lanes, case, steps_per_second in rows:
        print(f"{lanes:>5} {case:12} {steps_per_second:10.0f}")
    by = {(lanes, case): value for lanes, case, value in rows}
    print()
    for lanes in (1, 4):
        local = by[(lanes, "run_local")]
        print(f"{lanes} lane(s): run_local / in-process {local / by[(lanes, 'in-process')]:.2e}, "
              f"run_local / client loop {local / by[(lanes, 'client loop')]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
