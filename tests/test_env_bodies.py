"""The blocking bodies that call into a served Python environment: the
calls they make, the conversions on both sides, the phases they record
and how a failure comes back."""

import gc
import weakref

import numpy as np
import pytest

from png_reader import read_png
from spec_descriptions import box, discrete

OBS_SPEC = box([2])
ACT_SPEC = box([3])


class RecordingEnv:
    def __init__(self, step_result=None, reset_result=None, frame=None, lanes=1):
        self.calls = []
        self.step_result = step_result
        self.reset_result = reset_result
        self.frame = frame
        self.lanes = lanes

    def step(self, action):
        self.calls.append(("step", action))
        if self.step_result is not None:
            return self.step_result
        obs = np.zeros((self.lanes, 2) if self.lanes > 1 else 2, np.float32)
        if self.lanes > 1:
            return obs, np.ones(self.lanes), np.zeros(self.lanes, bool), np.zeros(self.lanes, bool), {"lane": [1] * self.lanes}
        return obs, 1, False, True, {"k": 1}

    def reset(self, **kwargs):
        self.calls.append(("reset", kwargs))
        if self.reset_result is not None:
            return self.reset_result
        return np.zeros((self.lanes, 2) if self.lanes > 1 else 2, np.float32), {}

    def render(self):
        self.calls.append(("render",))
        return self.frame

    def close(self):
        self.calls.append(("close",))
        return "ignored"


def tensor_value(hooks, array):
    array = np.array(array, order="C")
    return ("box", hooks.Tensor(array.tobytes(), list(array.shape), str(array.dtype)))


def phases(outcome):
    return outcome["phases"]


class TestStep:
    def test_without_an_action(self, hooks):
        env = RecordingEnv()
        out = hooks.run_env_body("step", env, action_space=ACT_SPEC, observation_space=OBS_SPEC)
        assert env.calls == [("step", None)]
        assert out["reward"] == 1.0 and out["truncated"] is True and out["infos"] == {"k": 1}
        assert out["observation"][1].tobytes() == bytes(8)
        assert phases(out) == {"server.step.decode_action": (1, 0), "server.step.python_call": (1, 0),
                               "server.step.encode_obs": (1, 8)}
        decode, user, encode = out["timing"]
        assert user > 0 and encode > 0

    @pytest.mark.parametrize("native, kind", [(False, np.ndarray), (True, "Tensor")])
    def test_the_action_form(self, hooks, native, kind):
        env = RecordingEnv()
        action = tensor_value(hooks, np.arange(3, dtype=np.float32))
        out = hooks.run_env_body("step", env, action=action, action_space=ACT_SPEC, observation_space=OBS_SPEC,
                                 native_values=native)
        given = env.calls[0][1]
        assert isinstance(given, hooks.Tensor if kind == "Tensor" else kind)
        assert np.asarray(given).tolist() == [0.0, 1.0, 2.0]
        assert phases(out)["server.step.decode_action"] == (1, 12)

    def test_a_failing_step(self, hooks):
        class Refusing(RecordingEnv):
            def step(self, action):
                raise ValueError("bad action")

        out = hooks.run_env_body("step", Refusing(), action=tensor_value(hooks, np.zeros(3, np.float32)),
                                 action_space=ACT_SPEC, observation_space=OBS_SPEC)
        assert out["error"] == "ValueError: bad action"
        assert phases(out) == {"server.step.decode_action": (1, 12), "server.step.python_call": (1, 0)}

    def test_an_observation_that_breaks_the_space(self, hooks):
        env = RecordingEnv(step_result=(np.zeros(3, np.float32), 0.0, False, False, None))
        out = hooks.run_env_body("step", env, action_space=ACT_SPEC, observation_space=OBS_SPEC)
        assert out["error"].startswith("ValueError: invalid box value")
        assert phases(out)["server.step.encode_obs"] == (1, 0)

    def test_the_environment_reference_goes_with_the_body(self, hooks):
        env = RecordingEnv()
        ref = weakref.ref(env)
        hooks.run_env_body("step", env, action_space=ACT_SPEC, observation_space=OBS_SPEC)
        del env
        assert ref() is None

    def test_vector_step(self, hooks):
        env = RecordingEnv(lanes=2)
        actions = [tensor_value(hooks, np.full(3, i, np.float32)) for i in range(2)]
        out = hooks.run_env_body("vector_step", env, actions=actions, action_space=ACT_SPEC,
                                 observation_space=OBS_SPEC, num_envs=2, native_values=True)
        batch = env.calls[0][1]
        assert isinstance(batch, hooks.Tensor) and batch.shape == (2, 3)
        assert len(out["observations"]) == 2 and out["infos"] == {"lane": [1, 1]}
        assert (out["action_bytes"], out["observation_bytes"]) == (24, 16)
        assert phases(out)["server.step.decode_action"] == (1, 24)
        assert phases(out)["server.step.encode_obs"] == (1, 16)
        out = hooks.run_env_body("vector_step", RecordingEnv(lanes=2), actions=actions, action_space=ACT_SPEC,
                                 observation_space=OBS_SPEC, num_envs=2)
        assert "error" not in out


class TestReset:
    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({}, {}),
            ({"seed": 42, "options": {"k": 1}}, {"seed": 42, "options": {"k": 1}}),
            ({"seed": 2**64 - 1}, {"seed": 2**64 - 1}),   # seeds are unsigned 64-bit values
        ],
    )
    def test_keywords(self, hooks, kwargs, expected):
        env = RecordingEnv()
        out = hooks.run_env_body("reset", env, observation_space=OBS_SPEC, **kwargs)
        assert env.calls == [("reset", expected)]
        assert out["infos"] == {} and out["timing"][0] == 0
        assert set(phases(out)) == {"server.reset.python_call", "server.reset.encode_obs"}

    @pytest.mark.parametrize("seeds, expected", [([7], {"seed": 7}), ([7, 8, 9], {"seed": [7, 8, 9]}), ([], {})])
    def test_vector_seeds(self, hooks, seeds, expected):
        env = RecordingEnv(lanes=3)
        out = hooks.run_env_body("vector_reset", env, observation_space=OBS_SPEC, num_envs=3, seeds=seeds)
        assert env.calls == [("reset", expected)]
        assert len(out["observations"]) == 3

    def test_an_info_of_none(self, hooks):
        env = RecordingEnv(reset_result=(np.zeros(2, np.float32), None))
        assert hooks.run_env_body("reset", env, observation_space=OBS_SPEC)["infos"] is None


class TestRenderAndClose:
    def test_no_render_attribute(self, hooks):
        class Blind:
            pass

        out = hooks.run_env_body("render", Blind())
        assert out["frame"] is None and out["timing"] == (0, 0, 0) and phases(out) == {}

    def test_render_none_and_a_frame(self, hooks):
        out = hooks.run_env_body("render", RecordingEnv(frame=None))
        assert out["frame"] is None
        assert phases(out) == {"server.render.python_call": (1, 0), "server.render.encode_frame": (1, 0)}
        frame = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
        out = hooks.run_env_body("render", RecordingEnv(frame=frame))
        pixels, _ = read_png(out["frame"])
        np.testing.assert_array_equal(pixels, frame)
        assert phases(out)["server.render.encode_frame"] == (1, len(out["frame"]))

    def test_close(self, hooks):
        env = RecordingEnv()
        out = hooks.run_env_body("close", env)
        assert env.calls == [("close",)] and "error" not in out
        assert phases(out) == {"server.close.python_call": (1, 0)}

        class Broken:
            def close(self):
                raise OSError("gone")

        assert hooks.run_env_body("close", Broken())["error"] == "OSError: gone"
        gc.collect()
