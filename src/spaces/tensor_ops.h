// Tensor operations that make new tensors from old ones: stack, reshape and
// unstack. None changes its input; reshape of a contiguous tensor and
// unstack share the storage and copy no element data.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "spaces/tensor.h"
#include "spaces/tensor_error.h"

namespace tavrel::spaces {

// A tensor of shape [n, common shape...] holding the tensors' elements in
// list order, in a new Aligned storage, C order, byte offset 0. Fails with
// EmptyStack for no tensors; StackMismatch naming the first tensor whose
// dtype or shape differs from the first one's; Overflow when n times the
// first tensor's byte size does not fit.
std::expected<Tensor, TensorError> stack(std::span<const Tensor> tensors);

// The same elements in C order under `new_shape`, in which one entry may be
// -1 (inferred). Checks, first failure returned: more than one -1
// (AmbiguousReshape, before anything else); with one -1, any other negative
// entry (NegativeDim), the product of the other entries fitting (Overflow),
// and that product being non-zero and dividing numel (NumelMismatch naming
// numel and the product, so a 0 beside a -1 always fails); without -1,
// negative entries (NegativeDim) and the product fitting (Overflow); finally
// the product equal to numel (NumelMismatch). A contiguous tensor is reshaped
// in place: same storage, same byte offset, no strides. Any other tensor is
// gathered into a new Aligned storage at byte offset 0.
std::expected<Tensor, TensorError> tensor_reshape(const Tensor& tensor,
                                                  std::span<const std::int64_t> new_shape);

// The rows along the first axis, in order, each sharing the tensor's storage:
// shape without the first dimension, strides without their first entry (when
// explicit), byte offset advanced by one row step per row. UnstackScalar for
// rank 0; an empty list for a first dimension of 0.
std::expected<std::vector<Tensor>, TensorError> unstack(const Tensor& tensor);

}  // namespace tavrel::spaces
