"""The operations of the Python environment backends: what they check
before any Python runs, the total phase and the timing record they leave,
how failures come back, the conformance warnings they put into the infos,
and the span they run in."""

import numpy as np
import pytest

from spec_descriptions import box, discrete

BOUNDED = box([1], low=0.0, high=1.0)
OBS_SPEC = box([2])
ACT_SPEC = box([1])


def tensor(hooks, values, dtype=np.float32):
    array = np.asarray(values, dtype=dtype)
    return ("box", hooks.Tensor(array.tobytes(), list(array.shape), str(array.dtype)))


class ScriptedEnv:
    """An environment whose step and reset give back what the test set."""

    def __init__(self, obs=None, info=None, lanes=1, frame=None):
        self.calls = []
        self.lanes = lanes
        self.obs = np.zeros((lanes, 2) if lanes > 1 else 2, np.float32) if obs is None else obs
        self.info = info
        self.frame = frame

    def step(self, action):
        self.calls.append(("step", action))
        if self.lanes > 1:
            flags = np.zeros(self.lanes, bool)
            return self.obs, np.ones(self.lanes), flags, flags, self.info
        return self.obs, 1.0, False, False, self.info

    def reset(self, **kwargs):
        self.calls.append(("reset", kwargs))
        return self.obs, self.info

    def render(self):
        self.calls.append(("render",))
        return self.frame

    def close(self):
        self.calls.append(("close",))


def record(hooks, env, obs=OBS_SPEC, act=ACT_SPEC, lanes=None, **kwargs):
    return hooks.backend_record(env, obs, act, lanes if lanes is not None else env.lanes, **kwargs)


def warnings_of(out):
    infos = out["value"]["infos"]
    return None if infos is None else infos.get("tavrel.conformance.warning")


class TestSingleStep:
    def test_without_an_action(self, hooks):
        env = ScriptedEnv(info={"k": 1})
        out = hooks.backend_call(record(hooks, env, policy="Strict"), "step")
        assert env.calls == [("step", None)]
        assert out["value"]["reward"] == 1.0 and out["value"]["infos"] == {"k": 1}
        assert out["phases"]["server.step.total"] == (1, 8 + 1)
        assert out["timing"][1] > 0

    def test_strict_refuses_an_action_before_the_environment(self, hooks):
        env = ScriptedEnv()
        out = hooks.backend_call(record(hooks, env, act=BOUNDED, policy="Strict"), "step",
                                 action=tensor(hooks, [2.0]))
        assert out["error"] == ("invalid_value", "$: Box value at element 0 out of bounds: above high bound")
        assert env.calls == [] and "server.step.total" not in out["phases"]
        assert out["timing"] == (0, 0, 0)

    def test_strict_refuses_an_observation_after_the_step(self, hooks):
        env = ScriptedEnv(obs=np.array([2.0], np.float32))
        out = hooks.backend_call(record(hooks, env, obs=BOUNDED, policy="Strict"), "step")
        assert out["error"] == ("runtime", "$: Box value at element 0 out of bounds: above high bound")
        assert len(env.calls) == 1
        assert out["phases"]["server.step.total"] == (1, 4)
        assert out["timing"][1] > 0

    def test_a_failing_step_keeps_the_backend_serving(self, hooks):
        class Failing(ScriptedEnv):
            fail = False

            def step(self, action):
                if self.fail:
                    raise ValueError("bad action")
                return super().step(action)

        env = Failing()
        rec = record(hooks, env)
        first = hooks.backend_call(rec, "step")
        env.fail = True
        out = hooks.backend_call(rec, "step")
        assert out["error"] == ("runtime", "step failed: ValueError: bad action")
        assert out["phases"]["server.step.total"] == (2, 8)  # the failed sample adds 0 bytes
        assert out["timing"] == first["timing"]
        env.fail = False
        assert "value" in hooks.backend_call(rec, "step")

    def test_total_bytes_count_the_observation_and_the_info_entries(self, hooks):
        env = ScriptedEnv(obs=np.zeros(10, np.float32), info={"a": 1, "b": 2, "c": 3})
        out = hooks.backend_call(record(hooks, env, obs=box([10])), "step")
        assert out["phases"]["server.step.total"] == (1, 43)


class TestWarnings:
    def test_an_observation_warned_about_once(self, hooks):
        env = ScriptedEnv(obs=np.array([2.0], np.float32), info={"k": 1})
        rec = record(hooks, env, obs=BOUNDED)
        out = hooks.backend_call(rec, "step")
        assert out["value"]["infos"] == {
            "k": 1,
            "tavrel.conformance.warning": [{
                "detail": "$: Box value at element 0 out of bounds: above high bound",
                "kind": "observation",
                "path": "$",
            }],
        }
        env.obs = np.array([3.0], np.float32)
        assert hooks.backend_call(rec, "step")["value"]["infos"] == {"k": 1}

    def test_infos_made_only_for_a_warning(self, hooks):
        env = ScriptedEnv(obs=np.array([-1.0], np.float32))
        rec = record(hooks, env, obs=BOUNDED)
        first = hooks.backend_call(rec, "step")["value"]["infos"]
        assert list(first) == ["tavrel.conformance.warning"]
        assert hooks.backend_call(rec, "step")["value"]["infos"] is None

    def test_the_environments_own_entry_is_replaced(self, hooks):
        env = ScriptedEnv(obs=np.array([2.0], np.float32), info={"tavrel.conformance.warning": "mine"})
        out = hooks.backend_call(record(hooks, env, obs=BOUNDED), "reset")
        assert [w["kind"] for w in warnings_of(out)] == ["observation"]

    def test_action_warnings_come_before_observation_warnings(self, hooks):
        env = ScriptedEnv(obs=np.array([2.0], np.float32))
        out = hooks.backend_call(record(hooks, env, obs=BOUNDED, act=BOUNDED), "step", action=tensor(hooks, [5.0]))
        assert [w["kind"] for w in warnings_of(out)] == ["action", "observation"]

    def test_one_warning_for_two_lanes(self, hooks):
        env = ScriptedEnv(lanes=2)
        rec = record(hooks, env, act=BOUNDED)
        actions = [tensor(hooks, [5.0]), tensor(hooks, [6.0])]
        out = hooks.backend_call(rec, "vector_step", actions=actions)
        assert [(w["kind"], w["path"]) for w in warnings_of(out)] == [("action", "$")]
        assert warnings_of(hooks.backend_call(rec, "vector_step", actions=actions)) is None

    def test_off_passes_a_soft_violation_silently(self, hooks):
        env = ScriptedEnv(obs=np.array([2.0], np.float32))
        out = hooks.backend_call(record(hooks, env, obs=BOUNDED, policy="Off"), "step")
        assert out["value"]["infos"] is None


class TestReset:
    def test_reset_stores_its_timing_and_counts_its_bytes(self, hooks):
        env = ScriptedEnv(info={"a": 1})
        out = hooks.backend_call(record(hooks, env), "reset", seed=42, options={"k": 1})
        assert env.calls == [("reset", {"seed": 42, "options": {"k": 1}})]
        assert out["phases"]["server.reset.total"] == (1, 8 + 1)
        assert out["timing"][0] == 0 and out["timing"][1] > 0

    def test_vector_reset(self, hooks):
        env = ScriptedEnv(lanes=3, info={"a": 1})
        out = hooks.backend_call(record(hooks, env), "vector_reset", seeds=[7, 8, 9])
        assert env.calls == [("reset", {"seed": [7, 8, 9]})]
        assert len(out["value"]["observations"]) == 3
        assert out["phases"]["server.reset.total"] == (1, 24)  # the info entries do not count here

    def test_a_refused_lane_observation(self, hooks):
        env = ScriptedEnv(lanes=2, obs=np.array([[0.5], [2.0]], np.float32))
        out = hooks.backend_call(record(hooks, env, obs=BOUNDED, policy="Strict"), "vector_reset")
        assert out["error"] == ("runtime", "$: Box value at element 0 out of bounds: above high bound")


class TestRender:
    @pytest.mark.parametrize("index", [None, 0])
    def test_lane_zero_renders(self, hooks, index):
        env = ScriptedEnv(frame=np.zeros((2, 2, 3), np.uint8))
        out = hooks.backend_call(record(hooks, env), "render", env_index=index)
        assert out["value"].startswith(b"\x89PNG")
        assert out["phases"]["server.render.total"] == (1, len(out["value"]))

    def test_another_lane_is_refused_before_python(self, hooks):
        env = ScriptedEnv()
        out = hooks.backend_call(record(hooks, env), "render", env_index=2)
        assert out["error"] == ("invalid_value", "single-env render only supports env_index 0, got 2")
        assert env.calls == [] and out["phases"] == {}

    @pytest.mark.parametrize("op", ["render", "vector_render"])
    def test_no_render_attribute(self, hooks, op):
        class Blind:
            lanes = 2 if op == "vector_render" else 1

            def step(self, action):
                return np.zeros(2, np.float32), 0.0, False, False, None

        rec = record(hooks, Blind())
        hooks.backend_call(rec, "step" if op == "render" else "vector_step", actions=[tensor(hooks, [0.0])] * 2)
        out = hooks.backend_call(rec, op)
        assert out["value"] is None
        assert out["phases"]["server.render.total"] == (1, 0)
        assert out["timing"] == (0, 0, 0)


class TestVector:
    def test_the_lane_count_is_checked_first(self, hooks):
        env = ScriptedEnv(lanes=4)
        out = hooks.backend_call(record(hooks, env), "vector_step", actions=[tensor(hooks, [0.0])] * 3)
        assert out["error"] == ("invalid_value", "expected 4 actions, got 3")
        assert env.calls == [] and out["phases"] == {}

    def test_a_refused_lane_ends_the_check(self, hooks):
        env = ScriptedEnv(lanes=4)
        rec = record(hooks, env, act=BOUNDED)
        ok, soft = tensor(hooks, [0.5]), tensor(hooks, [5.0])
        out = hooks.backend_call(rec, "vector_step", actions=[ok, ok, ("discrete", 1), soft])
        assert out["error"][0] == "invalid_value" and out["error"][1].startswith("$: ")
        assert env.calls == [] and out["phases"] == {}
        # Lane 3 was never looked at: its violation is still new.
        out = hooks.backend_call(rec, "vector_step", actions=[ok, ok, ok, soft])
        assert [(w["kind"], w["path"]) for w in warnings_of(out)] == [("action", "$")]

    def test_total_bytes_are_actions_and_observations(self, hooks):
        env = ScriptedEnv(lanes=4, obs=np.zeros((4, 4), np.float32), info={"a": 1})
        out = hooks.backend_call(record(hooks, env, obs=box([4])), "vector_step", actions=[tensor(hooks, [0.0])] * 4)
        assert out["phases"]["server.step.total"] == (1, 16 + 64)
        value = out["value"]
        assert value["rewards"] == [1.0] * 4 and value["terminated"] == [False] * 4
        assert len(value["observations"]) == 4 and value["infos"] == {"a": 1}

    def test_a_refused_lane_observation_after_the_step(self, hooks):
        obs = np.array([[0.5], [0.5], [0.5], [2.0]], np.float32)
        env = ScriptedEnv(lanes=4, obs=obs)
        out = hooks.backend_call(record(hooks, env, obs=BOUNDED, policy="Strict"), "vector_step",
                                 actions=[tensor(hooks, [0.0])] * 4)
        assert out["error"][0] == "runtime" and len(env.calls) == 1
        assert out["phases"]["server.step.total"] == (1, 16 + 16) and out["timing"][1] > 0

    def test_render_and_close(self, hooks):
        env = ScriptedEnv(lanes=2, frame=np.zeros((2, 2), np.uint8))
        rec = record(hooks, env)
        assert hooks.backend_call(rec, "vector_render")["value"].startswith(b"\x89PNG")
        assert hooks.backend_call(rec, "vector_close")["value"] == []
        assert env.calls == [("render",), ("close",)]


@pytest.mark.parametrize("lanes, vector_api", [(2, False), (1, True)])
@pytest.mark.parametrize("op", ["step", "reset", "render", "close"])
def test_single_operations_refuse_a_vector_record(hooks, op, lanes, vector_api):
    env = ScriptedEnv()
    out = hooks.backend_call(record(hooks, env, lanes=lanes, vector_api=vector_api), op)
    assert out["error"] == ("runtime", f"{op} is only supported for single-env native adaptation")
    assert env.calls == [] and out["phases"] == {}


class TestClose:
    SUMMARY = "profiling summary"

    def summaries(self, events):
        return [e for e in events if e[1] == self.SUMMARY]

    @pytest.mark.parametrize("op", ["close", "vector_close"])
    def test_a_successful_close_reports_once(self, hooks, op):
        env = ScriptedEnv(lanes=2 if op == "vector_close" else 1)
        rec = record(hooks, env)
        hooks.backend_call(rec, "step" if op == "close" else "vector_step", actions=[tensor(hooks, [0.0])] * 2)
        out = hooks.backend_call(rec, op)
        summaries = self.summaries(out["events"])
        # Logged after the wait for the worker: the span is entered again there.
        assert summaries and all(e[0] == "_tavrel::telemetry" and e[2] == ["tavrel.server.close"] for e in summaries)
        assert out["phases"]["server.close.total"] == (1, 0)
        assert self.summaries(hooks.backend_call(rec, op)["events"]) == []
        assert self.summaries(hooks.backend_release(rec)) == []

    def test_a_failing_close_leaves_the_summary_to_the_release(self, hooks):
        class Stuck(ScriptedEnv):
            def close(self):
                raise RuntimeError("m")

        rec = record(hooks, Stuck())
        out = hooks.backend_call(rec, "close")
        assert out["error"] == ("runtime", "close failed: RuntimeError: m")
        assert self.summaries(out["events"]) == []
        assert self.summaries(hooks.backend_release(rec))

    def test_profiling_off_reports_nothing(self, hooks):
        rec = record(hooks, ScriptedEnv(), profiling=False)
        out = hooks.backend_call(rec, "close")
        assert "value" in out and out["phases"] == {} and self.summaries(out["events"]) == []


class TestSpan:
    def test_each_operation_runs_in_its_span(self, hooks):
        rec = record(hooks, ScriptedEnv(lanes=3))
        out = hooks.backend_call(rec, "vector_reset")
        assert out["spans"] == [("tavrel.server.reset", "_tavrel::server::py_environment", {"num_envs": "3"})]

    def test_with_info_off_the_results_are_the_same_without_a_span(self, hooks):
        env = ScriptedEnv(obs=np.array([2.0], np.float32))
        on = hooks.backend_call(record(hooks, env, obs=BOUNDED), "step")
        off = hooks.backend_call(record(hooks, env, obs=BOUNDED), "step", log_filter="warn")
        assert off["spans"] == [] and on["spans"]
        assert off["value"]["infos"] == on["value"]["infos"] and off["phases"] == on["phases"]
        refused = hooks.backend_call(record(hooks, env), "render", env_index=1, log_filter="warn")
        assert refused["error"][1] == "single-env render only supports env_index 0, got 1"


# ---- Wrapped environments, driven as the service drives them ----------------------


def wrapped_env(tavrel_module, lanes=1, obs=None, frame=None, obs_space=None, **attributes):
    """A ScriptedEnv with SpaceSpec spaces that the wrappers accept."""
    env = ScriptedEnv(lanes=lanes, obs=obs, frame=frame)
    env.observation_space = obs_space or tavrel_module.box_space_spec(0.0, 1.0, [2])
    env.action_space = tavrel_module.box_space_spec(0.0, 1.0, [1])
    if lanes > 1:
        env.num_envs = lanes
    for name, value in attributes.items():
        setattr(env, name, value)
    return env


STRICT_CHILD = r"""
import importlib, importlib.util, json, sys
import numpy as np
module = importlib.import_module("tavrel._tavrel")
spec = importlib.util.spec_from_file_location("tavrel._testing", module.__file__)
hooks = importlib.util.module_from_spec(spec)
spec.loader.exec_module(hooks)
sys.path.insert(0, sys.argv[1])
from test_env_backend_operations import wrapped_env, tensor

report = {}
env = wrapped_env(module, obs=np.array([0.5], np.float32), obs_space=module.box_space_spec(0.0, 1.0, [1]))
served = hooks.served_backend(env)
out = hooks.served_call(served, "step", actions=[tensor(hooks, [2.0])])
report["action"] = [out["error"], len(env.calls), out["phases"].get("server.step.total")]
env.obs = np.array([2.0], np.float32)
out = hooks.served_call(served, "step", actions=[tensor(hooks, [0.5])])
report["observation"] = [out["error"], len(env.calls), out["phases"].get("server.step.total"), out["timing"][1] > 0]
print(json.dumps(report))
"""


def test_strict_policy_from_the_environment(tmp_path):
    import json
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    child_env = dict(os.environ, TAVREL_VALIDATION_POLICY="strict", TAVREL_PROFILE="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", STRICT_CHILD, here], env=child_env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    text = "$: Box value at element 0 out of bounds: above high bound"
    assert report["action"] == [["invalid_value", text], 0, None]
    assert report["observation"] == [["runtime", text], 1, [1, 4], True]


class TestServed:
    def test_one_lane_without_an_action_steps_with_none(self, hooks, tavrel_module):
        env = wrapped_env(tavrel_module)
        out = hooks.served_call(hooks.served_backend(env), "step", actions=[])
        assert env.calls == [("step", None)]
        assert "value" in out and out["timing"][1] > 0  # the service reads the record's timing

    def test_vector_render_ignores_the_lane(self, hooks, tavrel_module):
        env = wrapped_env(tavrel_module, lanes=4, frame=np.zeros((2, 2), np.uint8))
        out = hooks.served_call(hooks.served_backend(env, vector=True), "render", env_index=3)
        assert out["value"].startswith(b"\x89PNG") and env.calls == [("render",)]

    def test_vector_reset_ignores_the_lanes_and_a_partial_reset_is_refused(self, hooks, tavrel_module):
        env = wrapped_env(tavrel_module, lanes=4)
        served = hooks.served_backend(env, vector=True)
        out = hooks.served_call(served, "reset_subset", env_indices=[1, 3], seeds=[5])
        assert out["error"][0] == "runtime"
        assert out["error"][1].startswith("partial reset of sub-envs [1, 3] is not supported by this environment.")
        assert env.calls == [] and out["phases"] == {}
        out = hooks.served_call(served, "reset", env_indices=[2], seeds=[5])
        assert env.calls == [("reset", {"seed": 5})] and len(out["value"]["observations"]) == 4

    def test_a_successful_close_reports_once(self, hooks, tavrel_module, monkeypatch):
        monkeypatch.setenv("TAVREL_PROFILE", "1")
        served = hooks.served_backend(wrapped_env(tavrel_module, lanes=2), vector=True)
        out = hooks.served_call(served, "close")
        assert out["value"] == [] and any(e[1] == "profiling summary" for e in out["events"])
        events, _ = hooks.served_release(served)
        assert not any(e[1] == "profiling summary" for e in events)

    def test_a_failing_close_leaves_the_summary_to_the_release(self, hooks, tavrel_module, monkeypatch):
        monkeypatch.setenv("TAVREL_PROFILE", "1")

        def close(self=None):
            raise RuntimeError("m")

        served = hooks.served_backend(wrapped_env(tavrel_module, close=close))
        out = hooks.served_call(served, "close")
        assert out["error"] == ("runtime", "close failed: RuntimeError: m")
        assert not any(e[1] == "profiling summary" for e in out["events"])
        events, _ = hooks.served_release(served)
        assert any(e[1] == "profiling summary" for e in events)

    def test_released_on_an_executor_thread(self, hooks, tavrel_module):
        import weakref

        gone = []
        env = wrapped_env(tavrel_module)
        ref = weakref.ref(env, lambda _: gone.append(True))
        served = hooks.served_backend(env)
        hooks.served_call(served, "step", actions=[])
        del env
        assert ref() is not None  # the backend holds it
        _, held_lock = hooks.served_release(served, on_executor=True)
        assert held_lock is False and gone == [True] and ref() is None
