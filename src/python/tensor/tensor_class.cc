// The Tensor class's entries: constructor, properties, methods, __repr__,
// and the type spec that puts them together.
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "python/core/arg_convert.h"
#include "python/core/class_slot.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/tensor/dlpack_exchange.h"
#include "python/tensor/tensor_buffer.h"
#include "python/tensor/tensor_build.h"
#include "python/tensor/tensor_object.h"
#include "spaces/tensor_gather.h"
#include "spaces/tensor_ops.h"

namespace tavrel::python {
namespace {

// tensor_new_body reads its arguments by these positions, so a reordering here must be made there
// too.
constexpr std::array<std::string_view, 3> kTensorParams{"buffer", "shape", "dtype"};
constexpr Signature kTensorNewSignature{"Tensor.__new__", kTensorParams, 3, {}};

// Shape and dtype are converted before the buffer is read, so a wrong type in either fails before
// any element is copied. The dtype name is looked up only in build_tensor, so a bad buffer is
// reported ahead of an unknown name.
PyObject* tensor_new_body(const BoundArgs& args) {
  auto shape = convert_param(args[1], "shape", convert_int64_list);
  if (!shape) return nullptr;
  auto dtype = convert_param(args[2], "dtype", convert_str);
  if (!dtype) return nullptr;
  // The byte span may point into hold (a memoryview or the result of tobytes()) or into storage
  // (values collected or reordered), so both must live until build_tensor has copied the bytes.
  // For a bytes object neither is used, and the argument itself keeps the memory.
  PyRef hold;
  std::vector<std::byte> storage;
  auto bytes = tensor_bytes_from_object(args[0], hold, storage);
  if (!bytes) return nullptr;
  auto tensor = build_tensor(*bytes, std::move(*shape), *dtype);
  if (!tensor) return nullptr;
  auto wrapped = py_tensor_new(std::move(*tensor));
  return wrapped ? wrapped->release() : nullptr;
}

PyObject* tensor_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kTensorNewSignature, args, kwargs, tensor_new_body);
}

void tensor_dealloc(PyObject* self) {
  // py_tensor_new built the tensor by placement new inside memory Python allocated, so its
  // destructor has to be called by hand, and before that memory is given back.
  reinterpret_cast<PyTensorObject*>(self)->tensor.~Tensor();
  free_heap_instance(self);
}

// A failed result has already set the Python error, so a null pointer is all the interpreter
// needs.
PyObject* wrap_result(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// An empty span gives the empty tuple, as for the shape of a rank 0 tensor.
PyObject* int_tuple(std::span<const std::int64_t> values) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(values[i]);
    // The early return drops the half-filled tuple; its unset slots are null, which tuple
    // deallocation accepts.
    if (item == nullptr) return nullptr;
    // The tuple takes over the reference to item, so item is not released here.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

// The body takes no arguments and must return a new reference, or null with a Python error set.
template <class Body>
PyObject* getter(Body body) {
  return noargs_entry(nullptr, AccessMode::None, body);
}

PyObject* get_shape(PyObject* self, void*) { return getter([&] { return int_tuple(tensor_of(self).shape()); }); }
PyObject* get_dtype(PyObject* self, void*) {
  return getter([&] { return wrap_result(str_from_utf8(spaces::dtype_text_name(tensor_of(self).dtype()))); });
}
PyObject* get_ndim(PyObject* self, void*) {
  return getter([&] { return PyLong_FromSize_t(tensor_of(self).rank()); });
}
PyObject* get_size(PyObject* self, void*) {
  return getter([&] { return PyLong_FromUnsignedLongLong(spaces::numel(tensor_of(self))); });
}
PyObject* get_nbytes(PyObject* self, void*) {
  return getter([&] { return PyLong_FromUnsignedLongLong(spaces::tensor_nbytes(tensor_of(self))); });
}
// Gives the same byte strides as an exported view. An overflow is an OverflowError here, whereas
// acquire_buffer reports the same text as a BufferError.
PyObject* get_strides(PyObject* self, void*) {
  return getter([&]() -> PyObject* {
    auto strides = tensor_byte_strides(tensor_of(self));
    if (!strides) {
      raise(PyExc_OverflowError, kByteStridesOverflowText);
      return nullptr;
    }
    return int_tuple(*strides);
  });
}
PyObject* get_device(PyObject*, void*) { return getter([] { return PyUnicode_FromString("cpu"); }); }
// Each access makes a new read-only memoryview through tensor_getbuffer. The memoryview asks for
// strides and format, so a tensor that is not contiguous works, while a dtype without a format
// code raises BufferError.
PyObject* get_buffer(PyObject* self, void*) { return getter([&] { return PyMemoryView_FromObject(self); }); }

PyObject* tensor_is_contiguous_method(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None,
                      [&] { return PyBool_FromLong(spaces::tensor_is_contiguous(tensor_of(self)) ? 1 : 0); });
}

// The new shape is one sequence argument: reshape([3, 2]) fits, reshape(3, 2) does not.
constexpr std::array<std::string_view, 1> kReshapeParams{"shape"};
constexpr Signature kReshapeSignature{"Tensor.reshape", kReshapeParams, 1, {}};

PyObject* tensor_reshape_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kReshapeSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [self](const BoundArgs& bound) -> PyObject* {
                            auto shape = convert_param(bound[0], "shape", convert_int64_list);
                            if (!shape) return nullptr;
                            // The result is a separate native tensor that gets its own Python
                            // object, and the receiver keeps its shape. With 6 elements, [-1, 2]
                            // gives [3, 2].
                            auto reshaped = spaces::tensor_reshape(tensor_of(self), *shape);
                            if (!reshaped) {
                              raise(PyExc_ValueError, spaces::fmt_tensor_error(reshaped.error()));
                              return nullptr;
                            }
                            return wrap_result(py_tensor_new(std::move(*reshaped)));
                          });
}

PyObject* tensor_copy_method(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    const spaces::Tensor& tensor = tensor_of(self);
    const auto bytes = spaces::contiguous_bytes(tensor);
    // Only bytes, shape and dtype are passed on, so the copy takes no strides from its source. The
    // bytes object stays in a local because span() is a view of it.
    auto fresh = spaces::tensor_from_bytes(bytes.span(), tensor.shape(), tensor.dtype());
    if (!fresh) {
      raise(PyExc_ValueError, spaces::fmt_tensor_error(fresh.error()));
      return nullptr;
    }
    return wrap_result(py_tensor_new(std::move(*fresh)));
  });
}

PyObject* tensor_tobytes_method(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    const auto bytes = spaces::contiguous_bytes(tensor_of(self));
    // The length is passed explicitly, so zero bytes among the elements do not cut the result
    // short.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

// Shows no element values, so the cost does not grow with the data. A float32 tensor of shape [2,
// 3] reads "Tensor(dtype=float32, shape=[2, 3], bytes=24)".
PyObject* tensor_repr(PyObject* self) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    const spaces::Tensor& tensor = tensor_of(self);
    return wrap_result(str_from_utf8(fmt::format("Tensor(dtype={}, shape={}, bytes={})",
                                                 spaces::dtype_text_name(tensor.dtype()), shape_text(tensor.shape()),
                                                 spaces::tensor_nbytes(tensor))));
  });
}

// The third column, the setter, is null throughout, so assigning to one of these attributes raises
// AttributeError. The all-null entry ends the table.
PyGetSetDef kTensorGetters[] = {
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"size", get_size, nullptr, nullptr, nullptr},
    {"nbytes", get_nbytes, nullptr, nullptr, nullptr},
    {"strides", get_strides, nullptr, "Strides in bytes per dimension, C-order.", nullptr},
    {"device", get_device, nullptr, "Device holding the tensor data. Always `\"cpu\"`.", nullptr},
    {"buffer", get_buffer, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must agree with each function's parameters: CPython picks the calling convention from
// them alone, and the cast hides a mismatch from the compiler. The "name(...)\n--\n\n" opening of
// a docstring is what Python turns into the text signature.
PyMethodDef kTensorMethods[] = {
    {"is_contiguous", tensor_is_contiguous_method, METH_NOARGS,
     "is_contiguous($self)\n--\n\nWhether the elements are laid out C-contiguously."},
    {"reshape", as_py_cfunction<tensor_reshape_method>(), METH_FASTCALL | METH_KEYWORDS,
     "reshape($self, shape)\n--\n\n"
     "A tensor with the same elements and a new shape. One dimension may\n"
     "be ``-1`` to infer its size from the element count. Shares the\n"
     "underlying data when this tensor is contiguous."},
    {"copy", tensor_copy_method, METH_NOARGS, "copy($self)\n--\n\nA deep copy backed by fresh storage."},
    {"__dlpack__", as_py_cfunction<tensor_dlpack>(), METH_FASTCALL | METH_KEYWORDS,
     "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
     "Export the tensor as a DLPack capsule.\n\n"
     "With `max_version` of `(1, 0)` or newer the capsule is a DLPack 1.0\n"
     "`DLManagedTensorVersioned` flagged read-only; otherwise it is a\n"
     "legacy `DLManagedTensor`. `copy=True` exports a fresh writable\n"
     "buffer. Only `stream=None` and CPU `dl_device` are accepted."},
    {"__dlpack_device__", tensor_dlpack_device, METH_NOARGS,
     "__dlpack_device__($self)\n--\n\nDLPack device of the tensor data: `(kDLCPU, 0)`."},
    {"from_dlpack", as_py_cfunction<tensor_from_dlpack>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dlpack(obj)\n--\n\n"
     "Import a tensor from a DLPack capsule or any object implementing\n"
     "`__dlpack__`. Accepts both legacy and versioned capsules; the\n"
     "elements are always copied into fresh storage and the source\n"
     "capsule is consumed."},
    {"tobytes", tensor_tobytes_method, METH_NOARGS, "tobytes($self)\n--\n\n"},
    {"__array__", as_py_cfunction<tensor_array>(), METH_FASTCALL | METH_KEYWORDS,
     "__array__($self, dtype=None, copy=None)\n--\n\n"
     "Expose the tensor to NumPy through the read-only buffer protocol so\n"
     "`numpy.asarray(tensor)` is zero-copy and gym-style callers never need\n"
     "an explicit conversion. Routes through a `memoryview` (not `self`\n"
     "directly) to avoid recursing back into `__array__`. `dtype`/`copy`\n"
     "follow the NumPy array protocol: a differing dtype or `copy=True`\n"
     "yields a fresh array; `copy=False` raises if a copy would be required."},
    {nullptr, nullptr, 0, nullptr},
};

// Construction happens wholly in Py_tp_new; with no Py_tp_init, calling __init__ again cannot
// replace the tensor. The two buffer slots belong together: without the release slot, each
// exported view would leak its holder.
PyType_Slot kTensorSlots[] = {
    {Py_tp_doc, const_cast<char*>("Tensor(buffer, shape, dtype)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(tensor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tensor_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(tensor_repr)},
    {Py_tp_methods, kTensorMethods},
    {Py_tp_getset, kTensorGetters},
    {Py_bf_getbuffer, reinterpret_cast<void*>(tensor_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(tensor_releasebuffer)},
    {0, nullptr},
};

// Leaving out Py_TPFLAGS_BASETYPE is what forbids subclasses, and the immutable flag stops
// attributes being set on the class. The tensor lies inside the instance, so the size is fixed and
// the item size is 0.
PyType_Spec kTensorSpec{
    "tavrel._tavrel.Tensor",
    sizeof(PyTensorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kTensorSlots,
};

}  // namespace

// Lets tensor_type build the class while the tables and entries stay private to this namespace.
PyType_Spec& tensor_type_spec() { return kTensorSpec; }

}  // namespace tavrel::python
