"""The space classes of the Gymnasium stand-in (and of the older Gym one),
pure Python on NumPy, with just the attributes and constructors that the
engine reads and calls."""

import enum
import string

import numpy as np

ALPHANUMERIC = string.ascii_letters + string.digits


class Space:
    pass


class Box(Space):
    def __init__(self, low, high, shape=None, dtype=np.float32):
        self.dtype = np.dtype(dtype)
        if shape is None:
            shape = np.broadcast_shapes(np.shape(low), np.shape(high))
        self.shape = tuple(int(d) for d in shape)
        self.low = np.broadcast_to(np.asarray(low, dtype=self.dtype), self.shape).copy()
        self.high = np.broadcast_to(np.asarray(high, dtype=self.dtype), self.shape).copy()


class Discrete(Space):
    def __init__(self, n, start=0):
        self.n = np.int64(n)
        self.start = np.int64(start)
        self.shape = ()
        self.dtype = np.dtype(np.int64)


class MultiBinary(Space):
    def __init__(self, n):
        self.n = n if isinstance(n, int) else tuple(int(d) for d in n)
        self.shape = (n,) if isinstance(n, int) else self.n
        self.dtype = np.dtype(np.int8)


class MultiDiscrete(Space):
    def __init__(self, nvec, dtype=np.int64):
        self.nvec = np.array(nvec, dtype=dtype, copy=True)
        self.shape = self.nvec.shape
        self.dtype = np.dtype(dtype)


class Text(Space):
    def __init__(self, max_length, *, min_length=1, charset=ALPHANUMERIC):
        self.max_length = max_length
        self.min_length = min_length
        self.character_set = frozenset(charset)
        self.character_list = tuple(charset)
        self.characters = "".join(charset)


class Dict(Space):
    def __init__(self, spaces):
        self.spaces = dict(spaces)


class Tuple(Space):
    def __init__(self, spaces):
        self.spaces = tuple(spaces)


class AutoresetMode(enum.Enum):
    NEXT_STEP = "NextStep"
    SAME_STEP = "SameStep"
    DISABLED = "Disabled"
