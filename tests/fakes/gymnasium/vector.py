"""The vector environment of the Gymnasium stand-in: SyncVectorEnv as
Gymnasium 1.x steps it (lanes in order, NEXT_STEP autoreset by default),
for sub-environments whose observations are arrays (stacked along a new
leading lane axis). render() gives a tuple of the sub-environments' frames,
one per lane, in lane order."""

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
