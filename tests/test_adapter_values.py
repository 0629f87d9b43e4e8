"""Adapter values between Python objects and the adapter layer's value tree."""

import numpy as np
import pytest

UNSUPPORTED = "unsupported adapter value type; expected Tensor, str, bytes, number, list, tuple, or dict"


class Celsius(float):
    pass


class Count(int):
    pass


class Ordered(dict):
    pass


@pytest.mark.parametrize("given, expected", [
    (True, 1.0),
    (False, 0.0),
    (3, 3.0),
    (-2**53, float(-2**53)),
    (np.float64(2.5), 2.5),
    (Celsius(1.5), 1.5),
    (Count(7), 7.0),
    ("héllo", "héllo"),
    (b"\x00\xff", b"\x00\xff"),
    ((1, "a"), [1.0, "a"]),
    ([[], [True, (b"x",)]], [[], [1.0, [b"x"]]]),
    ({"b": 1, "a": 2}, {"a": 2.0, "b": 1.0}),
    (Ordered(z={"y": 1, "x": (2,)}), {"z": {"x": [2.0], "y": 1.0}}),
    ({}, {}),
])
def test_values_come_back_in_their_canonical_python_form(hooks, given, expected):
    back = hooks.adapter_value_roundtrip(given)
    assert back == expected
    assert type(back) is type(expected)
    if isinstance(expected, dict):
        # Maps come back sorted by key, whatever the insertion order was.
        assert list(back) == sorted(back)
    if isinstance(expected, float):
        assert type(back) is float


def test_a_tensor_crosses_without_copying(hooks):
    tensor = hooks.Tensor(np.arange(6, dtype=np.int16).tobytes(), [2, 3], "int16")
    view = tensor.reshape([3, 2])
    back = hooks.adapter_value_roundtrip({"t": view, "l": [tensor]})
    assert back["t"] is not view
    assert back["t"].shape == (3, 2) and back["t"].dtype == "int16"
    assert back["t"].tobytes() == view.tobytes()
    assert hooks.storage_address(back["t"]) == hooks.storage_address(tensor)
    assert hooks.storage_address(back["l"][0]) == hooks.storage_address(tensor)


class ArrayLike:
    """An array of another framework: no buffer of its own, only __array__."""

    def __init__(self, array):
        self.array = array

    def __array__(self, dtype=None):
        return self.array


STRIDED = np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::2]


@pytest.mark.parametrize("given, dtype, shape, values", [
    (np.zeros(2), "float64", (2,), [0.0, 0.0]),
    (np.arange(6, dtype=np.uint8).reshape(2, 3), "uint8", (2, 3), [[0, 1, 2], [3, 4, 5]]),
    (np.array([True, False]), "bool", (2,), [True, False]),
    (np.float16(1.5), "float16", (), 1.5),
    (np.int64(1), "int64", (), 1),
    (STRIDED, "int16", (3, 2), STRIDED.tolist()),
    (bytearray(b"\x01\x02"), "uint8", (2,), [1, 2]),
    (memoryview(np.arange(3, dtype=np.int32)), "int32", (3,), [0, 1, 2]),
    (ArrayLike(np.ones((2, 2), np.float32)), "float32", (2, 2), [[1.0, 1.0], [1.0, 1.0]]),
], ids=["float64 array", "2-d uint8", "bool", "float16 scalar", "int64 scalar", "strided view", "bytearray",
        "memoryview", "__array__ only"])
def test_arrays_are_tensors(hooks, given, dtype, shape, values):
    back = hooks.adapter_value_roundtrip({"x": [given]})["x"][0]
    assert type(back) is hooks.Tensor
    assert (back.dtype, back.shape) == (dtype, shape)
    assert np.asarray(back).tolist() == values


def test_a_contiguous_array_is_shared_not_copied(hooks):
    array = np.arange(1 << 16, dtype=np.float32).reshape(256, 256)
    back = hooks.adapter_value_roundtrip(array)
    assert hooks.storage_address(back) == array.__array_interface__["data"][0]
    strided = hooks.adapter_value_roundtrip(array[:, ::2])
    assert hooks.storage_address(strided) != array.__array_interface__["data"][0]
    assert np.array_equal(np.asarray(strided), array[:, ::2])
    del array  # the tensor keeps the memory it shares alive
    assert np.asarray(back)[255, 255] == (1 << 16) - 1


def test_an_array_of_elements_without_a_dtype_is_refused(hooks):
    with pytest.raises(TypeError, match=r"^array element format 'Zd' has no tensor dtype$"):
        hooks.adapter_value_roundtrip(np.zeros(2, complex))


@pytest.mark.parametrize("given", [
    None,
    {1.0},
    [1, None],
    {"a": {"b": [object()]}},
])
def test_other_kinds_are_refused(hooks, given):
    with pytest.raises(TypeError) as raised:
        hooks.adapter_value_roundtrip(given)
    assert str(raised.value) == UNSUPPORTED


@pytest.mark.parametrize("given, error, text", [
    ({1: 2}, TypeError, "'int' object is not an instance of 'str'"),
    ({"a": 1, None: 2}, TypeError, "'None' is not an instance of 'str'"),
    (10**400, OverflowError, None),
    ([1, -10**400], OverflowError, None),
    ("\ud800", UnicodeEncodeError, None),
    ({"\udc80": 1}, UnicodeEncodeError, None),
])
def test_conversion_errors_pass_through(hooks, given, error, text):
    with pytest.raises(error) as raised:
        hooks.adapter_value_roundtrip(given)
    if text is not None:
        assert str(raised.value) == text


def test_a_key_is_converted_before_its_value(hooks):
    # The bad key is reported, not the unsupported value behind it.
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        hooks.adapter_value_roundtrip({2: None})


def test_self_containing_containers_end_as_recursion_error(hooks):
    looped = [1.0]
    looped.append(looped)
    with pytest.raises(RecursionError):
        hooks.adapter_value_roundtrip(looped)
    cyclic = {}
    cyclic["self"] = cyclic
    with pytest.raises(RecursionError):
        hooks.adapter_value_roundtrip(cyclic)
    # Nothing was left half-entered: a deep but finite value still converts.
    nested = 0.0
    for _ in range(100):
        nested = [nested]
    assert hooks.adapter_value_roundtrip(nested) == nested


def test_a_list_shrunk_during_conversion_is_read_safely(hooks):
    victim = []

    class Shrinking(int):
        # An int subclass converts through the interpreter's float
        # conversion, which calls an overriding __float__.
        def __float__(self):
            victim.clear()
            return 4.0

    victim.extend([Shrinking(1), 2.0, 3.0])
    assert hooks.adapter_value_roundtrip(victim) == [4.0]
