/*
 * Makes a Tensor object from a buffer that already holds the elements. A length that matches the
 * shape lets the buffer move into the tensor's storage; otherwise the bytes go through
 * build_tensor.
 */
#include "python/values/filled_tensor.h"

#include <limits>
#include <span>
#include <utility>

#include "python/tensor/tensor_build.h"
#include "python/tensor/tensor_object.h"
#include "python/values/dtype_names.h"
#include "spaces/storage.h"
#include "spaces/tensor.h"

namespace tavrel::python {
namespace {

// Whether `length` bytes are exactly a C-ordered tensor of `shape` and `type`.
bool bytes_fill_shape(std::span<const std::int64_t> shape, spaces::DType type, std::size_t length) {
  // Starting at the element size makes an empty shape one element: float32 needs 4 bytes for {}
  // and 24 for {2, 3}.
  std::uint64_t total = spaces::element_size(type);
  for (const std::int64_t dim : shape) {
    if (dim < 0) return false;
    const auto size = static_cast<std::uint64_t>(dim);
    // Dividing first catches a product that would wrap around; a zero dimension skips the division
    // and makes the total 0.
    if (size != 0 && total > std::numeric_limits<std::uint64_t>::max() / size) return false;
    total *= size;
  }
  return total == length;
}

}  // namespace

PyResult<PyRef> py_tensor_from_filled(spaces::AlignedBytes bytes, std::vector<std::int64_t> shape,
                                      spaces::DType dtype) {
  const spaces::DType type = leaf_dtype(dtype);
  if (!bytes_fill_shape(shape, type, bytes.len())) {
    // The constructor's own error for these bytes and this shape.
    auto built = build_tensor(bytes.data(), std::move(shape), dtype_numpy_name(type));
    if (!built) return py_error();
    return py_tensor_new(std::move(*built));
  }
  auto tensor = spaces::tensor_new(spaces::Storage::aligned(std::move(bytes)), type, std::move(shape), std::nullopt, 0);
  if (!tensor) return raise(PyExc_ValueError, spaces::fmt_tensor_error(tensor.error()));
  return py_tensor_new(std::move(*tensor));
}

}  // namespace tavrel::python
