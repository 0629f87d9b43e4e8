"""Tensor exchange: the buffer protocol, NumPy's array protocol and DLPack."""

import ctypes
import gc

import numpy as np
import pytest

PyBUF_SIMPLE = 0
PyBUF_WRITABLE = 0x0001
PyBUF_FORMAT = 0x0004
PyBUF_ND = 0x0008
PyBUF_STRIDES = 0x0010 | PyBUF_ND

api = ctypes.pythonapi
api.PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
api.PyObject_GetBuffer.restype = ctypes.c_int
api.PyBuffer_Release.argtypes = [ctypes.c_void_p]
api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_IsValid.restype = ctypes.c_int
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
api.PyCapsule_New.restype = ctypes.py_object


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [("version", DLPackVersion), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p),
                ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]


def capsule_name(capsule):
    return api.PyCapsule_GetName(capsule).decode()


def managed(capsule):
    name = capsule_name(capsule)
    layout = DLManagedTensorVersioned if name == "dltensor_versioned" else DLManagedTensor
    return layout.from_address(api.PyCapsule_GetPointer(capsule, name.encode()))


def get_buffer(obj, flags):
    view = (ctypes.c_char * 256)()
    api.PyObject_GetBuffer(obj, ctypes.addressof(view), flags)
    api.PyBuffer_Release(ctypes.addressof(view))


@pytest.fixture(scope="module")
def Tensor(hooks):
    return hooks.Tensor


@pytest.fixture
def matrix(Tensor):
    return Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")


@pytest.fixture
def transposed(hooks, matrix):
    return hooks.tensor_view(matrix, [3, 2], [1, 3])


class TestBufferProtocol:
    def test_memoryview(self, matrix):
        view = memoryview(matrix)
        assert (view.format, view.itemsize, view.shape, view.strides) == ("f", 4, (2, 3), (12, 4))
        assert view.readonly
        assert view.tolist() == [[0, 1, 2], [3, 4, 5]]
        assert matrix.buffer.tobytes() == matrix.tobytes()

    def test_numpy_shares_the_memory_read_only(self, hooks, matrix):
        array = np.asarray(matrix)
        assert array.ctypes.data == hooks.storage_address(matrix)
        assert not array.flags.writeable
        assert array.tolist() == [[0, 1, 2], [3, 4, 5]]
        with pytest.raises(ValueError):
            array[0, 0] = 1

    def test_writable_requests_are_refused(self, matrix):
        with pytest.raises(BufferError) as caught:
            get_buffer(matrix, PyBUF_WRITABLE)
        assert str(caught.value) == "Tensor buffer is read-only"
        get_buffer(matrix, PyBUF_SIMPLE)

    def test_a_strided_tensor_needs_a_request_with_strides(self, transposed):
        with pytest.raises(BufferError) as caught:
            get_buffer(transposed, PyBUF_ND | PyBUF_FORMAT)
        assert str(caught.value) == "tensor is not C-contiguous; the buffer request requires strides"
        view = memoryview(transposed)
        assert view.strides == (4, 12)
        assert view.tolist() == [[0, 3], [1, 4], [2, 5]]
        assert np.asarray(transposed).tolist() == [[0, 3], [1, 4], [2, 5]]

    def test_byte_strides_that_overflow_are_refused(self, Tensor, hooks):
        # A stride on a dimension of size 1 reaches no element, so the view
        # is valid, but in bytes it does not fit 64 bits.
        view = hooks.tensor_view(Tensor(bytes(4), [1], "int32"), [1], [2**62])
        with pytest.raises(OverflowError) as caught:
            view.strides
        assert str(caught.value) == "tensor byte strides overflow"
        with pytest.raises(BufferError) as caught:
            memoryview(view)
        assert str(caught.value) == "tensor byte strides overflow"

    def test_a_view_keeps_the_tensor_alive(self, Tensor):
        view = memoryview(Tensor(bytes([7, 8]), [2], "uint8"))
        gc.collect()
        assert view.tolist() == [7, 8]
        view.release()


class TestArrayProtocol:
    def test_copy_true_is_fresh_and_writeable(self, matrix):
        copied = matrix.__array__(copy=True)
        assert copied.flags.writeable
        assert not np.shares_memory(copied, np.asarray(matrix))
        copied[0, 0] = 9
        assert np.asarray(matrix)[0, 0] == 0

    def test_dtype_converts(self, matrix):
        converted = matrix.__array__(np.float64)
        assert converted.dtype == np.float64
        assert converted.tolist() == [[0, 1, 2], [3, 4, 5]]

    def test_copy_must_be_a_bool(self, matrix):
        with pytest.raises(TypeError) as caught:
            matrix.__array__(copy=1)
        assert caught.value.__notes__ == ["while processing 'copy'"]


class TestDlpackExport:
    @pytest.mark.parametrize(
        "kwargs, name, version, flags",
        [
            ({}, "dltensor", None, None),
            ({"max_version": (1, 0)}, "dltensor_versioned", (1, 0), 1),
            ({"max_version": (0, 8)}, "dltensor", None, None),
            ({"max_version": (2, 0)}, "dltensor_versioned", (1, 0), 1),
            ({"max_version": (1, 0), "copy": False}, "dltensor_versioned", (1, 0), 1),
            ({"dl_device": (1, 0), "stream": None}, "dltensor", None, None),
        ],
    )
    def test_capsule_layouts(self, matrix, kwargs, name, version, flags):
        capsule = matrix.__dlpack__(**kwargs)
        assert capsule_name(capsule) == name
        record = managed(capsule)
        if version is not None:
            assert (record.version.major, record.version.minor) == version
            assert record.flags == flags
        tensor = record.dl_tensor
        assert (tensor.device.device_type, tensor.device.device_id, tensor.ndim) == (1, 0, 2)
        assert (tensor.dtype.code, tensor.dtype.bits, tensor.dtype.lanes) == (2, 32, 1)
        assert (tensor.shape[0], tensor.shape[1], tensor.strides[0], tensor.strides[1]) == (2, 3, 3, 1)
        assert tensor.byte_offset == 0
        assert tensor.data == np.asarray(matrix).ctypes.data

    def test_a_copy_is_writable_and_elsewhere(self, matrix):
        capsule = matrix.__dlpack__(max_version=(1, 0), copy=True)
        record = managed(capsule)
        assert record.flags == 0
        assert record.dl_tensor.data != np.asarray(matrix).ctypes.data
        values = (ctypes.c_float * 6).from_address(record.dl_tensor.data)
        assert list(values) == [0, 1, 2, 3, 4, 5]

    def test_strided_export_carries_its_strides(self, transposed):
        capsule = transposed.__dlpack__()
        tensor = managed(capsule).dl_tensor
        assert (tensor.strides[0], tensor.strides[1]) == (1, 3)

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"stream": 1}, BufferError, "stream must be None for CPU tensors"),
            ({"dl_device": (2, 0)}, BufferError, "cannot export to device (2, 0); only CPU (1, 0) is supported"),
            ({"max_version": [1, 0]}, TypeError, "'list' object is not an instance of 'tuple'"),
            ({"max_version": (1, 0, 0)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
            ({"dl_device": (1, 2**40)}, OverflowError, None),
            ({"copy": "yes"}, TypeError, "'str' object is not an instance of 'bool'"),
        ],
    )
    def test_refusals(self, matrix, kwargs, error, message):
        with pytest.raises(error) as caught:
            matrix.__dlpack__(**kwargs)
        if message is not None:
            assert str(caught.value) == message

    def test_device(self, matrix):
        assert matrix.__dlpack_device__() == (1, 0)


class TestDlpackImport:
    def test_own_capsule_round_trip(self, Tensor, hooks, matrix):
        capsule = matrix.__dlpack__()
        copy = Tensor.from_dlpack(capsule)
        assert (copy.shape, copy.dtype, copy.tobytes()) == (matrix.shape, matrix.dtype, matrix.tobytes())
        assert hooks.storage_address(copy) != hooks.storage_address(matrix)
        assert capsule_name(capsule) == "used_dltensor"
        with pytest.raises(TypeError) as caught:
            Tensor.from_dlpack(capsule)
        assert str(caught.value) == "expected a DLPack capsule or an object implementing __dlpack__"

    def test_versioned_capsule(self, Tensor, matrix):
        capsule = matrix.__dlpack__(max_version=(1, 0))
        assert Tensor.from_dlpack(capsule).tobytes() == matrix.tobytes()
        assert capsule_name(capsule) == "used_dltensor_versioned"

    def test_a_strided_numpy_array_is_gathered(self, Tensor):
        source = np.arange(6, dtype=np.int32).reshape(3, 2).T
        imported = Tensor.from_dlpack(source)
        assert imported.shape == (2, 3)
        assert np.frombuffer(imported.tobytes(), dtype=np.int32).tolist() == [0, 2, 4, 1, 3, 5]

    @pytest.mark.parametrize("dtype", ["uint8", "int16", "uint32", "int64", "float16", "float64"])
    def test_numpy_dtypes(self, Tensor, dtype):
        source = np.arange(4).astype(dtype).reshape(2, 2)
        imported = Tensor.from_dlpack(source)
        assert (imported.dtype, imported.tobytes()) == (dtype, source.tobytes())

    def test_numpy_reads_our_export(self, matrix):
        assert np.from_dlpack(matrix).tolist() == [[0, 1, 2], [3, 4, 5]]

    def test_objects_without_a_capsule(self, Tensor):
        with pytest.raises(TypeError) as caught:
            Tensor.from_dlpack(b"abc")
        assert str(caught.value) == "expected a DLPack capsule or an object implementing __dlpack__"

        class Liar:
            def __dlpack__(self):
                return 3

        with pytest.raises(TypeError) as caught:
            Tensor.from_dlpack(Liar())
        assert str(caught.value) == "__dlpack__ did not return a DLPack capsule"

        class Raiser:
            def __dlpack__(self):
                raise KeyError("no")

        with pytest.raises(KeyError):
            Tensor.from_dlpack(Raiser())

    @pytest.mark.parametrize(
        "edit, versioned, message",
        [
            (lambda t: setattr(t.device, "device_type", 2), False,
             "only CPU DLPack tensors are supported, got device type 2"),
            (lambda t: (setattr(t.dtype, "code", 4), setattr(t.dtype, "bits", 16)), False,
             "unsupported DLPack dtype (code=4, bits=16, lanes=1)"),
            (lambda t: setattr(t.dtype, "lanes", 4), True, "unsupported DLPack dtype (code=2, bits=32, lanes=4)"),
            (None, True, "unsupported DLPack major version 2"),
        ],
    )
    def test_foreign_capsules_that_are_refused_stay_valid(self, Tensor, edit, versioned, message):
        data = (ctypes.c_float * 4)(1, 2, 3, 4)
        shape = (ctypes.c_int64 * 1)(4)
        tensor = DLTensor(ctypes.cast(data, ctypes.c_void_p), DLDevice(1, 0), 1, DLDataType(2, 32, 1),
                          shape, None, 0)
        if edit is not None:
            edit(tensor)
        if versioned:
            record = DLManagedTensorVersioned(DLPackVersion(2 if edit is None else 1, 0), None, None, 0, tensor)
            name = b"dltensor_versioned"
        else:
            record = DLManagedTensor(tensor, None, None)
            name = b"dltensor"
        capsule = api.PyCapsule_New(ctypes.addressof(record), name, None)
        with pytest.raises(ValueError) as caught:
            Tensor.from_dlpack(capsule)
        assert str(caught.value) == message
        assert api.PyCapsule_IsValid(capsule, name) == 1

    def test_a_foreign_versioned_capsule_is_consumed(self, Tensor):
        data = (ctypes.c_int16 * 3)(7, 8, 9)
        shape = (ctypes.c_int64 * 1)(3)
        tensor = DLTensor(ctypes.cast(data, ctypes.c_void_p), DLDevice(1, 3), 1, DLDataType(0, 16, 1), shape,
                          None, 0)
        record = DLManagedTensorVersioned(DLPackVersion(1, 2), None, None, 1, tensor)
        capsule = api.PyCapsule_New(ctypes.addressof(record), b"dltensor_versioned", None)
        imported = Tensor.from_dlpack(capsule)
        assert np.frombuffer(imported.tobytes(), dtype=np.int16).tolist() == [7, 8, 9]
        assert capsule_name(capsule) == "used_dltensor_versioned"


class TestDlpackLifetimes:
    """Under the ASan run a second free or a use after free aborts these."""

    def test_an_unconsumed_capsule_frees_its_export_once(self, hooks, matrix):
        before = hooks.live_dlpack_exports()
        capsule = matrix.__dlpack__(max_version=(1, 0))
        legacy = matrix.__dlpack__()
        assert hooks.live_dlpack_exports() == before + 2
        del capsule, legacy
        gc.collect()
        assert hooks.live_dlpack_exports() == before

    def test_a_consumed_capsule_is_not_freed_again(self, Tensor, hooks, matrix):
        before = hooks.live_dlpack_exports()
        capsule = matrix.__dlpack__()
        Tensor.from_dlpack(capsule)
        assert hooks.live_dlpack_exports() == before
        del capsule
        gc.collect()
        assert hooks.live_dlpack_exports() == before

    def test_an_export_outlives_its_tensor(self, Tensor, hooks):
        x = Tensor(np.arange(4, dtype=np.int64).tobytes(), [4], "int64")
        capsule = x.__dlpack__()
        del x
        gc.collect()
        values = (ctypes.c_int64 * 4).from_address(managed(capsule).dl_tensor.data)
        assert list(values) == [0, 1, 2, 3]
        assert np.frombuffer(Tensor.from_dlpack(capsule).tobytes(), dtype=np.int64).tolist() == [0, 1, 2, 3]
