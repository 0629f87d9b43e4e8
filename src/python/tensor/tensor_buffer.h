// A Tensor through the buffer protocol (read-only, zero-copy) and the NumPy
// array protocol built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/python_api.h"
#include "spaces/tensor.h"

namespace tavrel::python {

inline constexpr std::string_view kByteStridesOverflowText = "tensor byte strides overflow";

// The tensor's element strides times its item size, or nullopt on overflow.
std::optional<std::vector<std::int64_t>> tensor_byte_strides(const spaces::Tensor& tensor);

// The buffer slots of the class. Acquire refuses writable requests
// (BufferError "Tensor buffer is read-only") and, for a tensor that is not
// C-contiguous, requests without strides (BufferError "tensor is not
// C-contiguous; the buffer request requires strides"); the view keeps the
// object alive and owns its shape, strides and format until release.
int tensor_getbuffer(PyObject* self, Py_buffer* view, int flags);
void tensor_releasebuffer(PyObject* self, Py_buffer* view);

// Tensor.__array__(dtype=None, copy=None): NumPy's asarray (or array when
// copy is given) over a memoryview of the tensor.
PyObject* tensor_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tavrel::python
