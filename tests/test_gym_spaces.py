"""Conversion between SpaceSpec and Gymnasium (or Gym) space objects, with
the stand-ins under tests/fakes."""

import math
import string
import sys

import numpy as np
import pytest

INF = math.inf


@pytest.fixture
def gym(fake_gym):
    return fake_gym.spaces


@pytest.fixture(scope="module")
def m(tavrel_module):
    return tavrel_module


def from_gym(m, space):
    return m.space_spec_from_gym_space(space)


class TestBoxFromGym:
    @pytest.mark.parametrize(
        "make, details",
        [
            (lambda g: g.Box(-INF, INF, (3,)), {"bounds_kind": "unbounded"}),
            (lambda g: g.Box(0.0, 1.0, (2,)), {"bounds_kind": "uniform", "low": 0.0, "high": 1.0}),
            (lambda g: g.Box(np.array([0.0, -0.0]), 1.0), {"bounds_kind": "elementwise", "low": [0.0, -0.0],
                                                           "high": [1.0, 1.0]}),
            (lambda g: g.Box(np.array([0.0, -1.0]), 1.0, dtype=np.float64),
             {"bounds_kind": "elementwise", "low": [0.0, -1.0], "high": [1.0, 1.0]}),
            (lambda g: g.Box(-INF, INF, (0,)), {"bounds_kind": "unbounded"}),
            (lambda g: g.Box(0, 5, (0,), np.int64), {"bounds_kind": "typed_elementwise", "low": [], "high": []}),
            (lambda g: g.Box(0, 2**64 - 1, (2,), np.uint64),
             {"bounds_kind": "typed_uniform", "low": [0], "high": [2**64 - 1]}),
        ],
        ids=["unbounded", "uniform", "signed zero differs", "elementwise", "empty float", "empty int", "uint64"],
    )
    def test_bound_forms(self, m, gym, make, details):
        assert from_gym(m, make(gym))._details() == details

    def test_uint8_image_is_typed_uniform(self, m, gym):
        spec = from_gym(m, gym.Box(0, 255, (84, 84, 3), np.uint8))
        assert (spec.shape, spec.dtype) == ([84, 84, 3], "uint8")
        assert spec._details() == {"bounds_kind": "typed_uniform", "low": [0], "high": [255]}

    def test_int32_elementwise_keeps_every_element(self, m, gym):
        spec = from_gym(m, gym.Box(np.array([0, 1]), 10, dtype=np.int32))
        assert spec._details() == {"bounds_kind": "typed_elementwise", "low": [0, 1], "high": [10, 10]}
        back = spec.to_gym_space()
        assert back.low.dtype == np.int32 and back.low.tobytes() == np.array([0, 1], np.int32).tobytes()

    def test_a_dtype_without_a_known_name_is_float32(self, m, gym):
        box = gym.Box(0.0, 1.0, (2,))
        box.dtype = "complex64"
        spec = from_gym(m, box)
        assert spec.dtype == "float32" and spec.to_gym_space().dtype == np.float32

    def test_a_str_in_float_bounds(self, m, gym):
        box = gym.Box(0.0, 1.0, (2,))
        box.low = np.array(["a", "b"])
        with pytest.raises(TypeError, match="^Box bounds must be numbers, got str$"):
            from_gym(m, box)


class TestToGym:
    @pytest.mark.parametrize(
        "spec, low, high",
        [
            (lambda m: m.box_space_spec(-INF, INF, [2]), [-INF, -INF], [INF, INF]),
            (lambda m: m.box_space_spec(0.0, 1.0, [2]), [0.0, 0.0], [1.0, 1.0]),
            (lambda m: m.box_space_spec(0, 255, [2], "uint8"), [0, 0], [255, 255]),
        ],
    )
    def test_box(self, m, gym, spec, low, high):
        box = spec(m).to_gym_space()
        assert isinstance(box, gym.Box) and box.shape == (2,)
        assert box.low.tolist() == low and box.high.tolist() == high

    @pytest.mark.parametrize("dtype", ["int64", "int32", "uint8", "bool"])
    def test_an_unbounded_integer_or_bool_box_does_not_convert(self, m, gym, dtype):
        # NumPy would only warn and fill both bound arrays with one arbitrary value.
        with pytest.raises(ValueError) as refused:
            m.box_space_spec(-INF, INF, [2], dtype).to_gym_space()
        assert str(refused.value) == f"Box low bound -inf cannot be held by dtype {dtype}"

    def test_a_scalar_box(self, m, gym):
        spec = from_gym(m, gym.Box(0.0, 1.0, shape=()))
        assert spec.shape == []
        back = spec.to_gym_space()
        assert back.shape == () and back.low.tolist() == 0.0

    def test_discrete_with_and_without_start(self, m, gym, monkeypatch):
        plain = m.discrete_space_spec(5).to_gym_space()
        assert (plain.n, plain.start) == (5, 0)
        started = m.discrete_space_spec(5, 2).to_gym_space()
        assert (started.n, started.start) == (5, 2)
        monkeypatch.setitem(sys.modules, "gymnasium", None)
        old = m.discrete_space_spec(5, 2).to_gym_space()
        assert type(old).__module__ == "gym.spaces" and old.n == 5 and not hasattr(old, "start")

    def test_multi_binary_and_multi_discrete(self, m, gym):
        assert m.multi_binary_space_spec([4]).to_gym_space().n == 4
        assert m.multi_binary_space_spec([2, 3]).to_gym_space().n == (2, 3)
        rows = from_gym(m, gym.MultiDiscrete([[2, 3], [4, 5]]))
        assert (rows.shape, rows._details()) == ([2, 2], {"nvec": [[2, 3], [4, 5]]})
        back = rows.to_gym_space()
        assert back.nvec.tolist() == [[2, 3], [4, 5]] and back.nvec.dtype == np.int64

    def test_text_default_alphabets(self, m, gym):
        spec = from_gym(m, gym.Text(8))
        assert spec._details()["charset"] == ""
        assert spec.to_gym_space().characters == string.printable
        assert from_gym(m, gym.Text(4, charset="cab"))._details()["charset"] == "cab"

    def test_dict_keys_are_ordered_both_ways(self, m, gym):
        spec = from_gym(m, gym.Dict({"b": gym.Discrete(2), "a": gym.Discrete(3)}))
        assert list(spec._details()["spaces"]) == ["a", "b"]
        assert list(spec.to_gym_space().spaces) == ["a", "b"]

    def test_tuple_round_trip(self, m, gym):
        spec = from_gym(m, gym.Tuple((gym.Discrete(3, start=-1), gym.MultiBinary([2, 3]))))
        first, second = spec._details()["spaces"]
        assert first._details() == {"n": 3, "start": -1}
        assert (second.shape, second.dtype) == ([2, 3], "uint8")
        back = spec.to_gym_space()
        assert isinstance(back, gym.Tuple) and back.spaces[0].start == -1

    @pytest.mark.parametrize(
        "description, message",
        [
            ({"kind": "box", "shape": [2], "dtype": "float32", "bounds": None}, "missing bounds"),
            ({"kind": None}, "spec missing"),
        ],
    )
    def test_records_that_cannot_convert(self, hooks, gym, description, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            hooks.space_spec(description).to_gym_space()


class TestMultiDiscreteStartAndDtype:
    """Gymnasium's MultiDiscrete([3, 4], start=[1, -2], dtype=np.int32): values
    in {1, 2, 3} x {-2, ..., 1}, kept as int32, through both conversions."""

    @pytest.fixture
    def space(self, gym):
        return gym.MultiDiscrete([3, 4], start=[1, -2], dtype=np.int32)

    def test_start_and_dtype_survive_a_round_trip(self, m, gym, space):
        spec = from_gym(m, space)
        assert (spec.shape, spec.dtype) == ([2], "int32")
        assert spec._details() == {"nvec": [3, 4], "start": [1, -2]}
        assert repr(spec) == "MultiDiscrete([3, 4], start=[1, -2])"
        back = spec.to_gym_space()
        assert isinstance(back, gym.MultiDiscrete) and back.dtype == np.int32
        assert back.nvec.tolist() == [3, 4] and back.start.tolist() == [1, -2] and back.start.dtype == np.int32
        assert from_gym(m, back)._details() == spec._details()

    def test_a_matrix_keeps_its_rows_of_starts(self, m, gym):
        spec = from_gym(m, gym.MultiDiscrete([[2, 3], [4, 5]], start=[[0, 1], [-1, 0]], dtype=np.int16))
        assert (spec.shape, spec.dtype) == ([2, 2], "int16")
        assert spec._details() == {"nvec": [[2, 3], [4, 5]], "start": [[0, 1], [-1, 0]]}
        assert spec.to_gym_space().start.tolist() == [[0, 1], [-1, 0]]

    @pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int32, np.int64])
    def test_every_integer_dtype_comes_back_as_given(self, m, gym, dtype):
        spec = from_gym(m, gym.MultiDiscrete([3, 4], dtype=dtype))
        assert spec.dtype == np.dtype(dtype).name and "start" not in spec._details()
        assert spec.to_gym_space().dtype == dtype

    def test_the_space_takes_and_draws_values_from_start(self, m, space):
        converted = from_gym(m, space).to_space()
        assert converted.contains(np.array([3, -2], np.int32)) and converted.contains(np.array([1, 1], np.int32))
        assert not converted.contains(np.array([0, 0], np.int32))
        assert not converted.contains(np.array([1, 2], np.int32))
        draws = np.array([np.asarray(converted.sample()) for _ in range(200)])
        assert draws.dtype == np.int32
        assert set(draws[:, 0]) == {1, 2, 3} and set(draws[:, 1]) == {-2, -1, 0, 1}
        assert all(space.contains(np.asarray(draw)) for draw in draws)

    def test_a_start_out_of_its_dtype_is_refused(self, m, gym):
        space = gym.MultiDiscrete([3, 4], dtype=np.int64)
        space.dtype = np.dtype(np.uint8)
        space.start = np.array([0, -1])
        with pytest.raises(ValueError) as refused:
            from_gym(m, space)
        assert str(refused.value) == "$: [MultiDiscrete] start[1] = -1 does not fit dtype uint8"

    def test_an_older_gym_without_start(self, m, gym, space, monkeypatch):
        started = from_gym(m, space)
        monkeypatch.setitem(sys.modules, "gymnasium", None)
        import gym as old_gym

        spec = from_gym(m, old_gym.spaces.MultiDiscrete([3, 4], dtype=np.int32))
        assert spec._details() == {"nvec": [3, 4]} and spec.dtype == "int32"
        assert spec.to_gym_space().nvec.dtype == np.int32
        # Its MultiDiscrete takes no start: refused, not shifted to start at 0.
        with pytest.raises(TypeError, match="start"):
            started.to_gym_space()


class TestMultiBinaryMembership:
    """Gymnasium's MultiBinary holds arrays of its shape whose every element
    is 0 or 1; so does the converted space."""

    @pytest.mark.parametrize(
        "value, member",
        [
            (np.zeros((2, 3), np.int8), True),
            (np.array([[0, 1, 1], [1, 0, 0]], np.int8), True),
            (np.full((2, 3), 2, np.int8), False),
            (np.array([[0, 1, 1], [1, 0, -1]], np.int8), False),
            (np.array([[0, 1, 1], [1, 0, 255]], np.uint8), False),
        ],
        ids=["zeros", "flags", "twos", "a -1", "a 255"],
    )
    def test_contains_agrees_with_gym(self, m, gym, value, member):
        space = gym.MultiBinary([2, 3])
        assert space.contains(value) is member
        assert from_gym(m, space).to_space().contains(value) is member


class TestRefusals:
    def test_ragged_multi_discrete_rows(self, m, gym):
        space = gym.MultiDiscrete([[2, 3]])
        space.nvec = [[2, 3], [4, 5, 6]]
        with pytest.raises(ValueError) as error:
            from_gym(m, space)
        assert str(error.value) == "MultiDiscrete: matrix rows must be rectangular: row 1 has 3 columns, expected 2"

    def test_a_key_whose_str_raises(self, m, gym):
        class BadKey:
            def __str__(self):
                raise RuntimeError("no text")

        with pytest.raises(ValueError, match=r"^\$: \[Dict\] keys must be non-empty$"):
            from_gym(m, gym.Dict({BadKey(): gym.Discrete(2)}))

    def test_an_int_key_becomes_its_text(self, m, gym):
        assert list(from_gym(m, gym.Dict({1: gym.Discrete(2)}))._details()["spaces"]) == ["1"]

    def test_unsupported_objects(self, m, gym):
        with pytest.raises(TypeError, match="^Unsupported space type: object$"):
            from_gym(m, object())

    def test_an_item_that_empties_its_list_while_read_does_not_pull_the_list_from_under_the_reader(self, m, gym):
        class EmptiesItsList:
            def __init__(self, owner):
                self.owner = owner

            def __index__(self):
                self.owner.clear()
                [object() for _ in range(64)]  # reuse what the list let go
                return 2

        nvec = []
        nvec.extend([EmptiesItsList(nvec), 3, 4])
        space = gym.MultiDiscrete([2])
        space.nvec = nvec
        assert from_gym(m, space)._details()["nvec"] == [2, 3, 4]

    def test_nvec_as_text(self, m, gym):
        space = gym.MultiDiscrete([2])
        space.nvec = "23"
        with pytest.raises(TypeError, match="^a str cannot be taken as a sequence$"):
            from_gym(m, space)


def test_spaces_convert_without_any_gym(m, fake_gym, monkeypatch):
    monkeypatch.setitem(sys.modules, "gymnasium", None)
    monkeypatch.setitem(sys.modules, "gym", None)
    space = m.discrete_space_spec(4).to_space()
    assert from_gym(m, space)._details() == {"n": 4, "start": 0}
    assert from_gym(m, space.spec).kind == "discrete"
    with pytest.raises(ImportError):
        space.spec.to_gym_space()
