// Tensor objects over buffers the codecs fill themselves: the storage the
// `Tensor` constructor would copy bytes into, filled in place, so a result
// built from values costs one allocation and one copy of its elements.
#pragma once

#include <cstdint>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/aligned_bytes.h"
#include "spaces/dtype.h"

namespace tavrel::python {

// A new Tensor of `shape` and `dtype` (Unspecified read as float32) owning
// `bytes`, as `py_tensor_from_bytes` would make it from a copy of them; when
// the bytes do not fit the shape, that function's error for them.
PyResult<PyRef> py_tensor_from_filled(spaces::AlignedBytes bytes, std::vector<std::int64_t> shape,
                                      spaces::DType dtype);

}  // namespace tavrel::python
