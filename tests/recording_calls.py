"""Callables that stand in for a model's or an environment's Python
functions in tests: they record how they were called and answer as told."""

import json


class Recorder:
    """A callable that records its arguments and answers with `answer`
    (called with the arguments when it is callable)."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def __call__(self, *args):
        self.calls.append(args)
        return self.answer(*args) if callable(self.answer) else self.answer


def raising(error):
    """A callable that raises `error` whatever it is given."""
    def fn(*args):
        raise error
    return fn


# An environment of one joint-position state observation and a three-value
# joint-position action, as its adapter tags say.
JOINT_ENV_TAGS = json.dumps({
    "observation": {"joints": {"type": "state", "role": "proprio/joint_pos"}},
    "action": {"components": [{"role": "action/joint_pos", "dim": 3}]},
})


# A failure three calls deep, as in user code: raising_three_deep calls
# middle_helper, which calls deep_helper, which raises on DEEP_RAISE_LINE.
# The server logs and the chained causes show these frames.
def deep_helper(value):
    raise ValueError("bad action from deep_helper")


DEEP_RAISE_LINE = deep_helper.__code__.co_firstlineno + 1


def middle_helper(value):
    return deep_helper(value)


def raising_three_deep(*args):
    """A callable (an environment's step, a predict_fn) whose call raises in
    deep_helper."""
    return middle_helper(args)


def logged_deep_frame():
    """How a server's log shows the frame that raised: the traceback is a
    quoted field there, so its quotes come escaped."""
    return f'File \\"{deep_helper.__code__.co_filename}\\", line {DEEP_RAISE_LINE}, in deep_helper'
