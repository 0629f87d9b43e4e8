"""Encoding Python objects into space values under a spec, then checking
them: the Tensor, NumPy and plain routes, each kind's rules, and the
validation that follows (hard violations raise, soft ones pass)."""

import collections
import itertools
import math
import sys

import numpy as np
import pytest

from spec_descriptions import box, dict_of, discrete, multi_binary, multi_discrete, text, tuple_of

BOTH_ROUTES = pytest.mark.parametrize("native", [False, True], ids=["numpy", "plain"])


def encoded_box(hooks, value, spec, native):
    kind, tensor = hooks.encode_value(value, spec, native)
    assert kind == "box"
    return tensor


@BOTH_ROUTES
@pytest.mark.parametrize(
    "value",
    [
        np.arange(6, dtype=np.float32).reshape(3, 2),
        [0, 1, 2, 3, 4, 5],
        [[0, 1, 2], [3, 4, 5]],
    ],
    ids=["array of another shape", "flat list", "nested list"],
)
def test_box_takes_any_layout_of_the_right_count(hooks, native, value):
    tensor = encoded_box(hooks, value, box([2, 3]), native)
    assert tensor.shape == (2, 3) and tensor.dtype == "float32"
    assert tensor.tobytes() == np.arange(6, dtype=np.float32).tobytes()


@BOTH_ROUTES
def test_box_with_one_element_too_many(hooks, native):
    with pytest.raises(ValueError) as error:
        hooks.encode_value(list(range(7)), box([2, 3]), native)
    assert str(error.value) == "invalid box value: data is 28 bytes but shape and dtype require exactly 24"


@BOTH_ROUTES
def test_box_mixed_plain_scalars(hooks, native):
    assert encoded_box(hooks, 2.5, box([1]), native).tobytes() == np.float32(2.5).tobytes()
    tensor = encoded_box(hooks, [True, 2, 3.5], box([3]), native)
    assert tensor.tobytes() == np.array([1, 2, 3.5], dtype=np.float32).tobytes()


def test_a_ragged_list_is_numpys_error_but_the_plain_walk_flattens_it(hooks):
    with pytest.raises(ValueError, match="inhomogeneous|sequence"):
        hooks.encode_value([[1, 2], [3]], box([3]), False)
    tensor = encoded_box(hooks, [[1, 2], [3]], box([3]), True)
    assert tensor.tobytes() == np.array([1, 2, 3], dtype=np.float32).tobytes()


NOT_INTEGRAL = "float value supplied for integer dtype int64 is not integral"
NOT_IN_UINT8 = "value supplied for integer dtype uint8 is not representable in its range"


@pytest.mark.parametrize(
    "value, dtype, message",
    [
        ([1.5], "int64", NOT_INTEGRAL),
        ([math.nan], "int64", NOT_INTEGRAL),
        ([math.inf], "int64", NOT_INTEGRAL),
        ([256], "uint8", NOT_IN_UINT8),
        ([-1], "uint8", NOT_IN_UINT8),
        (np.array([300.0]), "uint8", NOT_IN_UINT8),
        (np.array([256], np.uint16), "uint8", NOT_IN_UINT8),
        (np.array([-1], np.int8), "uint8", NOT_IN_UINT8),
        (np.array([200], np.uint8), "int8", "value supplied for integer dtype int8 is not representable in its range"),
        # max + 1 is the bound, so the float just past uint64's range is out.
        ([2.0**64], "uint64", "value supplied for integer dtype uint64 is not representable in its range"),
    ],
)
def test_numpy_route_integer_checks(hooks, value, dtype, message):
    with pytest.raises(ValueError) as error:
        hooks.encode_value(value, box([1], dtype), False)
    assert str(error.value) == message


def test_numpy_route_accepts_whole_floats_and_range_edges(hooks):
    assert encoded_box(hooks, [1.0, 2.0], box([2], "int64"), False).tobytes() == np.array([1, 2]).tobytes()
    assert encoded_box(hooks, [0, 255], box([2], "uint8"), False).tobytes() == bytes([0, 255])
    assert encoded_box(hooks, [2**64 - 1], box([1], "uint64"), False).tobytes() == b"\xff" * 8


@pytest.mark.parametrize(
    "array, dtype",
    [
        (np.array([0, 255], np.uint8), "uint8"),
        (np.array([0, 255], np.uint8), "int16"),
        (np.array([True, False]), "uint8"),
        (np.array([-(2**31), 2**31 - 1], np.int32), "int64"),
        (np.array([0, 2**32 - 1], np.uint32), "uint64"),
        (np.arange(4, dtype=np.float32)[::2], "float32"),  # not C-ordered
        (np.array([1, 2], dtype=">u2"), "uint16"),  # big-endian
    ],
)
def test_numpy_route_arrays_in_range_by_their_type(hooks, array, dtype):
    assert encoded_box(hooks, array, box([2], dtype), False).tobytes() == array.astype(dtype).tobytes()


@pytest.mark.parametrize("numpy_present", [True, False], ids=["numpy importable", "numpy blocked"])
def test_native_values_never_use_numpy(hooks, monkeypatch, numpy_present):
    if not numpy_present:
        monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(TypeError, match="integer"):
        hooks.encode_value([1.0], box([1], "int64"), True)
    assert encoded_box(hooks, [7], box([1], "int64"), True).tobytes() == (7).to_bytes(8, "little")


def test_without_numpy_the_plain_route_serves_native_values_false(hooks, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(TypeError):
        hooks.encode_value([1.0], box([1], "int64"), False)


@pytest.mark.parametrize(
    "value, dtype, expected",
    [
        ([1, 300], "int16", np.array([1, 300], dtype=np.int16).tobytes()),
        ([2**64 - 1], "uint64", b"\xff" * 8),
        ([0, 1.0, math.nan, -0.0], "bool", bytes([0, 1, 1, 0])),
        ([1 + 2**-11], "float16", np.float16(1.0).tobytes()),  # tie rounds to even
        ([1 + 3 * 2**-11], "float16", np.float16(1 + 2**-9).tobytes()),
        ([1e6], "float16", np.float16(np.inf).tobytes()),
        ([0.1], "float64", np.float64(0.1).tobytes()),
        (np.array([3, 4], dtype=np.int8), "int8", bytes([3, 4])),  # a NumPy array walked through tolist
    ],
)
def test_plain_route_leaf_conversions(hooks, value, dtype, expected):
    assert encoded_box(hooks, value, box([len(value)], dtype), True).tobytes() == expected


class ArrayWithItsOwnList(np.ndarray):
    def tolist(self):
        return [7] * self.size


@pytest.mark.parametrize(
    "array, dtype",
    [
        (np.arange(24, dtype=np.uint8).reshape(2, 3, 4), "uint8"),
        (np.array([-128, 0, 127], np.int8), "int8"),
        (np.array([-(2**63), 2**63 - 1], np.int64), "int64"),
        (np.array([0, 2**64 - 1], np.uint64), "uint64"),
        (np.array([1, 65535], np.uint16), "uint16"),
        (np.array([[0.5, -0.0], [np.inf, 1e-45]], np.float32), "float32"),
        (np.array([-np.inf, 5e-324, -1.5], np.float64), "float64"),
        (np.frombuffer(bytes([0, 1, 2, 255]), np.bool_), "bool"),  # bytes other than 0/1 read as True
        (np.array(3, np.int32), "int32"),  # rank 0
        (np.zeros((2, 0), np.float32), "float32"),
        (np.arange(12, dtype=np.int32)[::3], "int32"),  # strided
        (np.arange(4, dtype=">i4"), "int32"),  # big-endian
        (np.arange(4, dtype=np.int64), "int16"),  # another element type
        (np.arange(4, dtype=np.float16), "float16"),
        (np.arange(3, dtype=np.int32).view(ArrayWithItsOwnList), "int32"),
    ],
    ids=["uint8 3-d", "int8", "int64 edges", "uint64 edges", "uint16", "float32 specials", "float64 specials",
         "bool bytes", "rank 0", "empty", "strided", "big-endian", "int64 into int16", "float16", "subclass"],
)
def test_plain_route_reads_an_array_as_its_list(hooks, array, dtype):
    # The walk of an array is the walk of its tolist(): whichever way the
    # elements are read, the bytes are those of the list.
    spec = box([int(np.asarray(array).size)], dtype)
    expected = hooks.encode_value(array.tolist(), spec, True)[1].tobytes()
    assert encoded_box(hooks, array, spec, True).tobytes() == expected


def test_plain_route_array_of_another_type_keeps_the_walks_errors(hooks):
    with pytest.raises(OverflowError):
        hooks.encode_value(np.array([1, 300], np.int64), box([2], "uint8"), True)
    with pytest.raises(TypeError):
        hooks.encode_value(np.array([1.0]), box([1], "int64"), True)


@pytest.mark.parametrize(
    "value, dtype, error",
    [
        ([256], "uint8", OverflowError),
        ([-1], "uint64", OverflowError),
        ([2**64], "uint64", OverflowError),
        ([2**63], "int64", OverflowError),
        (["1"], "float32", TypeError),
        ([{"a": 1}], "float32", TypeError),
    ],
)
def test_plain_route_refusals(hooks, value, dtype, error):
    with pytest.raises(error):
        hooks.encode_value(value, box([1], dtype), True)


def test_plain_route_dict_message_and_empty_iterables(hooks):
    with pytest.raises(TypeError, match="^array-like values cannot be dicts$"):
        hooks.encode_value([1, {"a": 2}], box([2]), True)
    # An empty generator is one leaf (it yielded nothing) and cannot convert;
    # an empty list is no leaf at all.
    with pytest.raises(TypeError):
        hooks.encode_value((x for x in []), box([0]), True)
    assert encoded_box(hooks, [], box([0]), True).tobytes() == b""
    assert encoded_box(hooks, (x * 2 for x in range(3)), box([3]), True).tobytes() == \
        np.array([0, 2, 4], dtype=np.float32).tobytes()


def test_a_list_shrinking_under_the_walk_ends_it_early(hooks):
    items = []

    class Clearer:
        def tolist(self):
            items.clear()
            return [1.0]

    items.extend([Clearer(), 2.0, 3.0])
    # The first item empties the list: the walk stops after its one leaf.
    with pytest.raises(ValueError, match="^invalid box value: data is 4 bytes"):
        hooks.encode_value(items, box([3]), True)


def test_an_array_of_the_space_type_is_copied(hooks):
    # An environment may write its next observation into the same array.
    for size in (6, (8 << 20) + 3):
        array = np.arange(size, dtype=np.uint8)
        for native in (False, True):
            tensor = encoded_box(hooks, array, box([size], "uint8"), native)
            array[:] = 0
            assert tensor.tobytes() == np.arange(size, dtype=np.uint8).tobytes()
            array[:] = np.arange(size, dtype=np.uint8)


class TestTensorInput:
    def test_any_shape_of_the_right_type_is_taken(self, hooks):
        source = hooks.Tensor(np.arange(6, dtype=np.float32).tobytes(), [6], "float32")
        for native in (False, True):
            tensor = encoded_box(hooks, source, box([2, 3]), native)
            assert tensor.shape == (2, 3) and tensor.tobytes() == source.tobytes()

    def test_a_c_ordered_tensor_is_taken_without_a_copy(self, hooks):
        # A tensor is never written once built: its bytes are shared.
        base = hooks.Tensor(np.arange(8, dtype=np.float32).tobytes(), [8], "float32")
        row = hooks.tensor_view(base, [4], [1], 16)
        for native in (False, True):
            tensor = encoded_box(hooks, row, box([2, 2]), native)
            assert tensor.tobytes() == np.arange(4, 8, dtype=np.float32).tobytes()
            assert hooks.storage_address(tensor) == hooks.storage_address(base) + 16

    def test_a_strided_view_is_gathered(self, hooks):
        base = hooks.Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")
        column = hooks.tensor_view(base, [2], [3], 4)
        assert encoded_box(hooks, column, box([2]), True).tobytes() == np.array([1, 4], np.float32).tobytes()

    @pytest.mark.parametrize(
        "data, shape, dtype, spec, message",
        [
            (bytes(48), [6], "float64", box([6]), "tensor dtype float64 does not match space dtype float32"),
            (bytes(48), [12], "float32", box([2, 3]),
             "invalid box value: data is 48 bytes but shape and dtype require exactly 24"),
            (bytes(20), [5], "float32", box([2, 3]),
             "tensor element count 5 is not a multiple of the space element count 6"),
            (bytes(4), [1], "float32", box([0]), "tensor has 1 elements but the space is empty"),
            (bytes(4), [1], "float32", box([-1]), "negative shape dimension: -1"),
        ],
    )
    def test_refusals(self, hooks, data, shape, dtype, spec, message):
        with pytest.raises(ValueError) as error:
            hooks.encode_value(hooks.Tensor(data, shape, dtype), spec, False)
        assert str(error.value) == message

    def test_unspecified_spec_type_reads_as_float32(self, hooks):
        spec = {"kind": "multi_discrete", "shape": [2], "nvec": [5, 5]}
        source = hooks.Tensor(np.array([1, 4], dtype=np.float32).tobytes(), [2], "float32")
        assert hooks.encode_value(source, spec, True) == ("multi_discrete", [1, 4])


@pytest.mark.parametrize(
    "value, expected",
    [(True, 1), (np.int64(3), 3), (np.bool_(True), 1), (3.0, 3), (np.float32(2.0), 2)],
)
def test_discrete_accepted_in_range(hooks, value, expected):
    assert hooks.encode_value(value, discrete(5), False) == ("discrete", expected)


@pytest.mark.parametrize(
    "value, expected",
    [(2.0**70, 2**63 - 1), (-(2.0**70), -(2**63)), (2**70, 2**63 - 1)],
    ids=["big float", "big negative float", "big int through the float route"],
)
def test_discrete_saturates_whole_floats(hooks, value, expected):
    # The range check follows and refuses it, naming the saturated value.
    with pytest.raises(ValueError) as error:
        hooks.encode_value(value, discrete(5), False)
    assert str(error.value).startswith(f"$: value {expected} not in range")


@pytest.mark.parametrize(
    "value, error, message",
    [
        (3.5, ValueError, "Discrete value must be an integer, got 3.5"),
        (math.inf, ValueError, "Discrete value must be an integer, got inf"),
        (-math.inf, ValueError, "Discrete value must be an integer, got -inf"),
        (math.nan, ValueError, "Discrete value must be an integer, got NaN"),
        ("3", TypeError, "must be real number, not str"),
        (7, ValueError, "$: value 7 not in range [0, 5)"),
    ],
)
def test_discrete_refused(hooks, value, error, message):
    with pytest.raises(error) as raised:
        hooks.encode_value(value, discrete(5), False)
    assert str(raised.value) == message


class TestDict:
    SPEC = dict_of(x=discrete(3), y=box([2]))

    def test_extra_keys_are_ignored(self, hooks):
        kind, members = hooks.encode_value({"x": 1, "y": [0, 1], "z": "ignored"}, self.SPEC, True)
        assert kind == "dict" and sorted(members) == ["x", "y"]
        assert members["x"] == ("discrete", 1)

    def test_a_named_tuple_is_read_as_its_dict(self, hooks):
        Point = collections.namedtuple("Point", "y x")
        kind, members = hooks.encode_value(Point(y=[1, 2], x=2), self.SPEC, True)
        assert members["x"] == ("discrete", 2)

    @pytest.mark.parametrize(
        "value, error, message",
        [
            ({"y": [0, 1]}, KeyError, "missing dict key 'x'"),
            ([1, [0, 1]], TypeError, "'list' object is not an instance of 'dict'"),
            (None, TypeError, "'None' is not an instance of 'dict'"),
        ],
    )
    def test_refusals(self, hooks, value, error, message):
        with pytest.raises(error) as raised:
            hooks.encode_value(value, self.SPEC, True)
        assert raised.value.args[0] == message

    def test_the_hard_violation_wins_over_an_earlier_soft_one(self, hooks):
        spec = dict_of(a=box([1], low=0.0, high=1.0), b=multi_binary([3]))
        with pytest.raises(ValueError) as error:
            hooks.encode_value({"a": [5.0], "b": [1, 0]}, spec, True)
        assert str(error.value) == "$.b: MultiBinary size mismatch: expected 3, got 2"


class TestTuple:
    SPEC = tuple_of(box([1]), discrete(3))

    def test_a_list_is_taken_like_a_tuple(self, hooks):
        assert hooks.encode_value([[0.5], 2], self.SPEC, True)[1][1] == ("discrete", 2)

    @pytest.mark.parametrize(
        "value, error, message",
        [
            (np.array([1, 2]), TypeError, "Tuple space values must be a tuple or list"),
            ((1, 2, 3), ValueError, "Tuple space expected 2 items, got 3"),
            (([0.5], 7), ValueError, "$[1]: value 7 not in range [0, 3)"),
        ],
    )
    def test_refusals(self, hooks, value, error, message):
        with pytest.raises(error) as raised:
            hooks.encode_value(value, self.SPEC, True)
        assert str(raised.value) == message


@BOTH_ROUTES
def test_multi_binary_one_flag_per_element(hooks, native):
    assert hooks.encode_value([0, 1, 1], multi_binary([3], "int8"), native) == ("multi_binary", bytes([0, 1, 1]))
    assert hooks.encode_value(np.array([[1, 0], [0, 1]], np.int8), multi_binary([2, 2], "int8"), native) == \
        ("multi_binary", bytes([1, 0, 0, 1]))
    # Wider element types keep one flag byte per element as well.
    assert hooks.encode_value([0, 256, -0.0], multi_binary([3], "float32"), native) == \
        ("multi_binary", bytes([0, 1, 0]))
    assert hooks.encode_value([0, 70000], multi_binary([2], "int32"), native) == ("multi_binary", bytes([0, 1]))


@BOTH_ROUTES
@pytest.mark.parametrize(
    "value, dtype, message",
    [
        ([0, 2, 1], "int8", "$: value[1] = 2 not in range [0, 2)"),
        ([0, 1, -1], "int8", "$: value[2] = -1 not in range [0, 2)"),
        ([1, 255, 7], "uint8", "$: value[1] = 255 not in range [0, 2)"),
    ],
    ids=["a 2", "an int8 -1", "the first of two"],
)
def test_a_multi_binary_flag_other_than_0_or_1_is_refused(hooks, native, value, dtype, message):
    # As Gymnasium's MultiBinary, which holds only 0 and 1: a 2 is no flag, not a 1.
    with pytest.raises(ValueError) as refused:
        hooks.encode_value(np.array(value, dtype), multi_binary([3], dtype), native)
    assert str(refused.value) == message


@BOTH_ROUTES
def test_multi_discrete(hooks, native):
    assert hooks.encode_value(np.array([1, 2]), multi_discrete([3, 4]), native) == ("multi_discrete", [1, 2])
    with pytest.raises(ValueError) as error:
        hooks.encode_value([1, 4], multi_discrete([3, 4]), native)
    assert str(error.value) == "$: value[1] = 4 not in range [0, 4)"


def test_text(hooks):
    assert hooks.encode_value("héllo", text(8), True) == ("text", "héllo")
    assert hooks.encode_value(np.str_("ab"), text(8), False) == ("text", "ab")
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        hooks.encode_value(5, text(8), True)
    with pytest.raises(UnicodeEncodeError):
        hooks.encode_value("\ud800", text(8), True)


@pytest.mark.parametrize(
    "value, spec",
    [
        ([0.5, 2.0], box([2], low=0.0, high=1.0)),
        ("abcd", text(3)),
        ("a", text(3, min_length=2)),
        ("xyz", text(3, charset="ab")),
    ],
    ids=["box above its bound", "text too long", "text too short", "character outside the charset"],
)
def test_soft_violations_pass(hooks, value, spec):
    hooks.encode_value(value, spec, True)


def test_a_nan_box_element_is_hard_even_inside_bounds(hooks):
    with pytest.raises(ValueError) as error:
        hooks.encode_value([0.5, math.nan], box([2], low=0.0, high=1.0), True)
    assert str(error.value) == "$: Box value at element 1 is NaN"


def test_a_spec_without_kind(hooks):
    with pytest.raises(ValueError, match="^space spec is missing$"):
        hooks.encode_value(1, {"kind": None}, True)


class TestEndlessNesting:
    def test_a_list_holding_itself(self, hooks):
        loop = []
        loop.append(loop)
        with pytest.raises(RecursionError):
            hooks.encode_value(loop, box([1]), True)
        # The interpreter is fine afterwards.
        assert encoded_box(hooks, [[1.0]], box([1]), True).shape == (1,)

    def test_an_iterable_yielding_deeper_iterables(self, hooks):
        class Deeper:
            def __iter__(self):
                yield Deeper()

        with pytest.raises(RecursionError):
            hooks.encode_value(Deeper(), box([1]), True)

    @pytest.mark.parametrize("make_spec", [
        lambda: box([3]), lambda: multi_binary([3]), lambda: multi_discrete([2, 2, 2]),
    ], ids=["box", "multi_binary", "multi_discrete"])
    @pytest.mark.parametrize("make_value", [
        lambda: itertools.count(),
        lambda: iter(float, 1.0),
        lambda: [itertools.repeat(0)],
    ], ids=["count", "callable iterator", "endless inside a list"])
    def test_an_endless_iterator_ends_past_the_space_size(self, hooks, make_spec, make_value):
        with pytest.raises(ValueError) as error:
            hooks.encode_value(make_value(), make_spec(), True)
        assert str(error.value) == f"array-like value has more than {3 + 65536} elements"

    def test_a_value_just_too_long_keeps_its_size_error(self, hooks):
        with pytest.raises(ValueError, match="^invalid box value: data is 262156 bytes"):
            hooks.encode_value(iter([0.0] * (3 + 65536)), box([3]), True)

    def test_an_iterator_that_yields_itself(self, hooks):
        class Itself:
            def __iter__(self):
                return self

            def __next__(self):
                return self

        with pytest.raises(RecursionError):
            hooks.encode_value(Itself(), box([1]), True)

    @pytest.mark.parametrize("raised", [RecursionError("deep"), MemoryError(), KeyboardInterrupt()])
    def test_what_iter_raises_about_the_interpreter_is_raised(self, hooks, raised):
        class Raising:
            def __iter__(self):
                raise raised

        with pytest.raises(type(raised)):
            hooks.encode_value(Raising(), box([1]), True)

    def test_an_iter_that_refuses_makes_the_object_one_leaf(self, hooks):
        class Refusing(float):
            def __iter__(self):
                raise TypeError("not iterable after all")

        assert encoded_box(hooks, Refusing(2.5), box([1]), True).tobytes() == np.float32(2.5).tobytes()

    def test_nested_tuple_specs_of_a_self_holding_list(self, hooks):
        spec = box([1])
        for _ in range(3):
            spec = tuple_of(spec)
        loop = []
        loop.append(loop)
        with pytest.raises(RecursionError):
            hooks.encode_value(loop, spec, True)
