// Tensor: a typed, shaped, optionally strided view over a shared Storage.
//
// A tensor is a value: no operation changes one or its storage in place, and
// the only way to make one is through the checked constructors below, so
// every Tensor in hand satisfies: dtype specified; strides (when present) one
// per dimension and non-negative; dimensions non-negative; every size from
// shape, strides and element size fits 64 unsigned bits; and every byte the
// view can touch lies inside the storage's data. Element (i0, ..., ik) lives
// at byte_offset + element_size * sum(i_j * stride_j); absent strides mean C
// order (last axis fastest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/shared_bytes.h"
#include "spaces/dtype.h"
#include "spaces/storage.h"
#include "spaces/tensor_error.h"

namespace tavrel::spaces {

class Tensor;

// The general constructor that every tensor-making operation goes through.
// Checks, first failure returned: dtype specified (UnspecifiedDtype; the
// non-type DType::Invalid counts as unspecified); strides, when given, one per
// dimension (StrideRankMismatch) and each non-negative (NegativeStride, first
// offender); dimensions non-negative (NegativeDim, first offender) with a
// running product that fits (Overflow); the byte span the view touches fits
// (Overflow): 0 for no elements, numel * element_size without strides,
// (sum((dim_j - 1) * stride_j) + 1) * element_size with them; and the span
// lies inside the storage from byte_offset (OutOfBounds, also when the offset
// alone is past the end with no elements). On failure the storage share is
// released.
std::expected<Tensor, TensorError> tensor_new(Storage storage, DType dtype,
                                              std::vector<std::int64_t> shape,
                                              std::optional<std::vector<std::int64_t>> strides,
                                              std::uint64_t byte_offset);

class Tensor {
 public:
  const Storage& storage() const { return storage_; }
  DType dtype() const { return dtype_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  // Element strides, or nullopt for C order.
  const std::optional<std::vector<std::int64_t>>& strides() const { return strides_; }
  // Where element [0, ..., 0] begins inside the storage's data.
  std::uint64_t byte_offset() const { return byte_offset_; }
  std::size_t rank() const { return shape_.size(); }

 private:
  friend std::expected<Tensor, TensorError> tensor_new(
      Storage, DType, std::vector<std::int64_t>, std::optional<std::vector<std::int64_t>>,
      std::uint64_t);

  Tensor(Storage storage, DType dtype, std::vector<std::int64_t> shape,
         std::optional<std::vector<std::int64_t>> strides, std::uint64_t byte_offset)
      : storage_(std::move(storage)),
        dtype_(dtype),
        shape_(std::move(shape)),
        strides_(std::move(strides)),
        byte_offset_(byte_offset) {}

  Storage storage_;
  DType dtype_;
  std::vector<std::int64_t> shape_;
  std::optional<std::vector<std::int64_t>> strides_;
  std::uint64_t byte_offset_;
};

// Copies `bytes` into a new Aligned storage as a C-order tensor at offset 0.
// Checks, in order: dtype specified (UnspecifiedDtype); dimensions
// non-negative (NegativeDim, first offender); numel and numel * element_size
// fit (Overflow); bytes.size() equals that size (ByteLengthMismatch). Copies
// only after every check passed.
std::expected<Tensor, TensorError> tensor_from_bytes(std::span<const std::byte> bytes,
                                                     std::vector<std::int64_t> shape,
                                                     DType dtype);

// Same checks as tensor_from_bytes, then takes the vector over as an Adopted
// storage without copying (the data pointer is kept). On failure the vector
// is released.
std::expected<Tensor, TensorError> tensor_from_vec(std::vector<std::byte>&& bytes,
                                                   std::vector<std::int64_t> shape,
                                                   DType dtype);

// Same checks as tensor_from_bytes, then shares `bytes` as an Adopted storage
// without copying; the tensor keeps their owner alive.
std::expected<Tensor, TensorError> tensor_from_shared(base::SharedBytes bytes,
                                                      std::vector<std::int64_t> shape,
                                                      DType dtype);

// Product of the shape; 1 for rank 0. Never overflows for a built tensor.
std::uint64_t numel(const Tensor& tensor);
// numel * element_size. Never overflows for a built tensor.
std::uint64_t tensor_nbytes(const Tensor& tensor);

// C-order element strides of non-negative dimensions: the last is 1, each
// other is the next stride times the next dimension; empty for rank 0.
// Overflow when a stride does not fit a signed 64-bit integer (for a built
// tensor's shape only possible when some other dimension is 0).
std::expected<std::vector<std::int64_t>, TensorError> contiguous_strides(
    std::span<const std::int64_t> shape);

// The explicit strides, else contiguous_strides of the shape.
std::expected<std::vector<std::int64_t>, TensorError> tensor_strides(const Tensor& tensor);

// Whether the elements lie in C order without gaps. True without strides;
// otherwise, from the last axis to the first with an expected stride of 1:
// size-1 axes are skipped, a size-0 axis means true (empty is contiguous), a
// stride other than the expected one means false, else the expected stride
// grows by the axis size. The byte offset plays no part.
bool tensor_is_contiguous(const Tensor& tensor);

// "Tensor { storage: Storage(...), dtype: Float32, shape: [2, 3],
// strides: None, byte_offset: 0 }"; explicit strides show as "Some([3, 1])".
std::string debug_render(const Tensor& tensor);

}  // namespace tavrel::spaces
