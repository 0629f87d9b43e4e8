"""An older-Gym stand-in: the Gymnasium stand-in's classes, except a
Discrete and a MultiDiscrete that take no start."""

from gym import spaces

__all__ = ["spaces"]
