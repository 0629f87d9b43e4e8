"""The Tensor class: construction, properties, reshape, copy, bytes, repr."""

import numpy as np
import pytest


@pytest.fixture(scope="module")
def Tensor(hooks):
    return hooks.Tensor


def test_a_float32_matrix(Tensor):
    x = Tensor(bytes(24), [2, 3], "float32")
    assert x.shape == (2, 3)
    assert (x.dtype, x.ndim, x.size, x.nbytes) == ("float32", 2, 6, 24)
    assert x.strides == (12, 4)
    assert x.device == "cpu"
    assert x.is_contiguous() is True
    assert repr(x) == "Tensor(dtype=float32, shape=[2, 3], bytes=24)"


@pytest.mark.parametrize(
    "buffer, shape, dtype, tobytes",
    [
        (bytes(range(4)), [4], "uint8", bytes(range(4))),
        (bytearray(b"\x01\x02"), [2], "int8", b"\x01\x02"),
        ([1, 2, 3, 255], (4,), "uint8", bytes([1, 2, 3, 255])),
        ([True, False], [2], "bool", b"\x01\x00"),
        (memoryview(b"\x00\x00\x80\x3f"), [1], "float32", b"\x00\x00\x80\x3f"),
        (np.array([[1, 2]], dtype=np.int16), [2], "int16", np.array([1, 2], dtype=np.int16).tobytes()),
        (np.array([1.5], dtype=np.float64), [], "float64", np.float64(1.5).tobytes()),
        (np.array([1, 2], dtype=np.int32), [2], "int32", np.array([1, 2], dtype=np.int32).tobytes()),
        (np.arange(6, dtype=np.float32)[::2], [3], "float32", np.array([0, 2, 4], dtype=np.float32).tobytes()),
        (memoryview(np.arange(3, dtype=np.uint16)), [6], "uint8", np.arange(3, dtype=np.uint16).tobytes()),
        (b"", [0, 5], "int64", b""),
    ],
    ids=["bytes", "bytearray", "list", "bools", "memoryview", "2-d array", "float array", "int32 array as its buffer",
         "strided array gathered", "memoryview of wider elements", "empty"],
)
def test_buffers_that_are_accepted(Tensor, buffer, shape, dtype, tobytes):
    x = Tensor(buffer, shape, dtype)
    assert x.tobytes() == tobytes
    assert x.shape == tuple(shape)


@pytest.mark.parametrize("dtype", ["float32", "float64", "int32", "int16", "uint64", "float16"])
@pytest.mark.parametrize(
    "shape, view",
    [((6,), lambda a: a), ((2, 3), lambda a: a), ((2, 3), lambda a: a.T.copy().T), ((3,), lambda a: a[::2]),
     ((6,), memoryview)],
    ids=["1-d", "2-d", "fortran order", "strided", "memoryview"],
)
def test_a_big_endian_array_gives_its_own_values(Tensor, dtype, shape, view):
    values = np.arange(-2, 4).astype(dtype) if dtype != "uint64" else np.arange(6, dtype=dtype) * 2**40
    big = view(values.reshape(shape if len(shape) == 2 else (6,)).astype(np.dtype(dtype).newbyteorder(">")))
    expected = np.asarray(big).astype(dtype)
    x = Tensor(big, list(expected.shape), dtype)
    assert x.tobytes() == np.ascontiguousarray(expected).tobytes()
    assert np.array_equal(np.asarray(x), expected)


@pytest.mark.parametrize(
    "dtype, text",
    [(np.dtype(">f4,>f4"), "T{>f:f0:f:f1:}"), (np.dtype(">c8"), ">Zf")],
    ids=["structure", "complex"],
)
def test_big_endian_items_that_are_not_single_numbers_are_refused(Tensor, dtype, text):
    with pytest.raises(ValueError) as refused:
        Tensor(np.zeros(2, dtype), [16], "uint8")
    assert str(refused.value) == (f"cannot read a buffer of format '{text}': its byte order is not this machine's "
                                  "and its items are not single numbers")


def test_little_endian_and_single_byte_arrays_stay_as_they_are(Tensor):
    assert Tensor(np.arange(3, dtype="<i4"), [3], "int32").tobytes() == np.arange(3, dtype="<i4").tobytes()
    assert Tensor(np.arange(3, dtype=">u1"), [3], "uint8").tobytes() == bytes([0, 1, 2])


def test_a_tensor_as_buffer_is_reinterpreted(Tensor):
    x = Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")
    raw = Tensor(x, [24], "uint8")
    assert raw.tobytes() == x.tobytes()


@pytest.mark.parametrize(
    "buffer, shape, dtype, error, message",
    [
        (bytes(23), [2, 3], "float32", ValueError,
         "tensor byte length mismatch: expected 24 bytes for shape [2, 3] and dtype float32, got 23"),
        (b"", [], "float32", ValueError,
         "tensor byte length mismatch: expected 4 bytes for shape [] and dtype float32, got 0"),
        ([256], [1], "uint8", TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
        ("abcd", [4], "uint8", TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
        (bytes(4), [1], "Float32", ValueError, "unsupported tensor dtype Float32"),
        (bytes(4), [1], "complex64", ValueError, "unsupported tensor dtype complex64"),
        (bytes(4), [-2, -1], "float32", ValueError, "negative dimension -2 in shape"),
        (np.array([1, 2], dtype=np.int32), [4], "int32", ValueError,
         "tensor byte length mismatch: expected 16 bytes for shape [4] and dtype int32, got 8"),
        (bytes(8), [2**62, 2**62], "uint8", OverflowError, "tensor element count overflow"),
    ],
    ids=["short", "rank 0 holds one element", "256", "str", "capitalised dtype", "unknown dtype",
         "negative dims", "an array counts its bytes", "overflow"],
)
def test_construction_errors(Tensor, buffer, shape, dtype, error, message):
    with pytest.raises(error) as caught:
        Tensor(buffer, shape, dtype)
    assert str(caught.value) == message


def test_a_tensor_is_bytes_of_its_elements_not_a_sequence(Tensor):
    floats = Tensor(np.arange(6, dtype=np.float32).tobytes(), [6], "float32")
    with pytest.raises(ValueError) as caught:
        Tensor(floats, [6], "uint8")
    assert str(caught.value) == "tensor byte length mismatch: expected 6 bytes for shape [6] and dtype uint8, got 24"


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"buffer": b"", "shape": "ab", "dtype": "uint8"}, TypeError, "a str cannot be taken as a sequence", "shape"),
        ({"buffer": b"", "shape": 3, "dtype": "uint8"}, TypeError, "'int' object is not an instance of 'Sequence'",
         "shape"),
        ({"buffer": b"", "shape": [0], "dtype": b"uint8"}, TypeError, "'bytes' object is not an instance of 'str'",
         "dtype"),
        ({"buffer": b"", "shape": [2**64], "dtype": "uint8"}, OverflowError, None, "shape"),
    ],
)
def test_argument_conversion_errors(Tensor, kwargs, error, message, note):
    with pytest.raises(error) as caught:
        Tensor(**kwargs)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{note}'"]


def test_binding_errors(Tensor):
    with pytest.raises(TypeError) as caught:
        Tensor(b"")
    assert str(caught.value) == "Tensor.__new__() missing 2 required positional arguments: 'shape' and 'dtype'"
    with pytest.raises(TypeError) as caught:
        Tensor(b"", [0], "uint8", shape=[0])
    assert str(caught.value) == "Tensor.__new__() got multiple values for argument 'shape'"
    with pytest.raises(TypeError) as caught:
        Tensor(b"", [0], "uint8", None)
    assert str(caught.value) == "Tensor.__new__() takes 3 positional arguments but 4 were given"


def test_reshape(Tensor, hooks):
    x = Tensor(np.arange(6, dtype=np.int32).tobytes(), [2, 3], "int32")
    with pytest.raises(ValueError) as caught:
        x.reshape([-1, -1])
    assert str(caught.value) == "reshape shape may contain at most one -1"
    y = x.reshape([3, -1])
    assert y.shape == (3, 2)
    assert hooks.storage_address(y) == hooks.storage_address(x)
    with pytest.raises(ValueError) as caught:
        x.reshape([4])
    assert str(caught.value) == "cannot reshape 6 elements into 4"


def test_copy_and_tobytes_of_a_strided_view(Tensor, hooks):
    x = Tensor(np.arange(6, dtype=np.int32).tobytes(), [2, 3], "int32")
    t = hooks.tensor_view(x, [3, 2], [1, 3])
    assert t.is_contiguous() is False
    assert t.strides == (4, 12)
    expected = np.arange(6, dtype=np.int32).reshape(2, 3).T.tobytes()
    assert t.tobytes() == expected
    c = t.copy()
    assert c.is_contiguous() is True
    assert c.tobytes() == expected
    assert hooks.storage_address(c) != hooks.storage_address(x)
    assert t.reshape([6]).tobytes() == expected


def test_the_class_is_closed(Tensor):
    x = Tensor(bytes(4), [1], "float32")
    with pytest.raises(AttributeError):
        x.shape = (2,)
    with pytest.raises(AttributeError):
        del x.dtype
    with pytest.raises(AttributeError):
        x.extra = 1
    with pytest.raises(TypeError):
        class Sub(Tensor):
            pass
    assert Tensor.__text_signature__ == "(buffer, shape, dtype)"
    assert (Tensor.__module__, Tensor.__name__, Tensor.__qualname__) == ("tavrel._tavrel", "Tensor", "Tensor")
    with pytest.raises(TypeError):
        len(x)
    assert x != Tensor(bytes(4), [1], "float32")


# Text signatures and docstring prose of the members.
MEMBERS = {
    "is_contiguous": ("($self)", "Whether the elements are laid out C-contiguously."),
    "reshape": ("($self, shape)", "A tensor with the same elements and a new shape. One dimension may\n"
                "be ``-1`` to infer its size from the element count. Shares the\n"
                "underlying data when this tensor is contiguous."),
    "copy": ("($self)", "A deep copy backed by fresh storage."),
    "tobytes": ("($self)", None),
    "__dlpack__": ("($self, *, stream=None, max_version=None, dl_device=None, copy=None)",
                   "Export the tensor as a DLPack capsule."),
    "__dlpack_device__": ("($self)", "DLPack device of the tensor data: `(kDLCPU, 0)`."),
    "from_dlpack": ("(obj)", "Import a tensor from a DLPack capsule or any object implementing\n"
                    "`__dlpack__`. Accepts both legacy and versioned capsules; the\n"
                    "elements are always copied into fresh storage and the source\n"
                    "capsule is consumed."),
    "__array__": ("($self, dtype=None, copy=None)", None),
}


@pytest.mark.parametrize("name", sorted(MEMBERS))
def test_member_signatures(Tensor, name):
    signature, prose = MEMBERS[name]
    member = getattr(Tensor, name)
    assert member.__text_signature__ == signature
    if prose is not None:
        assert member.__doc__.split("\n\n")[0] == prose


def test_property_docstrings(Tensor):
    assert Tensor.strides.__doc__ == "Strides in bytes per dimension, C-order."
    assert Tensor.device.__doc__ == "Device holding the tensor data. Always `\"cpu\"`."
