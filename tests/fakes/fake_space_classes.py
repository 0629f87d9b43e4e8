"""The space classes of the Gymnasium stand-in (and of the older Gym one),
pure Python on NumPy, with just the attributes and constructors that the
engine reads and calls. MultiBinary and MultiDiscrete also draw and test
values as Gymnasium 1.x does: a seeded generator per space, MultiDiscrete's
`start` and kept dtype, MultiBinary's membership only for 0 and 1."""

import enum
import string
from collections.abc import Sequence

import numpy as np

ALPHANUMERIC = string.ascii_letters + string.digits


class Space:
    """The seeding of Gymnasium's Space: a generator made on first use, or
    from the seed given to the constructor or to seed()."""

    def __init__(self, seed=None):
        self._np_random = None
        if seed is not None:
            self.seed(seed)

    @property
    def np_random(self):
        if getattr(self, "_np_random", None) is None:
            self.seed()
        return self._np_random

    def seed(self, seed=None):
        self._np_random = np.random.default_rng(seed)
        return [seed]

    def __contains__(self, x):
        return self.contains(x)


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
    def __init__(self, n, seed=None):
        super().__init__(seed)
        self.n = n if isinstance(n, int) else tuple(int(d) for d in n)
        self.shape = (n,) if isinstance(n, int) else self.n
        self.dtype = np.dtype(np.int8)

    def sample(self):
        return self.np_random.integers(low=0, high=2, size=self.n, dtype=self.dtype)

    def contains(self, x):
        if isinstance(x, Sequence):
            x = np.array(x)
        return bool(isinstance(x, np.ndarray) and self.shape == x.shape and np.all(np.logical_or(x == 0, x == 1)))


class MultiDiscrete(Space):
    def __init__(self, nvec, dtype=np.int64, seed=None, start=None):
        super().__init__(seed)
        self.dtype = np.dtype(dtype)
        assert np.issubdtype(self.dtype, np.integer), f"MultiDiscrete dtype must be an integer type, got {self.dtype}"
        self.nvec = np.array(nvec, dtype=dtype, copy=True)
        self.start = (np.array(start, dtype=dtype, copy=True) if start is not None
                      else np.zeros(self.nvec.shape, dtype=dtype))
        assert self.start.shape == self.nvec.shape, "start and nvec (counts) should have the same shape"
        assert (self.nvec > 0).all(), "nvec (counts) have to be positive"
        self.shape = self.nvec.shape

    def sample(self):
        return (self.np_random.random(self.nvec.shape) * self.nvec).astype(self.dtype) + self.start

    def contains(self, x):
        if isinstance(x, Sequence):
            x = np.array(x)
        return bool(isinstance(x, np.ndarray) and x.shape == self.shape and x.dtype != object
                    and np.all(self.start <= x) and np.all(x - self.start < self.nvec))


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
