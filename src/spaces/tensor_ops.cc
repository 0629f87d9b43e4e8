/*
 * Builds new tensors by stacking, reshaping and unstacking, with size arithmetic checked before
 * storage is built or offsets are used. Stack joins its inputs into one aligned buffer; reshape
 * first settles the target shape, then either reuses the storage or gathers the elements into C
 * order; unstack computes a byte offset per row over the shared storage. Each result goes through
 * tensor_new, whose errors are passed on to the caller.
 */
#include "spaces/tensor_ops.h"

#include <algorithm>
#include <utility>

#include "spaces/tensor_gather.h"
#include "spaces/tensor_size_math.h"

namespace tavrel::spaces {
namespace {

// Wraps one error case so that it converts to the failed state of an expected holding whichever
// value type the calling function returns.
template <class Case>
std::unexpected<TensorError> fail(Case error) {
  return std::unexpected(TensorError{TensorError::Case{error}});
}

// The final shape of a reshape, -1 resolved, or the first check that fails.
std::expected<std::vector<std::int64_t>, TensorError> resolve_shape(
    std::uint64_t count, std::span<const std::int64_t> new_shape) {
  // The -1 entries are counted up front, so two of them are reported even when another entry is a
  // bad negative.
  const auto holes = std::count(new_shape.begin(), new_shape.end(), -1);
  if (holes > 1) return fail(TensorError::AmbiguousReshape{});
  std::vector<std::int64_t> shape(new_shape.begin(), new_shape.end());
  if (holes == 1) {
    std::vector<std::int64_t> known;
    for (std::int64_t dim : new_shape) {
      if (dim == -1) continue;
      if (dim < 0) return fail(TensorError::NegativeDim{dim});
      known.push_back(dim);
    }
    // The product leaves out the -1. When -1 stands alone nothing is left and the product is 1, so
    // the whole element count goes to that axis.
    auto product = checked_product(known);
    if (!product) return std::unexpected(product.error());
    // The zero test must come first, since it keeps the remainder and the later division from
    // dividing by zero. Six elements into [4, -1] leave a remainder of 2 and fail; into [-1, 2]
    // they divide evenly and give 3.
    if (*product == 0 || count % *product != 0) {
      return fail(TensorError::NumelMismatch{count, *product});
    }
    *std::find(shape.begin(), shape.end(), -1) = static_cast<std::int64_t>(count / *product);
    return shape;
  }
  // Signs are checked before multiplying because checked_product casts each dimension to unsigned,
  // where a negative one would turn into a huge number.
  if (auto ok = check_dims_non_negative(shape); !ok) return std::unexpected(ok.error());
  auto product = checked_product(shape);
  if (!product) return std::unexpected(product.error());
  if (*product != count) return fail(TensorError::NumelMismatch{count, *product});
  return shape;
}

}  // namespace

std::expected<Tensor, TensorError> stack(std::span<const Tensor> tensors) {
  if (tensors.empty()) return fail(TensorError::EmptyStack{});
  const Tensor& first = tensors.front();
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    // The first tensor is compared with itself at i = 0, which passes, so a reported index is 1 or
    // more. Once the loop ends, the first tensor's byte size holds for the whole list.
    if (tensors[i].dtype() != first.dtype() || tensors[i].shape() != first.shape()) {
      return fail(TensorError::StackMismatch{i});
    }
  }
  // Computed before the buffer is built, so an overflow is reported without attempting the
  // concatenation. Eight tensors of 2^61 bytes need 2^64, one more than 64 bits can hold.
  auto total = checked_mul(tensors.size(), tensor_nbytes(first));
  if (!total) return fail(TensorError::Overflow{});

  std::vector<std::int64_t> shape;
  shape.reserve(first.rank() + 1);
  shape.push_back(static_cast<std::int64_t>(tensors.size()));
  shape.insert(shape.end(), first.shape().begin(), first.shape().end());
  // Absent strides mean C order, which fits because the parts are laid end to end along the new
  // first axis.
  return tensor_new(storage_concat_aligned(tensors, *total), first.dtype(), std::move(shape),
                    std::nullopt, 0);
}

std::expected<Tensor, TensorError> tensor_reshape(const Tensor& tensor,
                                                  std::span<const std::int64_t> new_shape) {
  // The shape is settled before the contiguity test, so a bad request fails without gathering
  // anything.
  auto shape = resolve_shape(numel(tensor), new_shape);
  if (!shape) return std::unexpected(shape.error());
  // Contiguous elements already lie in C order, so a new shape with the same count describes the
  // same bytes. The byte offset has to be carried over, because the tensor may start partway into
  // its storage.
  if (tensor_is_contiguous(tensor)) {
    return tensor_new(tensor.storage(), tensor.dtype(), std::move(*shape), std::nullopt,
                      tensor.byte_offset());
  }
  return tensor_new(storage_gather_aligned(tensor, tensor_nbytes(tensor)), tensor.dtype(),
                    std::move(*shape), std::nullopt, 0);
}

std::expected<std::vector<Tensor>, TensorError> unstack(const Tensor& tensor) {
  if (tensor.rank() == 0) return fail(TensorError::UnstackScalar{});
  const auto& shape = tensor.shape();
  const std::uint64_t rows = static_cast<std::uint64_t>(shape.front());
  const std::uint64_t elem = element_size(tensor.dtype());
  // For a rank 1 tensor this is empty, so its rows are rank 0 tensors of one element.
  std::vector<std::int64_t> row_shape(shape.begin() + 1, shape.end());
  std::optional<std::vector<std::int64_t>> row_strides;

  // The first-axis stride in elements. For C order it is the product of the
  // other dimensions, taken directly: going through contiguous_strides could
  // overflow on an empty tensor's intermediate strides.
  std::uint64_t row_elems = 0;
  // Explicit strides give the row step directly: shape [3, 2] with strides {1, 3} steps one
  // element per row and leaves each row with stride 3. Without them, row_strides stays empty and
  // the rows are C order too; an Int32 [3, 2] then steps two elements, or 8 bytes.
  if (tensor.strides()) {
    row_elems = static_cast<std::uint64_t>(tensor.strides()->front());
    row_strides.emplace(tensor.strides()->begin() + 1, tensor.strides()->end());
  } else {
    auto product = checked_product(row_shape);
    if (!product) return std::unexpected(product.error());
    row_elems = *product;
  }

  std::vector<Tensor> out;
  out.reserve(rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    // i * stride stays within the view's span for every row that exists;
    // checked anyway, since a lone row may carry an arbitrary stride.
    auto elems = checked_mul(i, row_elems);
    // Each step runs only if the one before it fitted, so an overflow anywhere in the chain leaves
    // the final offset empty.
    auto bytes = elems ? checked_mul(*elems, elem) : std::nullopt;
    auto offset = bytes ? checked_add(tensor.byte_offset(), *bytes) : std::nullopt;
    if (!offset) return fail(TensorError::Overflow{});
    // The shape and strides are passed without moving them, because later rows use the same ones.
    auto row = tensor_new(tensor.storage(), tensor.dtype(), row_shape, row_strides, *offset);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace tavrel::spaces
