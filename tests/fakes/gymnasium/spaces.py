from fake_space_classes import Box, Dict, Discrete, MultiBinary, MultiDiscrete, Space, Text, Tuple  # noqa: F401
