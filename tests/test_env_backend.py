"""Wrapping a Python environment object as a served backend: the refusals,
the contract read from the object, the validation policy, the release of
the environment, and the exceptions the bindings raise for engine failures."""

import os
import sys
import weakref

import pytest


@pytest.fixture(scope="module")
def spaces(tavrel_module):
    class Spaces:
        obs = tavrel_module.box_space_spec(0.0, 1.0, [2])
        act = tavrel_module.discrete_space_spec(3)
        lane_act = tavrel_module.box_space_spec(-1.0, 1.0, [1])

    return Spaces


def make_env(spaces, **attributes):
    """A plain environment class with SpaceSpec spaces and the given class
    attributes (a value of None removes the attribute)."""
    body = {
        "reset": lambda self, **kwargs: None,
        "step": lambda self, action: None,
        "close": lambda self: None,
        "observation_space": spaces.obs,
        "action_space": spaces.act,
    }
    body.update(attributes)
    body = {name: value for name, value in body.items() if value is not None}
    return type("Env", (), body)()


def outcome(call, env):
    """(exception type, text) of call(env), or None; run in a frame of its
    own so that the traceback's references are gone when it returns."""
    try:
        call(env)
    except Exception as error:  # noqa: BLE001 - every kind is an answer here
        return type(error), str(error)
    return None


def raising_close(self):
    raise RuntimeError("boom")


SINGLE = "wrap_single_env"
VECTOR = "wrap_vector_env"
ONE_ENV = "EnvServer serves one environment. Use VectorEnvServer for vectorized environments."
NOT_VECTOR = "VectorEnvServer requires a vectorized environment. Use EnvServer for one environment."
TOO_FEW = "VectorEnvServer requires num_envs >= 2"

# (why, wrapper, attributes or a factory, exception type, text)
REFUSALS = [
    ("nothing at all", SINGLE, lambda spaces: object(), TypeError, "env must have a 'reset' method"),
    ("no step", VECTOR, {"step": None}, TypeError, "env must have a 'step' method"),
    ("no close", SINGLE, {"close": None}, TypeError, "env must have a 'close' method"),
    ("num_envs 1 set", SINGLE, {"num_envs": 1}, TypeError, ONE_ENV),
    ("num_envs 1 set", VECTOR, {"num_envs": 1}, ValueError, TOO_FEW),
    ("single spaces without num_envs", SINGLE,
     lambda spaces: make_env(spaces, single_observation_space=spaces.obs, single_action_space=spaces.act),
     TypeError, ONE_ENV),
    ("single spaces without num_envs", VECTOR,
     lambda spaces: make_env(spaces, single_observation_space=spaces.obs, single_action_space=spaces.act),
     ValueError, TOO_FEW),
    ("a plain single env", VECTOR, {}, TypeError, NOT_VECTOR),
    ("num_envs 4", SINGLE, {"num_envs": 4}, TypeError, ONE_ENV),
    ("num_envs 0", VECTOR, {"num_envs": 0}, ValueError, TOO_FEW),
    ("num_envs -1", VECTOR, {"num_envs": -1}, OverflowError, None),
    ("num_envs a str", VECTOR, {"num_envs": "4"}, TypeError, None),
    ("a close property that raises", SINGLE, {"close": property(raising_close)}, RuntimeError, "boom"),
    ("no observation_space", SINGLE, {"observation_space": None}, AttributeError, None),
]


@pytest.mark.parametrize("why, wrapper, attributes, kind, text", REFUSALS, ids=[f"{r[1]}: {r[0]}" for r in REFUSALS])
def test_refusals_leave_the_env_as_it_was(hooks, spaces, why, wrapper, attributes, kind, text):
    env = attributes(spaces) if callable(attributes) else make_env(spaces, **attributes)
    before = sys.getrefcount(env)
    got = outcome(getattr(hooks, wrapper), env)
    assert got is not None and got[0] is kind
    if text is not None:
        assert got[1] == text
    assert sys.getrefcount(env) == before


def test_a_successful_wrap_releases_its_reference_with_the_record(hooks, spaces):
    env = make_env(spaces, reset=5)  # only presence is tested, not that it can be called
    before = sys.getrefcount(env)
    contract, fields = hooks.wrap_single_env(env)
    assert sys.getrefcount(env) == before
    assert contract.num_envs == 1
    assert fields["num_envs"] == 1 and fields["vector_api"] is False and fields["native_values"] is False


def test_a_vector_env_reads_the_per_lane_spaces_it_has(hooks, spaces):
    # single_action_space only: the observation space comes from observation_space.
    env = make_env(spaces, num_envs=4, single_action_space=spaces.lane_act, action_space=None)
    contract, fields = hooks.wrap_vector_env(env, native_values=True)
    assert fields == {"num_envs": 4, "vector_api": True, "native_values": True, "policy": "Warn",
                      "autoreset_mode": "DISABLED"}
    assert contract.num_envs == 4
    assert contract.observation_space._to_dict() == spaces.obs._to_dict()
    assert contract.action_space._to_dict() == spaces.lane_act._to_dict()


def test_spaces_go_through_the_gym_conversion(hooks, spaces, fake_gym):
    env = make_env(spaces, observation_space=fake_gym.spaces.Box(-2.0, 2.0, shape=(3,)))
    contract, _ = hooks.wrap_single_env(env)
    assert contract.observation_space.kind == "box"
    assert list(contract.observation_space.shape) == [3]

    got = outcome(hooks.wrap_single_env, make_env(spaces, action_space=object()))
    assert got == (TypeError, "Unsupported space type: object")


class Spec:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class TextId(str):
    pass


@pytest.mark.parametrize("spec, want", [
    (None, "UnknownEnv-v1"),
    (Spec(), "UnknownEnv-v1"),
    (Spec(id=7), "UnknownEnv-v1"),
    (Spec(id="CartPole-v1"), "CartPole-v1"),
    (Spec(id=TextId("Sub-v0")), "Sub-v0"),
])
def test_the_id_is_the_specs_str_id(hooks, spaces, spec, want):
    contract, _ = hooks.wrap_single_env(make_env(spaces, spec=spec))
    assert contract.id == want


def test_a_spec_whose_id_lookup_raises_is_refused(hooks, spaces):
    class BadSpec:
        @property
        def id(self):
            raise KeyError("registry")

    assert outcome(hooks.wrap_single_env, make_env(spaces, spec=BadSpec())) == (KeyError, "'registry'")


def test_metadata_render_mode_and_autoreset_mode(hooks, spaces):
    env = make_env(spaces, render_mode="rgb_array", metadata={"autoreset_mode": "NextStep", "fps": 30})
    contract, fields = hooks.wrap_single_env(env)
    assert contract.render_mode == "rgb_array"
    assert contract.metadata == {"autoreset_mode": "NextStep", "fps": 30}
    assert fields["autoreset_mode"] == "NEXT_STEP"

    got = outcome(hooks.wrap_single_env, make_env(spaces, metadata={"autoreset_mode": "SameStep"}))
    assert got[0] is ValueError and got[1].startswith("SAME_STEP autoreset mode is not yet supported")


@pytest.mark.parametrize("value, want", [
    ("  STRICT  ", "Strict"),
    ("Off", "Off"),
    ("disabled", "Warn"),
    ("warn", "Warn"),
    ("", "Warn"),
    (None, "Warn"),
    (b"\xff", "Warn"),
])
def test_the_policy_is_read_when_wrapping(hooks, spaces, monkeypatch, value, want):
    if value is None:
        monkeypatch.delitem(os.environ, "TAVREL_VALIDATION_POLICY", raising=False)
    elif isinstance(value, bytes):
        monkeypatch.setitem(os.environb, b"TAVREL_VALIDATION_POLICY", value)
    else:
        monkeypatch.setenv("TAVREL_VALIDATION_POLICY", value)
    _, fields = hooks.wrap_single_env(make_env(spaces))
    assert fields["policy"] == want


def test_a_later_change_of_the_policy_leaves_the_record(hooks, spaces, monkeypatch):
    monkeypatch.setenv("TAVREL_VALIDATION_POLICY", "strict")
    hooks.hold_wrapped_env(make_env(spaces))
    monkeypatch.setenv("TAVREL_VALIDATION_POLICY", "off")
    _, fields = hooks.held_wrapped_env()
    assert fields["policy"] == "Strict"
    hooks.drop_wrapped_env_on_native_thread(weakref.ref(make_env(spaces)))


def test_a_record_released_without_the_lock_gives_up_its_env_at_the_next_acquisition(hooks, spaces):
    fired = []
    env = make_env(spaces)
    ref = weakref.ref(env, lambda _: fired.append(True))
    hooks.hold_wrapped_env(env)
    del env
    assert ref() is not None
    # Right after the native thread released the record the env is still
    # there; once this thread takes the lock again it is gone.
    assert hooks.drop_wrapped_env_on_native_thread(ref) == (True, False)
    assert fired == [True]


ENV_EXC = "EnvironmentException"

# (payload, exception class or the module's class by name, text)
ERROR_CASES = [
    (("address", "x"), ValueError, "invalid address: x"),
    (("connection", "connect failed: refused"), ConnectionError, "connect failed: refused"),
    (("timeout", 1.5), TimeoutError, "operation timed out after 1.5s"),
    (("timeout", 0.25), TimeoutError, "operation timed out after 250ms"),
    (("timeout", 2.0), TimeoutError, "operation timed out after 2s"),
    (("timeout", 0.00002), TimeoutError, "operation timed out after 20\u00b5s"),
    (("environment", "INVALID_ACTION", "abc"), ValueError, "[INVALID_ACTION] abc"),
    (("environment", "TIMEOUT", "abc"), TimeoutError, "[TIMEOUT] abc"),
    (("environment", "CANCELLED", "abc"), RuntimeError, "[CANCELLED] abc"),
] + [
    (("environment", code, "abc"), ENV_EXC, f"[{code}] abc")
    for code in ("UNSPECIFIED", "NOT_READY", "BUSY", "INTERNAL", "CRASHED", "CLOSED")
] + [
    (("model", "m"), RuntimeError, "model error: m"),
    (("server", "s"), RuntimeError, "server error: s"),
    (("internal", "worker pool gone"), RuntimeError, "worker pool gone"),
]


@pytest.mark.parametrize("payload, kind, text", ERROR_CASES, ids=[" ".join(map(str, c[0])) for c in ERROR_CASES])
def test_error_to_py_raises_the_mapped_exception(hooks, tavrel_module, payload, kind, text):
    if kind == ENV_EXC:
        kind = tavrel_module.EnvironmentException
    with pytest.raises(Exception) as caught:
        hooks.error_to_py(*payload)
    assert type(caught.value) is kind
    assert caught.value.args == (text,)
    if kind is not tavrel_module.EnvironmentException:
        assert not isinstance(caught.value, tavrel_module.TavrelException)
