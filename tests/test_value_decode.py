"""Decoding space values into Python objects: the Tensor leaf (sharing a Box
value's storage), the NumPy leaf (read-only arrays), the native leaf
(Tensors with their own copy), their shape rules, and the Dict, Tuple and
kind rules."""

import numpy as np
import pytest

from spec_descriptions import box, dict_of, discrete, multi_binary, multi_discrete, text, tuple_of


def box_value(hooks, array):
    array = np.ascontiguousarray(array)
    return ("box", hooks.Tensor(array.tobytes(), list(array.shape), str(array.dtype)))


class TestBoxLeaves:
    ARRAY = np.arange(6, dtype=np.float32).reshape(2, 3)

    def test_the_tensor_leaf_shares_the_storage(self, hooks):
        value = box_value(hooks, self.ARRAY)
        decoded = hooks.decode_value(value, box([2, 3]), "tensor")
        assert isinstance(decoded, hooks.Tensor) and decoded.shape == (2, 3)
        assert hooks.storage_address(decoded) == hooks.storage_address(value[1])

    def test_the_numpy_leaf_gives_a_read_only_array(self, hooks):
        decoded = hooks.decode_value(box_value(hooks, self.ARRAY), box([2, 3]), "numpy")
        assert isinstance(decoded, np.ndarray) and decoded.dtype == np.float32
        np.testing.assert_array_equal(decoded, self.ARRAY)
        with pytest.raises(ValueError, match="read-only"):
            decoded[0, 0] = 1

    def test_the_native_leaf_gives_a_tensor_of_its_own(self, hooks):
        value = box_value(hooks, self.ARRAY)
        decoded = hooks.decode_value(value, box([2, 3]), "native")
        assert isinstance(decoded, hooks.Tensor) and decoded.shape == (2, 3)
        assert decoded.tobytes() == self.ARRAY.tobytes()
        assert hooks.storage_address(decoded) != hooks.storage_address(value[1])

    def test_the_tensor_leaf_keeps_the_values_own_shape(self, hooks):
        decoded = hooks.decode_value(box_value(hooks, self.ARRAY), box([6]), "tensor")
        assert decoded.shape == (2, 3)

    def test_a_strided_value_is_gathered_by_the_copying_leaves(self, hooks):
        base = box_value(hooks, self.ARRAY)[1]
        column = ("box", hooks.tensor_view(base, [2], [3], 4))
        np.testing.assert_array_equal(hooks.decode_value(column, box([2]), "numpy"), [1, 4])
        assert hooks.decode_value(column, box([2]), "native").tobytes() == np.array([1, 4], np.float32).tobytes()


@pytest.mark.parametrize("leaf", ["numpy", "native"])
@pytest.mark.parametrize(
    "count, spec_shape, shape",
    [
        (6, [3], (2, 3)),   # whole copies of the space gain a leading axis
        (5, [3], (5,)),     # anything else stays flat
        (4, [0], (4,)),
        (3, [3], (3,)),
    ],
)
def test_copying_leaves_shape_rules(hooks, leaf, count, spec_shape, shape):
    decoded = hooks.decode_value(box_value(hooks, np.arange(count, dtype=np.float32)), box(spec_shape), leaf)
    assert tuple(decoded.shape) == shape
    assert bytes(np.asarray(decoded).tobytes()) == np.arange(count, dtype=np.float32).tobytes()


@pytest.mark.parametrize("leaf", ["numpy", "native"])
@pytest.mark.parametrize(
    "array, dtype, expected",
    [
        (np.array([2**63], dtype=np.uint64), "uint64", 2**63),
        (np.array([-5], dtype=np.int16), "int16", -5),
        (np.array([True]), "bool", True),
        (np.array([0.5], dtype=np.float32), "float32", 0.5),
    ],
)
def test_rank_zero_specs_give_python_scalars(hooks, leaf, array, dtype, expected):
    decoded = hooks.decode_value(box_value(hooks, array), box([], dtype), leaf)
    assert decoded == expected and type(decoded) is type(expected)


def test_rank_zero_native_with_a_partial_element(hooks):
    value = ("box", hooks.Tensor(bytes(5), [5], "uint8"))
    with pytest.raises(ValueError) as error:
        hooks.decode_value(value, box([], "float32"), "native")
    assert str(error.value) == "byte length 5 is not a multiple of element size 4 for Float32"


NUMPY_LEAF_DTYPES = ["bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
                     "float16", "float32", "float64", None]


@pytest.mark.parametrize("dtype", NUMPY_LEAF_DTYPES)
@pytest.mark.parametrize(
    "spec_shape, count, shape",
    [
        ([], 1, None),             # the element's item()
        ([], 0, (0,)),
        ([], 3, (3,)),
        ([2, 3], 6, (2, 3)),
        ([2, 3], 12, (2, 2, 3)),
        ([2, 3], 5, (5,)),
        ([0, 3], 0, (0, 3)),
    ],
)
def test_the_numpy_leaf_by_type_and_shape(hooks, dtype, spec_shape, count, shape):
    numpy_type = np.dtype(dtype or "float32")
    elements = (np.arange(count) % 2 if numpy_type == np.bool_ else np.arange(count) * 3 - 2).astype(numpy_type)
    value = ("box", hooks.Tensor(elements.tobytes(), [count], numpy_type.name))
    decoded = hooks.decode_value(value, box(spec_shape, dtype), "numpy")
    if shape is None:
        expected = elements[0].item()
        assert decoded == expected and type(decoded) is type(expected)
        return
    assert type(decoded) is np.ndarray and decoded.dtype == numpy_type and decoded.shape == shape
    assert decoded.tobytes() == elements.tobytes()
    assert decoded.flags.c_contiguous and not decoded.flags.writeable


@pytest.mark.parametrize("spec_shape", [[], [2]])
def test_the_numpy_leaf_refuses_a_partial_element(hooks, spec_shape):
    value = ("box", hooks.Tensor(bytes(5), [5], "uint8"))
    with pytest.raises(ValueError) as error:
        hooks.decode_value(value, box(spec_shape, "float32"), "numpy")
    assert str(error.value) == "buffer size must be a multiple of element size"


@pytest.mark.parametrize("leaf", ["tensor", "numpy", "native"])
def test_multi_discrete_and_multi_binary(hooks, leaf):
    decoded = hooks.decode_value(("multi_discrete", [1, 2]), multi_discrete([3, 4]), leaf)
    assert np.asarray(decoded).tolist() == [1, 2] and str(np.asarray(decoded).dtype) == "int64"
    decoded = hooks.decode_value(("multi_binary", bytes([1, 0, 1, 1])), multi_binary([4], "uint8"), leaf)
    assert np.asarray(decoded).tolist() == [1, 0, 1, 1] and str(np.asarray(decoded).dtype) == "uint8"
    # One flag byte per element, widened to a wider element type.
    decoded = hooks.decode_value(("multi_binary", bytes([1, 0])), multi_binary([2], "float32"), leaf)
    assert np.asarray(decoded).tolist() == [1.0, 0.0] and str(np.asarray(decoded).dtype) == "float32"


def test_a_tensor_leaf_with_a_byte_count_that_does_not_fit(hooks):
    with pytest.raises(ValueError, match="^tensor byte length mismatch"):
        hooks.decode_value(("multi_binary", bytes([1, 0])), multi_binary([3], "uint8"), "tensor")


def test_plain_kinds(hooks):
    assert hooks.decode_value(("discrete", 4), discrete(5)) == 4
    assert hooks.decode_value(("text", "héllo"), text(8)) == "héllo"


class TestContainers:
    def test_dict_keys_follow_the_spec(self, hooks):
        spec = {"kind": "dict", "spaces": {"b": discrete(3), "a": discrete(3)}}
        decoded = hooks.decode_value(("dict", {"a": ("discrete", 1), "b": ("discrete", 2), "c": ("discrete", 0)}),
                                     spec)
        assert list(decoded.items()) == [("b", 2), ("a", 1)]

    def test_tuple_members_in_order(self, hooks):
        decoded = hooks.decode_value(("tuple", [("discrete", 1), ("text", "x")]), tuple_of(discrete(3), text(3)))
        assert decoded == (1, "x")

    @pytest.mark.parametrize(
        "value, spec, error, message",
        [
            (("dict", {"b": ("discrete", 1)}), dict_of(a=discrete(3), b=discrete(3)), KeyError,
             "missing Tavrel dict key 'a'"),
            (("tuple", [("discrete", 1)] * 3), tuple_of(discrete(3), discrete(3)), ValueError,
             "tuple arity mismatch: expected 2, got 3"),
            (("discrete", 1), box([1]), TypeError, "space/value kind mismatch"),
            (("text", "x"), discrete(3), TypeError, "space/value kind mismatch"),
            (("dict", {"a": ("text", "x")}), dict_of(a=discrete(3)), TypeError, "space/value kind mismatch"),
            (("discrete", 1), {"kind": None}, TypeError, "space/value kind mismatch"),
        ],
    )
    def test_refusals(self, hooks, value, spec, error, message):
        with pytest.raises(error) as raised:
            hooks.decode_value(value, spec)
        assert raised.value.args[0] == message


def test_a_round_trip_through_both_codecs(hooks):
    spec = dict_of(obs=box([2, 2], "uint8"), pair=tuple_of(discrete(4), text(5)))
    original = {"obs": np.array([[1, 2], [3, 4]], dtype=np.uint8), "pair": (3, "abc")}
    decoded = hooks.decode_value(hooks.encode_value(original, spec, False), spec, "numpy")
    np.testing.assert_array_equal(decoded["obs"], original["obs"])
    assert decoded["pair"] == (3, "abc")
