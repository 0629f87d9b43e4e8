import fake_space_classes
from fake_space_classes import Box, Dict, MultiBinary, MultiDiscrete, Space, Text, Tuple  # noqa: F401


class Discrete(fake_space_classes.Discrete):
    def __init__(self, n):
        super().__init__(n)
        del self.start
