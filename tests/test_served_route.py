"""Served routes read from a model's configure_fn, and the custom transforms
and encoding hooks they hand the adapter application, called from a native
thread as the engine's blocking workers call them."""

import json
import sys

import numpy as np
import pytest

from recording_calls import JOINT_ENV_TAGS as ENV_TAGS

MODEL_SPEC = json.dumps({
    "input": {"feat": {"type": "custom", "transform": "pkg.mod:fn"},
              "state": {"type": "state", "components": ["proprio/joint_pos"]}},
    "output": {"components": [{"role": "action/joint_pos", "dim": 3}]},
})


@pytest.fixture(scope="module")
def spaces(tavrel_module):
    box = tavrel_module.box_space_spec(-1, 1, [3], "float32")
    return tavrel_module.dict_space_spec({"joints": box}), box


@pytest.fixture(scope="module")
def plan(tavrel_module, spaces):
    return tavrel_module.adapters_resolve(ENV_TAGS, *spaces, MODEL_SPEC)


@pytest.fixture
def extract(hooks, spaces):
    def run(answer, observation_space=spaces[0], action_space=spaces[1], **options):
        configure = answer if callable(answer) else (lambda contract: answer)
        return hooks.extract_served_route(configure, observation_space, action_space, **options)
    return run


class TestExtraction:
    def test_none_gives_no_route(self, extract):
        assert extract(None) is None

    def test_configure_fn_receives_the_contract(self, tavrel_module, extract, plan, spaces):
        seen = []

        def configure(contract):
            seen.append(contract)
            return {"plan": plan, "extra": object()}

        route = extract(configure)
        (contract,) = seen
        assert type(contract) is tavrel_module.EnvContract
        assert contract.id == "env-under-test"
        assert repr(contract.action_space) == repr(spaces[1])
        assert route.describe() == plan.describe()

    def test_configure_fn_exception_propagates(self, extract):
        class Refused(Exception):
            pass

        def configure(contract):
            raise Refused("no route today")

        with pytest.raises(Refused, match="no route today"):
            extract(configure)

    @pytest.mark.parametrize("answer, error, message", [
        ([], TypeError, "'list' object is not an instance of 'dict'"),
        ({"customs": {}}, ValueError, "served route is missing 'plan'"),
        ({"plan": 5}, TypeError, "served route 'plan' is not an AdapterPlan"),
        ({"plan": "PLAN", "customs": None}, TypeError, "'None' is not an instance of 'dict'"),
        ({"plan": "PLAN", "customs": {1: len}}, TypeError, "'int' object is not an instance of 'str'"),
        ({"plan": "PLAN", "customs": []}, TypeError, "'list' object is not an instance of 'dict'"),
    ])
    def test_refusals(self, extract, plan, answer, error, message):
        if isinstance(answer, dict) and answer.get("plan") == "PLAN":
            answer = dict(answer, plan=plan)
        with pytest.raises(error) as caught:
            extract(answer)
        assert str(caught.value) == message

    def test_spaces_are_checked_after_the_dict(self, extract, plan, spaces):
        with pytest.raises(ValueError, match="^env contract missing action_space$"):
            extract({"plan": plan}, action_space=None)
        with pytest.raises(ValueError, match="^env contract missing observation_space$"):
            extract({"plan": plan}, observation_space=None, action_space=None)
        with pytest.raises(TypeError, match="'None' is not an instance of 'dict'"):
            extract({"plan": plan, "customs": None}, action_space=None)

    def test_native_form_gives_failure_texts(self, extract, plan):
        with pytest.raises(RuntimeError) as caught:
            extract({"customs": {}}, native=True)
        assert str(caught.value) == "ValueError: served route is missing 'plan'"
        route = extract({"plan": plan}, native=True)
        assert route.describe() == plan.describe()
        assert extract(None, native=True) is None


class TestRegistry:
    def test_callable_gets_sorted_inputs_and_its_result_is_converted(self, extract, plan):
        calls = []

        def transform(inputs):
            calls.append(list(inputs))
            return {"n": len(inputs), "t": (b"x", "y")}

        route = extract({"plan": plan, "customs": {"pkg.mod:fn": transform, "other:fn": len}})
        assert route.apply("pkg.mod:fn", {"b": 1, "c": "s", "a": [2]}) == {"n": 3.0, "t": [b"x", "y"]}
        assert calls == [["a", "b", "c"]]

    def test_later_equal_name_replaces_the_earlier(self, extract, plan):
        # A str subclass that the dict keeps apart from "k" but whose text is "k".
        class Name(str):
            def __hash__(self):
                return 7

            def __eq__(self, other):
                return self is other

        route = extract({"plan": plan, "customs": {"k": lambda inputs: 1, Name("k"): lambda inputs: 2}})
        assert route.apply("k", {}) == 2.0

    @pytest.mark.parametrize("name, transform, message", [
        ("Pkg.mod:fn", len, "no custom transform registered for 'Pkg.mod:fn'"),
        ("pkg.mod:fn", "not callable", "TypeError: 'str' object is not callable"),
        ("pkg.mod:fn", lambda inputs: {1, 2}, "TypeError: unsupported adapter value type; expected Tensor, str, "
                                             "bytes, number, list, tuple, or dict"),
    ])
    def test_failures_are_texts(self, extract, plan, name, transform, message):
        route = extract({"plan": plan, "customs": {"pkg.mod:fn": transform}})
        with pytest.raises(RuntimeError) as caught:
            route.apply(name, {"a": 1})
        assert str(caught.value) == message

    def test_raising_transform_and_tensor_inputs(self, tavrel_module, extract, plan):
        def transform(inputs):
            raise ValueError("x")

        route = extract({"plan": plan, "customs": {"pkg.mod:fn": transform}})
        with pytest.raises(RuntimeError, match="^ValueError: x$"):
            route.apply("pkg.mod:fn", {})
        values = np.arange(3, dtype=np.float32)
        echo = extract({"plan": plan, "customs": {"pkg.mod:fn": lambda inputs: inputs["t"]}})
        back = echo.apply("pkg.mod:fn", {"t": tavrel_module.Tensor(values.tobytes(), [3], "float32")})
        assert np.frombuffer(back.tobytes(), np.float32).tolist() == [0.0, 1.0, 2.0]

    def test_no_customs_means_every_name_is_unknown(self, extract, plan):
        route = extract({"plan": plan})
        with pytest.raises(RuntimeError, match="^no custom transform registered for 'pkg.mod:fn'$"):
            route.apply("pkg.mod:fn", {})


class TestEncodingHooks:
    @pytest.mark.parametrize("method, key", [("encode_observation", "obs_encodings"),
                                             ("encode_action", "action_encodings")])
    def test_hook_replaces_the_value(self, extract, plan, method, key):
        route = extract({"plan": plan, key: lambda value: {"wrapped": value}})
        assert getattr(route, method)([1, "a"]) == {"wrapped": [1.0, "a"]}

    @pytest.mark.parametrize("answer", [{}, {"obs_encodings": None, "action_encodings": None}])
    def test_no_hook_leaves_the_value(self, extract, plan, answer):
        route = extract(dict(answer, plan=plan))
        assert route.encode_observation({"b": 1, "a": 2}) == {"a": 2.0, "b": 1.0}
        assert route.encode_action(b"raw") == b"raw"

    def test_raising_hook_fails_with_its_text(self, extract, plan):
        def hook(value):
            raise KeyError("gone")

        route = extract({"plan": plan, "obs_encodings": hook, "action_encodings": 42})
        with pytest.raises(RuntimeError, match="^KeyError: 'gone'$"):
            route.encode_observation(1)
        with pytest.raises(RuntimeError, match="^TypeError: 'int' object is not callable$"):
            route.encode_action(1)


def test_a_route_dropped_on_a_native_thread_releases_its_callables(extract, plan):
    def transform(inputs):
        return 1

    def hook(value):
        return value

    before = (sys.getrefcount(transform), sys.getrefcount(hook))
    route = extract({"plan": plan, "customs": {"t": transform}, "obs_encodings": hook, "action_encodings": hook})
    assert (sys.getrefcount(transform), sys.getrefcount(hook)) == (before[0] + 1, before[1] + 2)
    route.drop()
    assert (sys.getrefcount(transform), sys.getrefcount(hook)) == before
    with pytest.raises(RuntimeError, match="dropped"):
        route.apply("t", {})
