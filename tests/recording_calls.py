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
