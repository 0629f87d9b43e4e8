"""The vector environments of the Gymnasium stand-in.

SyncVectorEnv as Gymnasium 1.x steps it (lanes in order, NEXT_STEP
autoreset by default), for sub-environments whose observations are arrays
(stacked along a new leading lane axis); render() gives a tuple of the
sub-environments' frames, one per lane, in lane order.

AsyncVectorEnv as far as the tests use it: each sub-environment is built
and run in a worker process of its own, started by multiprocessing's
default start method (fork on Linux, as in Gymnasium 1.x), and driven
through a pipe; close() ends the workers and joins them."""

import multiprocessing

import numpy as np

from fake_space_classes import AutoresetMode


class SyncVectorEnv:
    def __init__(self, env_fns, autoreset_mode=AutoresetMode.NEXT_STEP):
        self.envs = [env_fn() for env_fn in env_fns]
        self.num_envs = len(self.envs)
        self.autoreset_mode = autoreset_mode
        self.metadata = dict(getattr(self.envs[0], "metadata", {}) or {})
        self.metadata["autoreset_mode"] = autoreset_mode
        self.render_mode = getattr(self.envs[0], "render_mode", None)
        self.single_observation_space = self.envs[0].observation_space
        self.single_action_space = self.envs[0].action_space
        self._autoreset_envs = np.zeros(self.num_envs, bool)

    def reset(self, *, seed=None, options=None):
        if seed is None:
            seeds = [None] * self.num_envs
        elif isinstance(seed, int):
            seeds = [seed + lane for lane in range(self.num_envs)]
        else:
            seeds = list(seed)
        observations = []
        for env, lane_seed in zip(self.envs, seeds):
            observation, _ = env.reset(seed=lane_seed, options=options)
            observations.append(observation)
        self._autoreset_envs = np.zeros(self.num_envs, bool)
        return np.stack(observations), {}

    def step(self, actions):
        observations, rewards = [], np.zeros(self.num_envs, np.float64)
        terminations = np.zeros(self.num_envs, bool)
        truncations = np.zeros(self.num_envs, bool)
        for lane, env in enumerate(self.envs):
            if self.autoreset_mode == AutoresetMode.NEXT_STEP and self._autoreset_envs[lane]:
                observation, _ = env.reset()
            else:
                observation, rewards[lane], terminations[lane], truncations[lane], _ = env.step(actions[lane])
            observations.append(observation)
        self._autoreset_envs = np.logical_or(terminations, truncations)
        return np.stack(observations), rewards, terminations, truncations, {}

    def render(self):
        return tuple(env.render() for env in self.envs)

    def close(self):
        for env in self.envs:
            env.close()


def _worker(env_fn, pipe, parent_pipe):
    parent_pipe.close()
    env = env_fn()
    try:
        while True:
            command, data = pipe.recv()
            if command == "reset":
                pipe.send(env.reset(**data))
            elif command == "step":
                pipe.send(env.step(data))
            elif command == "close":
                env.close()
                pipe.send(None)
                break
    finally:
        pipe.close()


class AsyncVectorEnv:
    def __init__(self, env_fns, context=None):
        ctx = multiprocessing.get_context(context)
        self.num_envs = len(env_fns)
        self.parent_pipes = []
        self.processes = []
        for env_fn in env_fns:
            parent_pipe, child_pipe = ctx.Pipe()
            process = ctx.Process(target=_worker, args=(env_fn, child_pipe, parent_pipe), daemon=True)
            self.parent_pipes.append(parent_pipe)
            self.processes.append(process)
            process.start()
            child_pipe.close()

    def _gather(self, timeout=None):
        results = []
        for pipe in self.parent_pipes:
            if not pipe.poll(timeout):
                raise multiprocessing.TimeoutError(f"the worker did not answer within {timeout} seconds")
            results.append(pipe.recv())
        return results

    def reset(self, *, seed=None, options=None):
        for pipe in self.parent_pipes:
            pipe.send(("reset", {"seed": seed, "options": options}))
        results = self._gather()
        return np.stack([observation for observation, _ in results]), {}

    def step(self, actions):
        for pipe, action in zip(self.parent_pipes, actions):
            pipe.send(("step", action))
        results = self._gather()
        observations, rewards, terminated, truncated, _ = zip(*results)
        return np.stack(observations), np.array(rewards), np.array(terminated), np.array(truncated), {}

    def close(self, *, timeout=None, terminate=False):
        if terminate:
            for process in self.processes:
                process.terminate()
        else:
            for pipe in self.parent_pipes:
                pipe.send(("close", None))
            self._gather(timeout)
        for pipe in self.parent_pipes:
            pipe.close()
        for process in self.processes:
            process.join()
