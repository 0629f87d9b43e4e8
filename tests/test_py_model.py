"""PyModel and its model worker: the constructor, each worker operation run
on a native thread with the interpreter lock released (as the engine's
blocking workers run them), and an engine built from a model."""

import gc
import inspect
import json
import os
import subprocess
import sys
import weakref

import numpy as np
import pytest

from recording_calls import JOINT_ENV_TAGS as ENV_TAGS, Recorder, raising

SIGNATURE = ("(predict_fn, configure_fn=None, on_episode_end=None, on_close=None, predict_chunk_fn=None, "
             "predict_batch_fn=None, predict_chunk_batch_fn=None, allow_fusion=True)")
NOT_ITERABLE = "TypeError: 'int' object is not iterable"
NOT_CALLABLE = "TypeError: 'NoneType' object is not callable"
OBSERVATION_METADATA = "RuntimeError: model worker requires observation space metadata"
ACTION_METADATA = "RuntimeError: model worker requires action space metadata"
EMPTY_CHUNK = "ValueError: predict_chunk returned an empty chunk; return at least one action"


@pytest.fixture(scope="module")
def discrete(t):
    return t.discrete_space_spec(4)


def worker_error(call):
    with pytest.raises(RuntimeError) as caught:
        call()
    return str(caught.value)


class TestConstructor:
    def test_signature_and_class(self, t):
        assert t.PyModel.__text_signature__ == SIGNATURE
        assert str(inspect.signature(t.PyModel)) == SIGNATURE
        assert t.PyModel.__module__ == "tavrel._tavrel"
        with pytest.raises(TypeError):
            type("Sub", (t.PyModel,), {})
        with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'predict_fn'"):
            t.PyModel()

    def test_parameters_by_position_and_by_keyword_land_in_their_places(self, t, hooks):
        names = ["predict_fn", "configure_fn", "on_episode_end", "on_close", "predict_chunk_fn",
                 "predict_batch_fn", "predict_chunk_batch_fn"]
        for by_keyword in (False, True):
            fns = {name: Recorder(answer=[name]) for name in names}
            if by_keyword:
                model = t.PyModel(**fns, allow_fusion=False)
            else:
                model = t.PyModel(*fns.values(), False)
            assert hooks.model_worker_capabilities(model) == {
                "has_chunk": True, "has_batch": True, "has_chunk_batch": True, "supports_fusion": False}
            assert hooks.model_worker_predict(model, 1.0) == ["predict_fn"]
            assert hooks.model_worker_predict(model, 1.0, horizon=2) == ["predict_chunk_fn"]
            assert hooks.model_worker_batch(model, [1.0]) == ["predict_batch_fn"]
            assert hooks.model_worker_batch(model, [1.0], 2) == ["predict_chunk_batch_fn"]
            hooks.model_worker_notify(model, "on_episode_end")
            hooks.model_worker_notify(model, "on_close")
            assert [len(fns[name].calls) for name in names] == [1, 0, 1, 1, 1, 1, 1]

    @pytest.mark.parametrize("flag, message", [
        (1, "'int' object is not an instance of 'bool'"),
        (0, "'int' object is not an instance of 'bool'"),
        (None, "'None' is not an instance of 'bool'"),
        ("true", "'str' object is not an instance of 'bool'"),
        (np.int8(1), "'int8' object is not an instance of 'bool'"),
    ])
    def test_allow_fusion_must_be_a_bool(self, t, flag, message):
        with pytest.raises(TypeError) as caught:
            t.PyModel(len, allow_fusion=flag)
        assert str(caught.value) == message
        assert caught.value.__notes__ == ["while processing 'allow_fusion'"]

    @pytest.mark.parametrize("flag, fuses", [(np.bool_(False), False), (np.bool_(True), True), (False, False)])
    def test_numpy_bool_counts_as_a_bool(self, t, hooks, flag, fuses):
        model = t.PyModel(len, predict_batch_fn=list, allow_fusion=flag)
        assert hooks.model_worker_capabilities(model)["supports_fusion"] is fuses

    def test_callables_are_stored_unchecked(self, t, hooks):
        model = t.PyModel(None, on_close=7)
        assert worker_error(lambda: hooks.model_worker_predict(model, 1.0)) == NOT_CALLABLE
        assert worker_error(lambda: hooks.model_worker_notify(model, "on_close")) == \
            "TypeError: 'int' object is not callable"

    def test_none_is_absent(self, t, hooks):
        model = t.PyModel(len, None, None, None, None, None, None)
        assert hooks.model_worker_capabilities(model) == {
            "has_chunk": False, "has_batch": False, "has_chunk_batch": False, "supports_fusion": False}
        assert hooks.model_worker_predict(model, 1.0, horizon=3) is None
        hooks.model_worker_notify(model, "on_close")

    @pytest.mark.parametrize("switch, logged", [("1", True), ("off", False)])
    def test_profiling_is_announced_for_the_model_worker(self, switch, logged):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="info", TAVREL_PROFILE=switch)
        env.pop("TAVREL_PROFILE_PHASES", None)
        done = subprocess.run([sys.executable, "-c", "from tavrel import _tavrel as t\nt.PyModel(len)\n"],
                              env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        notices = [line for line in done.stderr.splitlines() if "Tavrel profiling enabled" in line]
        assert len(notices) == int(logged)
        if logged:
            assert "model_worker" in notices[0]


class TestPlannedOperations:
    @pytest.mark.parametrize("episode, context", [
        (None, {"episode_id": "", "episode_seed": None}),
        (("ep-1", None), {"episode_id": "ep-1", "episode_seed": None}),
        (("ep-2", -3), {"episode_id": "ep-2", "episode_seed": -3}),
    ])
    def test_predict_hands_over_the_input_and_the_context(self, t, hooks, episode, context):
        predict = Recorder(answer={"action": [1, 2.5]})
        model = t.PyModel(predict)
        assert hooks.model_worker_predict(model, {"x": [1.0, "s", b"b"]}, episode) == {"action": [1.0, 2.5]}
        ((observation, seen),) = predict.calls
        assert observation == {"x": [1.0, "s", b"b"]}
        assert list(seen) == ["episode_id", "episode_seed"] and seen == context

    def test_predict_chunk_passes_the_horizon_and_its_context(self, t, hooks):
        chunk = Recorder(answer=[[0.0], [1.0]])
        predict = Recorder()
        model = t.PyModel(predict, predict_chunk_fn=chunk)
        assert hooks.model_worker_predict(model, 2.0, ("ep", 9), horizon=4) == [[0.0], [1.0]]
        assert chunk.calls == [(2.0, 4, {"episode_id": "ep", "episode_seed": 9})]
        assert predict.calls == []

    def test_predict_chunk_without_its_callable_answers_none_without_python(self, t, hooks):
        predict = Recorder()
        assert hooks.model_worker_predict(t.PyModel(predict), 2.0, horizon=4) is None
        assert predict.calls == []

    @pytest.mark.parametrize("answer, message", [
        (raising(ValueError("x")), "ValueError: x"),
        (lambda *args: object(), "TypeError: unsupported adapter value type; expected Tensor, str, bytes, number, "
                                 "list, tuple, or dict"),
        (lambda *args: {1: 2.0}, "TypeError: 'int' object is not an instance of 'str'"),
    ])
    def test_failures_carry_the_exception_text(self, t, hooks, answer, message):
        assert worker_error(lambda: hooks.model_worker_predict(t.PyModel(answer), 1.0)) == message

    def test_exception_whose_str_fails(self, t, hooks):
        class Unprintable(Exception):
            def __str__(self):
                raise ValueError("no")

        text = worker_error(lambda: hooks.model_worker_predict(t.PyModel(raising(Unprintable())), 1.0))
        assert text.endswith("Unprintable: <exception str() failed>")

    def test_batch_calls_take_any_iterable(self, t, hooks):
        batch = Recorder(answer=lambda items: (item * 2 for item in items))
        chunk_batch = Recorder(answer=lambda items, horizon: iter([[horizon]] * len(items)))
        model = t.PyModel(len, predict_batch_fn=batch, predict_chunk_batch_fn=chunk_batch)
        assert hooks.model_worker_batch(model, [1.0, 2.0, 3.0]) == [2.0, 4.0, 6.0]
        assert batch.calls == [([1.0, 2.0, 3.0],)]
        # The count is the engine's to check: three inputs, two chunks.
        assert hooks.model_worker_batch(model, [1.0, 2.0], 5) == [[5.0], [5.0]]
        assert chunk_batch.calls == [([1.0, 2.0], 5)]

    def test_batch_failures(self, t, hooks):
        model = t.PyModel(len, predict_batch_fn=lambda items: 5, predict_chunk_batch_fn=lambda items, h: 5)
        assert worker_error(lambda: hooks.model_worker_batch(model, [1.0])) == NOT_ITERABLE
        assert worker_error(lambda: hooks.model_worker_batch(model, [1.0], 2)) == NOT_ITERABLE
        bare = t.PyModel(len)
        assert worker_error(lambda: hooks.model_worker_batch(bare, [1.0])) == "predict_batch not implemented"
        assert worker_error(lambda: hooks.model_worker_batch(bare, [1.0], 2)) == "predict_chunk_batch not implemented"

    @pytest.mark.parametrize("allow_fusion, batch, chunk_batch, fuses", [
        (True, True, False, True),
        (True, False, True, True),
        (True, False, False, False),
        (False, True, True, False),
    ])
    def test_supports_fusion(self, t, hooks, allow_fusion, batch, chunk_batch, fuses):
        model = t.PyModel(len, predict_batch_fn=list if batch else None,
                          predict_chunk_batch_fn=list if chunk_batch else None, allow_fusion=allow_fusion)
        assert hooks.model_worker_capabilities(model)["supports_fusion"] is fuses

    @pytest.mark.parametrize("name", ["on_episode_end", "on_close"])
    def test_notifications(self, t, hooks, name):
        called = Recorder(answer="ignored")
        hooks.model_worker_notify(t.PyModel(len, **{name: called}), name)
        assert called.calls == [()]
        failing = t.PyModel(len, **{name: raising(RuntimeError("m"))})
        assert worker_error(lambda: hooks.model_worker_notify(failing, name)) == "RuntimeError: m"

    def test_a_worker_dropped_on_a_native_thread_releases_the_callables(self, t, hooks):
        predict = Recorder(answer=1.0)
        gone = weakref.ref(predict)
        model = t.PyModel(predict)
        del predict
        hooks.model_worker_predict(model, 1.0)
        del model
        gc.collect()
        assert gone() is None

    @pytest.mark.parametrize("slot", ["predict_fn", "configure_fn", "on_episode_end", "on_close",
                                      "predict_chunk_fn", "predict_batch_fn", "predict_chunk_batch_fn"])
    def test_an_agent_holding_a_model_of_its_own_methods_is_collected(self, t, slot):
        class Agent:
            def __init__(self):
                self.weights = bytearray(1 << 20)
                callables = {slot: self.act} if slot == "predict_fn" else {"predict_fn": len, slot: self.act}
                self.model = t.PyModel(**callables)

            def act(self, *args):
                return 0

        agents = [Agent() for _ in range(3)]
        gone = [weakref.ref(agent) for agent in agents]
        del agents
        gc.collect()
        assert [ref() for ref in gone] == [None] * 3


class TestSpecLess:
    def test_no_observation_calls_predict_with_none(self, t, hooks, discrete):
        predict = Recorder(answer=2)
        assert hooks.model_worker_spec_less(t.PyModel(predict), None, None, discrete, episode=("e", 4)) == [2]
        assert predict.calls == [(None, {"episode_id": "e", "episode_seed": 4})]

    def test_one_lane_is_a_tensor_of_the_observation_shape(self, t, hooks, box3, discrete):
        predict = Recorder(answer=np.int64(3))
        actions = hooks.model_worker_spec_less(t.PyModel(predict), np.array([0.5, -0.5, 0.25], np.float32), box3,
                                               discrete, episode=("e", None))
        assert actions == [3]
        ((observation, context),) = predict.calls
        assert type(observation) is t.Tensor and observation.shape == (3,)
        assert np.asarray(observation).tolist() == [0.5, -0.5, 0.25]
        assert context == {"episode_id": "e", "episode_seed": None}

    def test_two_lanes_are_one_batched_observation(self, t, hooks, box3, box2):
        predict = Recorder(answer=np.array([[1, 2], [3, 4]], np.float32))
        batch = np.arange(6, dtype=np.float32).reshape(2, 3) / 10
        actions = hooks.model_worker_spec_less(t.PyModel(predict), batch, box3, box2, lanes=2, episode=("e", 1))
        assert [a.tolist() for a in actions] == [[1, 2], [3, 4]]
        ((observation, context),) = predict.calls
        assert type(observation) is t.Tensor and observation.shape == (2, 3)
        assert np.allclose(np.asarray(observation), batch)
        assert context == {"episode_id": "", "episode_seed": None}

    def test_a_dict_observation_keeps_its_keys(self, t, hooks, box3, discrete):
        space = t.dict_space_spec({"pos": box3, "mode": discrete})
        predict = Recorder(answer=1)
        hooks.model_worker_spec_less(t.PyModel(predict), {"pos": np.zeros(3, np.float32), "mode": 2}, space,
                                     discrete)
        ((observation, _),) = predict.calls
        assert sorted(observation) == ["mode", "pos"] and observation["mode"] == 2
        assert type(observation["pos"]) is t.Tensor

    def test_missing_spaces(self, t, hooks, box3, discrete):
        predict = Recorder(answer=1)
        model = t.PyModel(predict)
        observation = np.zeros(3, np.float32)
        assert worker_error(lambda: hooks.model_worker_spec_less(
            model, observation, box3, discrete, route_observation_space=False)) == OBSERVATION_METADATA
        assert predict.calls == []
        assert worker_error(lambda: hooks.model_worker_spec_less(model, observation, box3, None)) == ACTION_METADATA
        assert len(predict.calls) == 1

    def test_an_action_outside_the_space_is_refused(self, t, hooks, box3, box2):
        model = t.PyModel(lambda obs, ctx: [1.0, 2.0, 3.0])
        text = worker_error(lambda: hooks.model_worker_spec_less(model, np.zeros(3, np.float32), box3, box2))
        assert text.startswith("ValueError: ")


class TestSpecLessChunked:
    def test_horizon_one_calls_predict(self, t, hooks, box3, discrete):
        predict, chunk = Recorder(answer=1), Recorder(answer=[0, 0])
        model = t.PyModel(predict, predict_chunk_fn=chunk)
        assert hooks.model_worker_spec_less(model, np.zeros(3, np.float32), box3, discrete, horizon=1) == ([1], [])
        assert len(predict.calls) == 1 and chunk.calls == []

    def test_several_lanes_call_predict(self, t, hooks, box3, discrete):
        predict, chunk = Recorder(answer=[1, 2]), Recorder(answer=[0, 0])
        model = t.PyModel(predict, predict_chunk_fn=chunk)
        batch = np.zeros((2, 3), np.float32)
        assert hooks.model_worker_spec_less(model, batch, box3, discrete, lanes=2, horizon=3) == ([1, 2], [])
        assert chunk.calls == []

    def test_a_chunk_is_cut_at_the_horizon(self, t, hooks, box3, box2):
        chunk = Recorder(answer=np.arange(10, dtype=np.float32).reshape(5, 2))
        model = t.PyModel(len, predict_chunk_fn=chunk)
        actions, queued = hooks.model_worker_spec_less(model, np.zeros(3, np.float32), box3, box2, horizon=3,
                                                       episode=("e", 5))
        assert [a.tolist() for a in actions] == [[0, 1]]
        assert [a.tolist() for a in queued] == [[2, 3], [4, 5]]
        ((observation, horizon, context),) = chunk.calls
        assert observation.shape == (3,) and horizon == 3 and context == {"episode_id": "e", "episode_seed": 5}

    @pytest.mark.parametrize("answer, actions, queued", [
        # Shorter than the horizon: all of it.
        (lambda *a: [1, 2], [1], [2]),
        (lambda *a: (1, 2, 3), [1], [2, 3]),
        # No length at all: the horizon's count.
        (lambda *a: (step for step in (3, 2, 1, 0)), [3], [2, 1, 0]),
    ])
    def test_chunk_lengths(self, t, hooks, box3, discrete, answer, actions, queued):
        model = t.PyModel(len, predict_chunk_fn=answer)
        assert hooks.model_worker_spec_less(model, np.zeros(3, np.float32), box3, discrete, horizon=4) == \
            (actions, queued)

    def test_a_dict_chunk_takes_its_first_values_length(self, t, hooks, box3, box2, discrete):
        space = t.dict_space_spec({"move": box2, "grip": discrete})
        chunk = {"move": np.ones((2, 2), np.float32), "grip": [1, 2]}
        model = t.PyModel(len, predict_chunk_fn=lambda *a: chunk)
        actions, queued = hooks.model_worker_spec_less(model, np.zeros(3, np.float32), box3, space, horizon=4)
        assert [a["grip"] for a in actions + queued] == [1, 2]

    @pytest.mark.parametrize("answer, message", [
        ([], EMPTY_CHUNK),
        (np.zeros((0, 2), np.float32), EMPTY_CHUNK),
        (5, NOT_ITERABLE),
    ])
    def test_chunk_failures(self, t, hooks, box3, box2, answer, message):
        model = t.PyModel(len, predict_chunk_fn=lambda *a: answer)
        text = worker_error(lambda: hooks.model_worker_spec_less(model, np.zeros(3, np.float32), box3, box2,
                                                                 horizon=3))
        assert text == message

    def test_missing_spaces_and_lanes(self, t, hooks, box3, discrete):
        chunk = Recorder(answer=[0])
        model = t.PyModel(len, predict_chunk_fn=chunk)
        observation = np.zeros(3, np.float32)
        assert worker_error(lambda: hooks.model_worker_spec_less(
            model, observation, box3, discrete, horizon=2, route_observation_space=False)) == OBSERVATION_METADATA
        assert worker_error(lambda: hooks.model_worker_spec_less(
            model, observation, box3, None, horizon=2)) == ACTION_METADATA
        assert worker_error(lambda: hooks.model_worker_spec_less(model, None, box3, discrete, horizon=2)) == \
            "RuntimeError: spec-less chunked predict received no observation lane"
        assert chunk.calls == []


MODEL_SPEC = json.dumps({
    "input": {"feat": {"type": "custom", "transform": "pkg.mod:fn"},
              "state": {"type": "state", "components": ["proprio/joint_pos"]}},
    "output": {"components": [{"role": "action/joint_pos", "dim": 3}]},
})


class TestEngine:
    def test_a_spec_less_route_decodes_the_observation(self, t, hooks, box3, discrete):
        predict = Recorder(answer=2)
        closed = Recorder()
        model = t.PyModel(predict, on_close=closed)
        assert hooks.model_engine_predict(model, np.full(3, 0.5, np.float32), box3, discrete) == [([2], [])]
        ((observation, context),) = predict.calls
        assert type(observation) is t.Tensor and np.asarray(observation).tolist() == [0.5] * 3
        assert context["episode_id"] == "lane-0"
        assert closed.calls == [()]

    def test_a_served_route_hands_predict_the_assembled_input(self, t, hooks, box3):
        observation_space = t.dict_space_spec({"joints": box3})
        plan = t.adapters_resolve(ENV_TAGS, observation_space, box3, MODEL_SPEC)
        custom = Recorder(answer=lambda inputs: [sorted(inputs)])
        predict = Recorder(answer=[0.25, 0.5, 0.75])
        model = t.PyModel(predict, configure_fn=lambda contract: {"plan": plan, "customs": {"pkg.mod:fn": custom}})
        ((actions, queued),) = hooks.model_engine_predict(
            model, {"joints": np.array([0.1, 0.2, 0.3], np.float32)}, observation_space, box3)
        assert [a.tolist() for a in actions] == [[0.25, 0.5, 0.75]] and queued == []
        ((model_input, _),) = predict.calls
        assert sorted(model_input) == ["feat", "state"]
        assert np.allclose(np.asarray(model_input["state"]), [0.1, 0.2, 0.3])
        assert len(custom.calls) == 1

    @pytest.mark.parametrize("answer", [
        np.array([0.25, 0.5, 0.75], np.float32),
        np.array([0.25, 0.5, 0.75]),  # float64: the plan converts, as it does a Tensor's
    ], ids=["float32", "float64"])
    def test_a_served_route_takes_numpy_actions(self, t, hooks, box3, answer):
        observation_space = t.dict_space_spec({"joints": box3})
        plan = t.adapters_resolve(ENV_TAGS, observation_space, box3, MODEL_SPEC)
        model = t.PyModel(Recorder(answer=answer),
                          configure_fn=lambda contract: {"plan": plan, "customs": {"pkg.mod:fn": lambda inputs: [1.0]}},
                          predict_chunk_fn=Recorder(answer=lambda obs, horizon, ctx: np.full((horizon, 3), 0.5)))
        ((actions, _),) = hooks.model_engine_predict(
            model, {"joints": np.zeros(3, np.float32)}, observation_space, box3)
        assert [a.tolist() for a in actions] == [[0.25, 0.5, 0.75]]
        ((actions, queued),) = hooks.model_engine_predict(
            model, {"joints": np.zeros(3, np.float32)}, observation_space, box3, horizon=2)
        assert [a.tolist() for a in actions + queued] == [[0.5] * 3] * 2

    def test_a_served_route_with_a_chunk_callable_predicts_once_per_horizon(self, t, hooks, box3):
        observation_space = t.dict_space_spec({"joints": box3})
        plan = t.adapters_resolve(ENV_TAGS, observation_space, box3, MODEL_SPEC)
        chunk = Recorder(answer=lambda obs, horizon, ctx: [[0.5] * 3] * horizon)
        model = t.PyModel(len, configure_fn=lambda contract: {"plan": plan, "customs": {"pkg.mod:fn": len}},
                          predict_chunk_fn=chunk)
        ((actions, queued),) = hooks.model_engine_predict(
            model, {"joints": np.zeros(3, np.float32)}, observation_space, box3, horizon=3)
        assert len(actions) == 1 and len(queued) == 2
        assert len(chunk.calls) == 1 and chunk.calls[0][1] == 3

    def test_configure_failures_fail_the_resolve(self, t, hooks, box3, discrete):
        model = t.PyModel(Recorder(answer=1), configure_fn=raising(ValueError("c")))
        text = worker_error(lambda: hooks.model_engine_predict(model, np.zeros(3, np.float32), box3, discrete))
        assert "ValueError: c" in text

    def test_configure_returning_none_serves_the_route_spec_less(self, t, hooks, box3, discrete):
        configure = Recorder()
        predict = Recorder(answer=3)
        model = t.PyModel(predict, configure_fn=configure)
        assert hooks.model_engine_predict(model, np.zeros(3, np.float32), box3, discrete) == [([3], [])]
        assert len(configure.calls) == 1 and type(predict.calls[0][0]) is t.Tensor
