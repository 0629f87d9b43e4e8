"""A Gymnasium stand-in for the tests (Gymnasium is not packaged here)."""

from gymnasium import spaces
from fake_space_classes import AutoresetMode

__all__ = ["spaces", "AutoresetMode"]
