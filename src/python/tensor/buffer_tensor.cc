/*
 * Turns any object that exposes its elements through a buffer or `__array__` into a native tensor.
 * tensor_from_array_like obtains a memoryview, maps its format and item size to a DType, then
 * either shares the memory or flattens it into a fresh vector. The memoryview reference is what
 * holds shared memory alive, so on that path it passes from the PyRef to the tensor's storage.
 * Failures travel as a set Python exception beside an empty PyResult.
 */
#include "python/tensor/buffer_tensor.h"

#include <bit>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/shared_bytes.h"
#include "python/core/py_attr.h"
#include "python/core/py_ref.h"
#include "python/tensor/tensor_build.h"
#include "spaces/tensor_error.h"

namespace tavrel::python {
namespace {

using spaces::DType;

// Chosen by width because the same struct code differs between platforms: "l" is 8 bytes on 64-bit
// Linux, giving Int64, but 4 on Windows, giving Int32.
std::optional<DType> integer_of_size(std::size_t size, bool is_signed) {
  switch (size) {
    case 1: return is_signed ? DType::Int8 : DType::Uint8;
    case 2: return is_signed ? DType::Int16 : DType::Uint16;
    case 4: return is_signed ? DType::Int32 : DType::Uint32;
    case 8: return is_signed ? DType::Int64 : DType::Uint64;
    default: return std::nullopt;
  }
}

// The memoryview over `object`'s buffer, or over that of its __array__().
PyResult<PyRef> array_view(PyObject* object) {
  // The buffer wins over `__array__`, the same order as is_array_like, so an object with both
  // never has its `__array__` called.
  if (PyObject_CheckBuffer(object)) return PyRef::steal(PyMemoryView_FromObject(object));
  auto method = lookup_attr(object, interned<"__array__">());
  if (!method) return py_error();
  if (!*method) {
    return raise(PyExc_TypeError, fmt::format("'{}' object is not an array", Py_TYPE(object)->tp_name));
  }
  PyRef array = PyRef::steal(PyObject_CallNoArgs(method->get()));
  if (!array) return py_error();
  // The memoryview takes its own reference to the array, so `array` may be dropped on return.
  return PyRef::steal(PyMemoryView_FromObject(array.get()));
}

}  // namespace

std::optional<DType> buffer_element_type(const Py_buffer& view) {
  if (std::endian::native != std::endian::little || view.format == nullptr) return std::nullopt;
  std::string_view format(view.format);
  // The empty check guards front(). A ">" or "!" marker is left in place, so ">i" still has two
  // characters and fails the length test below.
  if (!format.empty() && (format.front() == '@' || format.front() == '=' || format.front() == '<')) {
    format.remove_prefix(1);
  }
  if (format.size() != 1) return std::nullopt;
  const auto size = static_cast<std::size_t>(view.itemsize);
  // Accepts a fixed-width type only when the exporter's item size agrees: "f" with itemsize 4
  // gives Float32, with any other size nothing.
  const auto sized = [size](DType type) -> std::optional<DType> {
    return spaces::element_size(type) == size ? std::optional<DType>(type) : std::nullopt;
  };
  switch (format.front()) {
    case '?': return sized(DType::Bool);
    case 'b': case 'h': case 'i': case 'l': case 'q': return integer_of_size(size, true);
    case 'B': case 'H': case 'I': case 'L': case 'Q': return integer_of_size(size, false);
    case 'e': return sized(DType::Float16);
    case 'f': return sized(DType::Float32);
    case 'd': return sized(DType::Float64);
    default: return std::nullopt;
  }
}

PyResult<bool> is_array_like(PyObject* object) {
  if (PyObject_CheckBuffer(object)) return true;
  auto method = lookup_attr(object, interned<"__array__">());
  if (!method) return py_error();
  return static_cast<bool>(*method);
}

PyResult<spaces::Tensor> tensor_from_array_like(PyObject* object) {
  auto view_object = array_view(object);
  if (!view_object) return py_error();
  const Py_buffer& view = *PyMemoryView_GET_BUFFER(view_object->get());
  const std::optional<DType> dtype = buffer_element_type(view);
  if (!dtype) {
    return raise(PyExc_TypeError, fmt::format("array element format '{}' has no tensor dtype",
                                              view.format != nullptr ? view.format : "B"));
  }
  std::vector<std::int64_t> shape(view.shape, view.shape + view.ndim);
  const auto length = static_cast<std::size_t>(view.len);
  std::optional<std::expected<spaces::Tensor, spaces::TensorError>> tensor;
  if (PyBuffer_IsContiguous(&view, 'C')) {
    // The view keeps the exporter's memory valid; the last holder of the
    // tensor's storage lets it go, from any thread (release_reference).
    std::shared_ptr<const void> owner(view_object->release(), [](const void* view_ref) {
      release_reference(static_cast<PyObject*>(const_cast<void*>(view_ref)));
    });
    tensor.emplace(spaces::tensor_from_shared(
        base::SharedBytes(std::move(owner), static_cast<const std::byte*>(view.buf), length), std::move(shape),
        *dtype));
  } else {
    std::vector<std::byte> bytes(length);
    // Reached for layouts such as a transposed or stepped view. The elements are packed without
    // gaps, so view.len bytes are enough.
    if (PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C') != 0) return py_error();
    tensor.emplace(spaces::tensor_from_vec(std::move(bytes), std::move(shape), *dtype));
  }
  if (!*tensor) return raise(PyExc_ValueError, spaces::fmt_tensor_error(tensor->error()));
  return std::move(**tensor);
}

}  // namespace tavrel::python
