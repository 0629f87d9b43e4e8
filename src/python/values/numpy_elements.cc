/*
 * Copies a one-dimensional NumPy array straight into a C++ vector through the buffer protocol,
 * without making a Python object per element. An array of another type, rank or layout gives
 * nullopt with no Python error left pending.
 */
#include "python/values/numpy_elements.h"

#include <cstring>
#include <string_view>
#include <type_traits>

#include "python/tensor/buffer_tensor.h"
#include "spaces/dtype.h"

namespace tavrel::python {
namespace {

template <class T>
std::optional<std::vector<T>> elements_of(PyObject* object, spaces::DType dtype) {
  // Compares the type's own name, so an ndarray subclass with a different name is turned down.
  if (std::string_view(Py_TYPE(object)->tp_name) != "numpy.ndarray") return std::nullopt;
  Py_buffer view;
  // A strided view such as a[::2] is refused here, which is what lets the loop step by sizeof(T).
  if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::vector<T>> elements;
  if (view.ndim == 1 && buffer_element_type(view) == dtype) {
    const auto count = static_cast<std::size_t>(view.shape[0]);
    const auto* data = static_cast<const unsigned char*>(view.buf);
    elements.emplace();
    elements->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if constexpr (std::is_same_v<T, bool>) {
        elements->push_back(data[i] != 0);  // what a NumPy bool's truth reads
      } else {
        T value;
        // memcpy reads the element without requiring the buffer to be aligned for T.
        std::memcpy(&value, data + i * sizeof(T), sizeof(T));
        elements->push_back(value);
      }
    }
  }
  PyBuffer_Release(&view);
  return elements;
}

}  // namespace

std::optional<std::vector<double>> numpy_float64_elements(PyObject* object) {
  return elements_of<double>(object, spaces::DType::Float64);
}

std::optional<std::vector<bool>> numpy_bool_elements(PyObject* object) {
  return elements_of<bool>(object, spaces::DType::Bool);
}

std::optional<std::vector<std::int64_t>> numpy_int64_elements(PyObject* object) {
  return elements_of<std::int64_t>(object, spaces::DType::Int64);
}

}  // namespace tavrel::python
