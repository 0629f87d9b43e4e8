"""A Gymnasium stand-in for the tests (Gymnasium is not packaged here)."""

from gymnasium import spaces, vector
from fake_space_classes import AutoresetMode

__all__ = ["spaces", "vector", "AutoresetMode"]
