#include "python/values/array_leaf_encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "base/buffer_for_overwrite.h"
#include "base/gather_copy.h"
#include "python/core/captured_exception.h"
#include "python/core/instance_check.h"
#include "python/core/py_attr.h"
#include "python/core/py_text.h"
#include "python/core/recursion_guard.h"
#include "python/tensor/buffer_tensor.h"
#include "python/tensor/tensor_object.h"
#include "spaces/scalar_codec.h"
#include "spaces/tensor_gather.h"

namespace tavrel::python {
namespace {

using spaces::DType;

// ---- Tensor input ------------------------------------------------------------

PyResult<base::SharedBytes> tensor_leaf_bytes(const spaces::Tensor& tensor, const spaces::SpaceSpec& spec) {
  const DType tensor_type = leaf_dtype(tensor.dtype());
  const DType space_type = leaf_dtype(spec.dtype);
  if (tensor_type != space_type) {
    return raise(PyExc_ValueError, fmt::format("tensor dtype {} does not match space dtype {}",
                                               dtype_numpy_name(tensor_type), dtype_numpy_name(space_type)));
  }
  auto wanted = spec_element_count(spec);
  if (!wanted) return py_error();
  const std::uint64_t have = spaces::numel(tensor);
  if (*wanted == 0) {
    if (have != 0) return raise(PyExc_ValueError, fmt::format("tensor has {} elements but the space is empty", have));
  } else if (have % *wanted != 0) {
    return raise(PyExc_ValueError, fmt::format("tensor element count {} is not a multiple of the space element count {}",
                                               have, *wanted));
  }
  // A tensor's storage is never written: a C-ordered one is shared as it is.
  const std::uint64_t nbytes = spaces::tensor_nbytes(tensor);
  if (spaces::tensor_is_contiguous(tensor)) {
    return tensor.storage().shared_bytes().subrange(tensor.byte_offset(), nbytes);
  }
  return spaces::storage_gather_aligned(tensor, nbytes).shared_bytes();
}

// ---- NumPy route ---------------------------------------------------------------

std::optional<base::SharedBytes> same_type_array_bytes(PyObject* value, DType dtype);

// numpy.asarray(value); when that raises and the value has `cpu` (a framework
// tensor on an accelerator), numpy.asarray(value.cpu()).
PyResult<PyRef> numpy_asarray(PyObject* numpy, PyObject* value) {
  auto array = call_method(numpy, interned<"asarray">(), {value});
  if (array) return array;
  CapturedException refusal = CapturedException::fetch();
  auto cpu = lookup_attr(value, interned<"cpu">());
  if (!cpu) return py_error();
  if (!*cpu) {
    std::move(refusal).restore();
    return py_error();
  }
  PyRef host = PyRef::steal(PyObject_CallNoArgs(cpu->get()));
  if (!host) return py_error();
  return call_method(numpy, interned<"asarray">(), {host.get()});
}

PyResult<bool> numpy_truth(PyResult<PyRef> value) {
  if (!value) return py_error();
  const int truth = PyObject_IsTrue(value->get());
  if (truth < 0) return py_error();
  return truth == 1;
}

// numpy.all(numpy.rint(a) == a & numpy.isfinite(a)), through the methods
// themselves so that array-likes with their own operators answer.
PyResult<bool> numpy_all_integral(PyObject* numpy, PyObject* array) {
  auto rounded = call_method(numpy, interned<"rint">(), {array});
  if (!rounded) return py_error();
  auto equal = call_method(array, interned<"__eq__">(), {rounded->get()});
  if (!equal) return py_error();
  auto finite = call_method(numpy, interned<"isfinite">(), {array});
  if (!finite) return py_error();
  auto both = call_method(equal->get(), interned<"__and__">(), {finite->get()});
  if (!both) return py_error();
  return numpy_truth(call_method(numpy, interned<"all">(), {both->get()}));
}

// numpy.all(a >= iinfo.min & a < iinfo.max + 1): strictly below max + 1, so
// a float just above max is refused.
PyResult<bool> numpy_all_in_range(PyObject* numpy, PyObject* array, PyObject* type_name) {
  auto info = call_method(numpy, interned<"iinfo">(), {type_name});
  if (!info) return py_error();
  PyRef max = PyRef::steal(PyObject_GetAttr(info->get(), interned<"max">()));
  if (!max) return py_error();
  PyRef one = PyRef::steal(PyLong_FromLong(1));
  if (!one) return py_error();
  auto above = call_method(max.get(), interned<"__add__">(), {one.get()});
  if (!above) return py_error();
  PyRef min = PyRef::steal(PyObject_GetAttr(info->get(), interned<"min">()));
  if (!min) return py_error();
  auto low_ok = call_method(array, interned<"__ge__">(), {min.get()});
  if (!low_ok) return py_error();
  auto high_ok = call_method(array, interned<"__lt__">(), {above->get()});
  if (!high_ok) return py_error();
  auto both = call_method(low_ok->get(), interned<"__and__">(), {high_ok->get()});
  if (!both) return py_error();
  return numpy_truth(call_method(numpy, interned<"all">(), {both->get()}));
}

PyResult<std::string> numpy_array_kind(PyObject* array) {
  PyRef dtype = PyRef::steal(PyObject_GetAttr(array, interned<"dtype">()));
  if (!dtype) return py_error();
  PyRef kind = PyRef::steal(PyObject_GetAttr(dtype.get(), interned<"kind">()));
  if (!kind) return py_error();
  if (!PyUnicode_Check(kind.get())) return raise_not_an_instance(kind.get(), "str");
  auto text = str_to_utf8(kind.get());
  if (!text) return py_error();
  return std::string(*text);
}

// Whether every element of a bool or integer array of this kind and item
// size is representable in `target` whatever its value: the range test would
// build three temporary arrays of the array's size to learn nothing (a uint8
// observation of a uint8 space).
bool integer_kind_fits(char code, std::size_t itemsize, DType target) {
  const std::size_t size = spaces::element_size(target);
  switch (code) {
    case 'b': return true;
    case 'u': return spaces::is_signed_dtype(target) ? itemsize < size : itemsize <= size;
    case 'i': return spaces::is_signed_dtype(target) && itemsize <= size;
    default: return false;
  }
}

PyResult<std::size_t> numpy_array_itemsize(PyObject* array) {
  PyRef dtype = PyRef::steal(PyObject_GetAttr(array, interned<"dtype">()));
  if (!dtype) return py_error();
  PyRef itemsize = PyRef::steal(PyObject_GetAttr(dtype.get(), interned<"itemsize">()));
  if (!itemsize) return py_error();
  const Py_ssize_t size = PyNumber_AsSsize_t(itemsize.get(), PyExc_OverflowError);
  if (size == -1 && PyErr_Occurred()) return py_error();
  return static_cast<std::size_t>(size);
}

PyResult<void> numpy_check_integer_input(PyObject* numpy, PyObject* array, DType dtype, PyObject* type_name) {
  const std::string_view name = dtype_numpy_name(dtype);
  auto kind = numpy_array_kind(array);
  if (!kind) return py_error();
  if (kind->size() != 1) return {};
  const char code = (*kind)[0];
  if (code == 'b' || code == 'i' || code == 'u') {
    auto itemsize = numpy_array_itemsize(array);
    if (!itemsize) return py_error();
    if (integer_kind_fits(code, *itemsize, dtype)) return {};
  }
  if (code == 'f') {
    auto integral = numpy_all_integral(numpy, array);
    if (!integral) return py_error();
    if (!*integral) {
      return raise(PyExc_ValueError, fmt::format("float value supplied for integer dtype {} is not integral", name));
    }
  }
  if (code == 'f' || code == 'b' || code == 'i' || code == 'u') {
    auto in_range = numpy_all_in_range(numpy, array, type_name);
    if (!in_range) return py_error();
    if (!*in_range) {
      return raise(PyExc_ValueError,
                   fmt::format("value supplied for integer dtype {} is not representable in its range", name));
    }
  }
  return {};
}

PyResult<base::SharedBytes> numpy_leaf_bytes(PyObject* numpy, PyObject* value, DType dtype) {
  // An array that already is C-ordered of the type passes every test below
  // and is its own asarray: its bytes are copied once, nothing else asked.
  if (auto same = same_type_array_bytes(value, dtype)) return std::move(*same);
  PyObject* type_name = dtype_name_object(dtype);
  if (type_name == nullptr) return py_error();
  auto array = numpy_asarray(numpy, value);
  if (!array) return py_error();
  if (spaces::is_integer_dtype(dtype)) {
    if (!numpy_check_integer_input(numpy, array->get(), dtype, type_name)) return py_error();
  }
  auto typed = call_method(numpy, interned<"asarray">(), {array->get(), type_name});
  if (!typed) return py_error();
  // A C-ordered array of the type is copied once from its buffer; only
  // another layout goes through tobytes (a copy into a bytes object, then
  // into the vector).
  if (auto same = same_type_array_bytes(typed->get(), dtype)) return std::move(*same);
  auto bytes = tobytes_copy(typed->get());
  if (!bytes) return py_error();
  return base::SharedBytes::from_vector(std::move(*bytes));
}

// ---- Plain route -----------------------------------------------------------------

PyResult<std::int64_t> plain_leaf_int64(PyObject* leaf) {
  PyRef index = PyRef::steal(PyNumber_Index(leaf));
  if (!index) return py_error();
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return py_error();
  return static_cast<std::int64_t>(value);
}

PyResult<double> plain_leaf_double(PyObject* leaf) {
  const double value = PyFloat_AsDouble(leaf);
  if (value == -1.0 && PyErr_Occurred()) return py_error();
  return value;
}

// A bool leaf: a bool as itself, an integer or a float as "nonzero" (NaN
// counts as nonzero).
PyResult<bool> plain_leaf_flag(PyObject* leaf) {
  if (PyBool_Check(leaf) || is_numpy_bool(leaf)) {
    const int truth = PyObject_IsTrue(leaf);
    if (truth < 0) return py_error();
    return truth == 1;
  }
  if (auto integer = plain_leaf_int64(leaf)) return *integer != 0;
  PyErr_Clear();
  auto number = plain_leaf_double(leaf);
  if (!number) return py_error();
  return *number != 0.0;
}

PyResult<spaces::Scalar> plain_leaf_scalar(PyObject* leaf, DType dtype) {
  switch (dtype) {
    case DType::Bool: {
      auto flag = plain_leaf_flag(leaf);
      if (!flag) return py_error();
      return spaces::Scalar::from_bool(*flag);
    }
    case DType::Uint64: {
      PyRef index = PyRef::steal(PyNumber_Index(leaf));
      if (!index) return py_error();
      const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
      if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
      return spaces::Scalar::from_uint(value);
    }
    case DType::Uint8:
    case DType::Uint16:
    case DType::Uint32:
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64: {
      auto value = plain_leaf_int64(leaf);
      if (!value) return py_error();
      if (auto fits = spaces::check_int_range(*value, dtype); !fits) {
        return raise(PyExc_OverflowError, spaces::fmt_scalar_error(fits.error()));
      }
      return spaces::Scalar::from_int(*value);
    }
    default: {
      auto value = plain_leaf_double(leaf);
      if (!value) return py_error();
      return spaces::Scalar::from_float(*value);
    }
  }
}

// ---- A NumPy array on the plain route -------------------------------------------

// The bytes of same_type_array (see there why the walk may skip them).
std::optional<base::SharedBytes> same_type_array_bytes(PyObject* value, DType dtype) {
  auto array = same_type_array(value, dtype);
  if (!array) return std::nullopt;
  return std::move(array->bytes);
}

// The most leaves the walk takes for a space of `elements`: a value with
// more cannot fit, so the walk stops there instead of following an endless
// iterator until the memory is gone. The margin keeps the usual size
// errors for values just too long; a spec whose count cannot be read
// leaves the walk unbounded (its error is the value's to report).
std::size_t leaf_limit(const spaces::SpaceSpec& spec) {
  auto elements = spec_element_count(spec);
  if (!elements) {
    PyErr_Clear();
    return std::numeric_limits<std::size_t>::max();
  }
  return *elements > std::numeric_limits<std::size_t>::max() - kLeafMargin ? std::numeric_limits<std::size_t>::max()
                                                                            : *elements + kLeafMargin;
}

PyResult<base::SharedBytes> plain_leaf_bytes(PyObject* value, const spaces::SpaceSpec& spec, DType dtype) {
  if (auto same = same_type_array_bytes(value, dtype)) return std::move(*same);
  std::vector<PyRef> leaves;
  if (!collect_leaf_objects(value, leaves, leaf_limit(spec))) return py_error();
  std::vector<std::byte> bytes;
  bytes.reserve(leaves.size() * spaces::element_size(dtype));
  for (const PyRef& leaf : leaves) {
    auto scalar = plain_leaf_scalar(leaf.get(), dtype);
    if (!scalar) return py_error();
    spaces::push_scalar(bytes, *scalar, dtype);
  }
  return base::SharedBytes::from_vector(std::move(bytes));
}

// One leaf more for the walk, or ValueError once it holds more than `limit`.
PyResult<void> push_leaf(PyObject* leaf, std::vector<PyRef>& out, std::size_t limit) {
  if (out.size() >= limit) {
    return raise(PyExc_ValueError, fmt::format("array-like value has more than {} elements", limit));
  }
  out.push_back(PyRef::borrow(leaf));
  return {};
}

// Whether an error raised while asking an object for its iterator says
// something about the interpreter rather than the object: those are raised,
// while any other makes the object a leaf.
bool interpreter_limit_error() {
  return PyErr_ExceptionMatches(PyExc_RecursionError) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
         !PyErr_ExceptionMatches(PyExc_Exception);
}

PyResult<void> collect_leaf_items(PyObject* value, std::vector<PyRef>& out, std::size_t limit);

}  // namespace

// The walk reads each element of an array through tolist() as a Python
// number and writes it back as the spec's type. When the array's elements
// already are of that type, the round trip returns each element's bytes (a
// bool as 0 or 1; a float32 NaN would come back quieted, but every kind
// reads a NaN the same whatever its bits: a Box refuses it, MultiBinary
// and MultiDiscrete map it to one value), so those bytes are taken from the
// array's C-ordered buffer instead of one Python object per element. Only
// NumPy's own array type qualifies: a subclass may answer tolist() with
// anything.
std::optional<SameTypeArray> same_type_array(PyObject* value, DType dtype,
                                             std::optional<std::span<const std::int64_t>> shape) {
  if (std::string_view(Py_TYPE(value)->tp_name) != "numpy.ndarray") return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<SameTypeArray> array;
  const bool shaped = !shape || std::equal(view.shape, view.shape + view.ndim, shape->begin(), shape->end());
  if (shaped && buffer_element_type(view) == dtype) {
    const auto len = static_cast<std::size_t>(view.len);
    // Copied, never referenced: an environment may hand out one array and
    // write the next observation into it while this one is still being sent.
    // Not zero-filled first; a large one is copied by several threads into
    // memory that the previous large one left faulted in.
    std::shared_ptr<std::byte> room = base::buffer_for_overwrite(len);
    base::gather_copy(std::span<const std::byte>(static_cast<const std::byte*>(view.buf), len), room.get());
    if (dtype == DType::Bool) {
      for (std::byte* flag = room.get(); flag != room.get() + len; ++flag) {
        *flag = *flag != std::byte{0} ? std::byte{1} : std::byte{0};
      }
    }
    std::byte* data = room.get();
    array.emplace();
    array->bytes = base::SharedBytes(std::shared_ptr<const void>(std::move(room)), data, len);
    array->shape.assign(view.shape, view.shape + view.ndim);
  }
  PyBuffer_Release(&view);
  return array;
}

PyResult<std::size_t> spec_element_count(const spaces::SpaceSpec& spec) {
  std::uint64_t count = 1;
  for (const std::int64_t dim : spec.shape) {
    if (dim < 0) return raise(PyExc_ValueError, fmt::format("negative shape dimension: {}", dim));
    const auto size = static_cast<std::uint64_t>(dim);
    if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size) {
      return raise(PyExc_OverflowError, "space element count overflows 64 bits");
    }
    count *= size;
  }
  return static_cast<std::size_t>(count);
}

PyResult<base::SharedBytes> encode_array_leaf(PyObject* value, const spaces::SpaceSpec& spec,
                                              bool native_values) {
  auto tensor_class = tensor_type();
  if (!tensor_class) return py_error();
  if (PyObject_TypeCheck(value, *tensor_class)) return tensor_leaf_bytes(tensor_of(value), spec);
  const DType dtype = leaf_dtype(spec.dtype);
  if (!native_values) {
    if (PyRef numpy = import_numpy_or_none()) return numpy_leaf_bytes(numpy.get(), value, dtype);
  }
  return plain_leaf_bytes(value, spec, dtype);
}

PyResult<void> collect_leaf_objects(PyObject* value, std::vector<PyRef>& out, std::size_t limit) {
  // Exact numbers are leaves with nothing to look up: the common case of a
  // long nested list of floats.
  if (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value)) {
    return push_leaf(value, out, limit);
  }
  if (PyDict_Check(value)) return raise(PyExc_TypeError, "array-like values cannot be dicts");
  if (PyUnicode_Check(value) || PyBytes_Check(value)) return push_leaf(value, out, limit);
  // A list that holds itself, or an iterable that yields ever deeper
  // iterables, ends here as RecursionError instead of overflowing the stack.
  auto guard = RecursionGuard::enter(" while reading an array-like value");
  if (!guard) return py_error();
  return collect_leaf_items(value, out, limit);
}

namespace {

PyResult<void> collect_leaf_items(PyObject* value, std::vector<PyRef>& out, std::size_t limit) {
  if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) {
    auto tolist = lookup_attr(value, interned<"tolist">());
    if (!tolist) return py_error();
    if (*tolist) {
      PyRef listed = PyRef::steal(PyObject_CallNoArgs(tolist->get()));
      if (!listed) return py_error();
      return collect_leaf_objects(listed.get(), out, limit);
    }
  }
  if (PyList_Check(value)) {
    // Item code may shrink the list while it is walked: read the length
    // again before each item, never past the length the walk began with.
    const Py_ssize_t initial = PyList_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(value); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(value, i));
      if (!collect_leaf_objects(item.get(), out, limit)) return py_error();
    }
    return {};
  }
  if (PyTuple_Check(value)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
      if (!collect_leaf_objects(PyTuple_GET_ITEM(value, i), out, limit)) return py_error();
    }
    return {};
  }
  auto iter_attr = lookup_attr(value, interned<"__iter__">());
  if (!iter_attr) return py_error();
  if (*iter_attr) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
      if (interpreter_limit_error()) return py_error();
      PyErr_Clear();
      return push_leaf(value, out, limit);
    }
    bool yielded = false;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      yielded = true;
      if (!collect_leaf_objects(item.get(), out, limit)) return py_error();
    }
    if (PyErr_Occurred()) return py_error();
    if (!yielded) return push_leaf(value, out, limit);
    return {};
  }
  return push_leaf(value, out, limit);
}

}  // namespace
}  // namespace tavrel::python
