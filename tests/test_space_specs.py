"""The space-spec functions, the SpaceSpec dictionaries, and the classes
SpaceSpec, Space and EnvContract."""

import inspect
import itertools
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

INF = math.inf


@pytest.fixture(scope="module")
def m(tavrel_module):
    return tavrel_module


class TestBox:
    def test_properties_dictionary_and_space(self, m):
        spec = m.box_space_spec(0.0, 1.0, [2, 3])
        assert (spec.kind, spec.shape, spec.dtype) == ("box", [2, 3], "float32")
        as_dict = spec._to_dict()
        assert list(as_dict) == ["kind", "shape", "dtype", "details"]
        assert as_dict["details"] == {"bounds_kind": "uniform", "low": 0.0, "high": 1.0}
        space = spec.to_space()
        assert (space.kind, space.shape, space.dtype) == ("box", [2, 3], "float32")
        assert repr(space) == repr(space.spec) == repr(spec)

    @pytest.mark.parametrize(
        "args, dtype, details",
        [
            ((-INF, INF, [3]), "float32", {"bounds_kind": "unbounded"}),
            ((0, INF, [3], "float64"), "float64", {"bounds_kind": "uniform", "low": 0.0, "high": INF}),
            ((-0.5, 255.7, [2], "UINT8"), "uint8", {"bounds_kind": "typed_uniform", "low": [0], "high": [255]}),
            ((0, 1, [2], "bool"), "bool", {"bounds_kind": "typed_uniform", "low": [False], "high": [True]}),
            ((-1, 2**64 - 1, [1], "int64"), "int64",
             {"bounds_kind": "typed_uniform", "low": [-1], "high": [2**63 - 1]}),  # saturated
            ((0.0, 1.0, [2], "float64"), "float64", {"bounds_kind": "uniform", "low": 0.0, "high": 1.0}),
        ],
    )
    def test_bounds_forms(self, m, args, dtype, details):
        spec = m.box_space_spec(*args)
        assert spec.dtype == dtype
        assert spec._details() == details

    @pytest.mark.parametrize(
        "args, error, message",
        [
            ((-5, 300, [2], "uint8"), ValueError,
             "Box: cannot encode integer Box bounds: value -5 is out of range for Uint8"),
            ((0, 1, [2], "double"), ValueError, "unsupported dtype double"),
            ((0, 1, "ab"), TypeError, "a str cannot be taken as a sequence"),
            ((0, 1, {1, 2}), TypeError, "'set' object is not an instance of 'Sequence'"),
            (("0", 1, [2]), TypeError, "must be real number, not str"),
            ((0, 1, [2], 5), TypeError, "'int' object is not an instance of 'str'"),
            ((1.0, 0.0, [2]), ValueError, "$: [Box] scalar bounds invalid: low > high"),
            # An infinite side keeps float bounds, which the spec validation
            # refuses for an integer element type.
            ((0, INF, [3], "int32"), ValueError, "$: [Box] integer-dtype bound high=inf must be a finite whole number"),
        ],
    )
    def test_refusals(self, m, args, error, message):
        with pytest.raises(error) as raised:
            m.box_space_spec(*args)
        assert str(raised.value) == message


class TestOtherKinds:
    def test_discrete(self, m):
        spec = m.discrete_space_spec(3)
        assert (spec.kind, spec.shape, spec.dtype, spec._details()) == ("discrete", [], "int64", {"n": 3, "start": 0})
        assert m.discrete_space_spec(3, -1)._details() == {"n": 3, "start": -1}
        assert repr(m.discrete_space_spec(3, 2)) == "Discrete(3, start=2)"

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda m: m.discrete_space_spec(3, start=None), TypeError, None),
            (lambda m: m.discrete_space_spec(), TypeError,
             "discrete_space_spec() missing 1 required positional argument: 'n'"),
            (lambda m: m.discrete_space_spec(0), ValueError, "$: [Discrete] n must be > 0"),
            (lambda m: m.discrete_space_spec(2**64), OverflowError, None),
            (lambda m: m.text_space_spec(8, min_length=None), TypeError, None),
        ],
    )
    def test_refusals(self, m, call, error, message):
        with pytest.raises(error) as raised:
            call(m)
        if message is not None:
            assert str(raised.value) == message

    def test_multi_binary(self, m):
        assert m.multi_binary_space_spec([4])._details() == {"size": 4}
        spec = m.multi_binary_space_spec((2, 2))
        assert (spec._details(), spec.dtype, spec.shape) == ({"dims": [2, 2]}, "uint8", [2, 2])

    def test_multi_discrete(self, m):
        spec = m.multi_discrete_space_spec(range(3, 6))
        assert (spec.shape, spec.dtype, spec._details()) == ([3], "int64", {"nvec": [3, 4, 5]})

    def test_text(self, m):
        spec = m.text_space_spec(8)
        assert (spec.kind, spec.dtype) == ("text", "uint8")
        assert spec._details() == {"min_length": 1, "max_length": 8, "charset": ""}
        assert m.text_space_spec(4, 2, "ab")._details() == {"min_length": 2, "max_length": 4, "charset": "ab"}

    def test_text_may_allow_the_empty_text(self, m):
        spec = m.text_space_spec(4, min_length=0)
        assert spec._details()["min_length"] == 0
        assert spec.to_space().contains("")
        with pytest.raises(ValueError, match=r"^\$: \[Text\] min_length must be >= 0$"):
            m.text_space_spec(4, min_length=-1)


def run_in_child(body):
    """Runs `body` with the module imported as t, in a child interpreter: a
    stack overflow there fails the test instead of ending the test run."""
    script = "import tavrel._tavrel as t\n" + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)


def test_spec_nesting_stops_at_the_limit_in_a_thread_with_a_small_stack():
    done = run_in_child("""
        import sys, threading
        sys.path.insert(0, %r)
        import gymnasium
        outcome = []

        def nest(wrap, leaf):
            spec = leaf
            try:
                for depth in range(2, 5001):
                    spec = wrap(spec)
            except ValueError as error:
                outcome.append((depth, str(error)))

        def build():
            nest(lambda s: t.tuple_space_spec([s]), t.discrete_space_spec(2))
            nest(lambda s: t.dict_space_spec({"k": s}), t.discrete_space_spec(2))
            # A Gymnasium space nested as deep converts up to the same limit.
            space = gymnasium.spaces.Discrete(2)
            for _ in range(5000):
                space = gymnasium.spaces.Tuple([space])
            try:
                t.space_spec_from_gym_space(space)
            except ValueError as error:
                outcome.append(str(error))

        threading.stack_size(1 << 20)
        worker = threading.Thread(target=build)
        worker.start()
        worker.join()
        for line in outcome:
            print(line)
    """ % os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "(101, '$: [Tuple] spaces nest deeper than the limit of 100 levels')",
        "(101, '$: [Dict] spaces nest deeper than the limit of 100 levels')",
        "$: [Tuple] spaces nest deeper than the limit of 100 levels",
    ]


class TestContainers:
    def test_dict_keys_are_sorted_and_children_are_specs_or_dicts(self, m):
        spec = m.dict_space_spec({"b": m.discrete_space_spec(2), "a": m.discrete_space_spec(3).to_space()})
        assert spec.dtype == "float32"
        details = spec._details()
        assert list(details["spaces"]) == ["a", "b"]
        assert all(type(child) is m.SpaceSpec for child in details["spaces"].values())
        nested = spec._to_dict()["details"]["spaces"]
        assert list(nested) == ["a", "b"]
        assert nested["a"] == {"kind": "discrete", "shape": [], "dtype": "int64", "details": {"n": 3, "start": 0}}

    def test_tuple_takes_any_iterable_of_specs_and_spaces(self, m):
        members = iter([m.discrete_space_spec(2), m.box_space_spec(0, 1, [1]).to_space()])
        spec = m.tuple_space_spec(members)
        details = spec._details()["spaces"]
        assert [type(child) for child in details] == [m.SpaceSpec, m.SpaceSpec]
        assert [child["kind"] for child in spec._to_dict()["details"]["spaces"]] == ["discrete", "box"]

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda m: m.dict_space_spec({"x": 5}), TypeError, "dict entry x is not a Tavrel space or SpaceSpec"),
            (lambda m: m.dict_space_spec({1: m.discrete_space_spec(2)}), TypeError,
             "'int' object is not an instance of 'str'"),
            (lambda m: m.dict_space_spec([("a", 1)]), TypeError, "'list' object is not an instance of 'dict'"),
            (lambda m: m.dict_space_spec({"": m.discrete_space_spec(2)}), ValueError,
             "$: [Dict] keys must be non-empty"),
            (lambda m: m.tuple_space_spec([m.discrete_space_spec(2), m.Tensor(b"", [0], "uint8")]), TypeError,
             "tuple item is not a Tavrel space or SpaceSpec"),
            (lambda m: m.tuple_space_spec(5), TypeError, "'int' object is not iterable"),
        ],
    )
    def test_refusals(self, m, call, error, message):
        with pytest.raises(error) as raised:
            call(m)
        assert str(raised.value) == message

    def test_a_contract_is_no_space(self, m, hooks):
        # Its `spec` is another EnvContract, not a SpaceSpec.
        with pytest.raises(TypeError, match="^tuple item is not a Tavrel space or SpaceSpec$"):
            m.tuple_space_spec([hooks.env_contract("x")])


def test_signatures(m):
    expected = {
        "box_space_spec": "(low, high, shape, dtype=None)",
        "discrete_space_spec": "(n, start=0, dtype=None)",
        "multi_binary_space_spec": "(shape, dtype=None)",
        "multi_discrete_space_spec": "(nvec, dtype=None)",
        "text_space_spec": "(max_length, min_length=1, charset=None)",
        "dict_space_spec": "(entries)",
        "tuple_space_spec": "(spaces)",
        "space_spec_from_gym_space": "(space)",
    }
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(m, name))) == signature
    space = m.discrete_space_spec(2).to_space()
    assert str(inspect.signature(space.seed)) == "(seed=None)"
    assert str(inspect.signature(space.contains)) == "(value)"


def test_a_spec_without_kind(hooks):
    spec = hooks.space_spec({"kind": None})
    assert spec.kind == "unknown"
    for call in (spec._details, spec._to_dict):
        with pytest.raises(ValueError, match="^space spec is missing$"):
            call()


def test_a_box_without_bounds_details(hooks):
    assert hooks.space_spec({"kind": "box", "shape": [1], "bounds": None})._details() == {"bounds_kind": None}


class TestClasses:
    @pytest.mark.parametrize("name", ["SpaceSpec", "Space", "EnvContract"])
    def test_not_constructible_nor_subclassable(self, m, name):
        cls = getattr(m, name)
        assert cls.__module__ == "tavrel._tavrel"
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})

    def test_identity_equality(self, m):
        spec = m.discrete_space_spec(3)
        space = spec.to_space()
        assert space.spec is not space.spec and space.spec != space.spec
        assert space.spec.kind == "discrete"


class TestSpace:
    def test_seeded_spaces_repeat_the_seeded_sampler(self, m, hooks):
        spec = m.box_space_spec(0.0, 1.0, [3])
        a, b = spec.to_space(), spec.to_space()
        assert a.seed(7) == 7 and b.seed(7) == 7
        expected = [s.tobytes() for s in hooks.sample_spec_seeded(spec, 7, 3)]
        assert [a.sample().tobytes() for _ in range(3)] == expected
        assert [b.sample().tobytes() for _ in range(3)] == expected

    def test_fresh_seeds(self, m):
        space = m.discrete_space_spec(1000).to_space()
        seeds = {space.seed() for _ in range(4)} | {space.seed(None)}
        assert all(type(s) is int and 0 <= s < 2**64 for s in seeds)
        assert len(seeds) == 5

    @pytest.mark.parametrize("bad, error", [(2**64, OverflowError), (-1, OverflowError), (1.5, TypeError)])
    def test_a_refused_seed_leaves_the_generator(self, m, bad, error):
        spec = m.discrete_space_spec(1000)
        space, twin = spec.to_space(), spec.to_space()
        space.seed(3)
        twin.seed(3)
        space.sample()
        twin.sample()
        with pytest.raises(error):
            space.seed(bad)
        assert space.sample() == twin.sample()

    def test_sample_kinds_and_contains(self, m):
        box = m.box_space_spec(0.0, 1.0, [2]).to_space()
        sample = box.sample()
        assert type(sample) is m.Tensor and box.contains(sample)
        assert box.contains(np.array([0.5, 0.5], dtype=np.float32))
        assert box.contains([0.5, 2.0]) is False       # soft violation: outside
        assert box.contains("x") is False
        discrete = m.discrete_space_spec(3).to_space()
        assert type(discrete.sample()) is int
        assert discrete.contains(5) is False and discrete.contains(2) is True
        nested = m.dict_space_spec({"a": m.text_space_spec(3), "b": m.multi_binary_space_spec([2])}).to_space()
        value = nested.sample()
        assert list(value) == ["a", "b"] and type(value["b"]) is m.Tensor
        assert nested.contains(value)

    @pytest.mark.parametrize("make_spec", [
        lambda m: m.box_space_spec(0.0, 1.0, [2]),
        lambda m: m.multi_binary_space_spec([3]),
        lambda m: m.multi_discrete_space_spec([2, 2]),
        lambda m: m.tuple_space_spec([m.box_space_spec(0.0, 1.0, [2])]),
    ], ids=["box", "multi_binary", "multi_discrete", "box in a tuple"])
    def test_contains_of_an_endless_iterator_is_false(self, m, make_spec):
        space = make_spec(m).to_space()
        endless = itertools.count() if space.kind != "tuple" else [itertools.repeat(0.5)]
        began = time.monotonic()
        assert space.contains(endless) is False
        assert time.monotonic() - began < 30  # bounded: it used to run until the memory was gone

    @pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                        reason="the sanitizer's allocator ends the process on a request this large")
    def test_running_out_of_memory_is_a_memory_error(self, m):
        space = m.box_space_spec(0.0, 1.0, [2 ** 60]).to_space()
        with pytest.raises(MemoryError):
            space.sample()
        assert m.box_space_spec(0.0, 1.0, [2]).to_space().sample().shape == (2,)

    def test_many_threads_sample_and_seed_one_space(self, m):
        space = m.dict_space_spec({"x": m.box_space_spec(0.0, 1.0, [16]), "y": m.text_space_spec(8)}).to_space()
        stop = time.monotonic() + 1.0
        errors = []

        def work(i):
            try:
                while time.monotonic() < stop:
                    space.sample()
                    if i % 2:
                        space.seed(i)
            except BaseException as error:  # noqa: BLE001
                errors.append(error)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        assert not any(thread.is_alive() for thread in threads)
        assert errors == []


class TestEnvContract:
    def test_properties_and_dict(self, m, hooks):
        obs = m.box_space_spec(0, 1, [2])
        act = m.discrete_space_spec(3)
        c = hooks.env_contract("cartpole", num_envs=4, observation_space=obs, action_space=act)
        assert (c.id, c.num_envs, c.render_mode, c.metadata) == ("cartpole", 4, None, None)
        assert repr(c) == "EnvContract(id=cartpole, num_envs=4)"
        as_dict = c.to_dict()
        assert list(as_dict) == ["id", "render_mode", "num_envs", "metadata", "observation_space", "action_space"]
        assert as_dict["render_mode"] is None and as_dict["metadata"] is None
        assert as_dict["action_space"] == act._to_dict()
        assert c.observation_space.kind == "box" and c.observation_space is not c.observation_space
        for copy in (c.env, c.spec):
            assert type(copy) is m.EnvContract and copy is not c and copy.id == "cartpole"

    def test_render_mode_and_metadata(self, hooks, m):
        c = hooks.env_contract("x", render_mode="rgb_array", metadata={"b": 1, "a": [None]},
                               observation_space=m.discrete_space_spec(2), action_space=m.discrete_space_spec(2))
        assert c.render_mode == "rgb_array"
        assert list(c.metadata.items()) == [("a", [None]), ("b", 1)]
        assert hooks.env_contract("x", metadata={}).metadata == {}

    def test_missing_spaces(self, m, hooks):
        c = hooks.env_contract("x", observation_space=m.discrete_space_spec(2))
        assert c.observation_space.kind == "discrete"
        for read in (lambda: c.action_space, c.to_dict):
            with pytest.raises(RuntimeError, match="^remote environment contract missing action_space$"):
                read()
        neither = hooks.env_contract("x")
        with pytest.raises(RuntimeError, match="^remote environment contract missing observation_space$"):
            neither.to_dict()
