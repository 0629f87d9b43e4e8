#include "python/tensor/tensor_build.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "python/core/arg_convert.h"
#include "python/tensor/tensor_object.h"
#include "spaces/tensor_error.h"

namespace tavrel::python {
namespace {

constexpr std::string_view kByteRangeText = "out of range integral type conversion attempted";

// The object as a list of byte values (step 2.2 of the constructor).
PyResult<std::vector<std::byte>> byte_values(PyObject* object) {
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::byte*>(PyByteArray_AS_STRING(object));
    return std::vector<std::byte>(data, data + PyByteArray_GET_SIZE(object));
  }
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(object));
    return std::vector<std::byte>(data, data + PyBytes_GET_SIZE(object));
  }
  auto items = sequence_items(object);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(owned.get());
  PyObject** item = PySequence_Fast_ITEMS(owned.get());
  std::vector<std::byte> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    auto value = convert_int64(item[i]);
    if (!value) return py_error();
    if (*value < 0 || *value > 255) return raise(PyExc_OverflowError, kByteRangeText);
    bytes.push_back(static_cast<std::byte>(*value));
  }
  return bytes;
}

}  // namespace

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

PyResult<spaces::DType> dtype_from_name(std::string_view name) {
  const spaces::DType dtype = spaces::parse_dtype(name);
  if (dtype == spaces::DType::Invalid) return raise(PyExc_ValueError, fmt::format("unsupported tensor dtype {}", name));
  return dtype;
}

PyResult<spaces::Tensor> build_tensor(std::span<const std::byte> bytes, std::vector<std::int64_t> shape,
                                      std::string_view dtype_name) {
  auto dtype = dtype_from_name(dtype_name);
  if (!dtype) return py_error();
  const std::string shown = shape_text(shape);
  auto tensor = spaces::tensor_from_bytes(bytes, std::move(shape), *dtype);
  if (tensor) return std::move(*tensor);
  const spaces::TensorError& error = tensor.error();
  if (const auto* mismatch = std::get_if<spaces::TensorError::ByteLengthMismatch>(&error.value)) {
    return raise(PyExc_ValueError,
                 fmt::format("tensor byte length mismatch: expected {} bytes for shape {} and dtype {}, got {}",
                             mismatch->expected, shown, dtype_name, mismatch->actual));
  }
  if (error.is<spaces::TensorError::Overflow>()) return raise(PyExc_OverflowError, "tensor element count overflow");
  return raise(PyExc_ValueError, spaces::fmt_tensor_error(error));
}

PyResult<PyRef> py_tensor_from_bytes(std::vector<std::byte> data, std::vector<std::int64_t> shape,
                                     std::string_view dtype_name) {
  auto tensor = build_tensor(data, std::move(shape), dtype_name);
  data = {};
  if (!tensor) return py_error();
  return py_tensor_new(std::move(*tensor));
}

PyResult<std::span<const std::byte>> tensor_bytes_from_object(PyObject* buffer, PyRef& hold,
                                                              std::vector<std::byte>& storage) {
  if (PyBytes_Check(buffer)) {
    return std::span(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(buffer)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(buffer)));
  }
  // Anything that exports a buffer (bytearray, memoryview, a NumPy array of
  // any element type) gives its raw bytes in C order, in place when they
  // lie that way: reading it as a sequence of byte values would take one
  // Python object per element, and misread every element wider than a byte.
  if (PyObject_CheckBuffer(buffer)) {
    hold = PyRef::steal(PyMemoryView_FromObject(buffer));
    if (!hold) return py_error();
    const Py_buffer& view = *PyMemoryView_GET_BUFFER(hold.get());
    if (PyBuffer_IsContiguous(&view, 'C')) {
      return std::span(static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len));
    }
    storage.resize(static_cast<std::size_t>(view.len));
    if (PyBuffer_ToContiguous(storage.data(), &view, view.len, 'C') != 0) return py_error();
    return std::span<const std::byte>(storage);
  }
  if (auto values = byte_values(buffer)) {
    storage = std::move(*values);
    return std::span<const std::byte>(storage);
  }
  PyErr_Clear();
  PyRef method = PyRef::steal(PyObject_GetAttrString(buffer, "tobytes"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_error();
    PyErr_Clear();
    return raise(PyExc_TypeError, kNotTensorBytesText);
  }
  hold = PyRef::steal(PyObject_CallNoArgs(method.get()));
  if (!hold) return py_error();
  if (PyBytes_Check(hold.get())) {
    return std::span(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(hold.get())),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(hold.get())));
  }
  auto values = byte_values(hold.get());
  if (!values) return py_error();
  storage = std::move(*values);
  return std::span<const std::byte>(storage);
}

}  // namespace tavrel::python
