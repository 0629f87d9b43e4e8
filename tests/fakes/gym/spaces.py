import numpy as np

import fake_space_classes
from fake_space_classes import Box, Dict, MultiBinary, Space, Text, Tuple  # noqa: F401


class Discrete(fake_space_classes.Discrete):
    def __init__(self, n):
        super().__init__(n)
        del self.start


class MultiDiscrete(fake_space_classes.MultiDiscrete):
    """The older Gym's MultiDiscrete: no `start`, every value from 0."""

    def __init__(self, nvec, dtype=np.int64, seed=None):
        super().__init__(nvec, dtype, seed)
        del self.start

    def sample(self):
        return (self.np_random.random(self.nvec.shape) * self.nvec).astype(self.dtype)

    def contains(self, x):
        x = np.asarray(x)
        return bool(x.shape == self.shape and np.all(0 <= x) and np.all(x < self.nvec))
