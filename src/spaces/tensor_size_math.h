// Checked size arithmetic for tensors: every size derived from shapes,
// strides and element sizes is computed here so that an overflow becomes
// TensorError::Overflow instead of a wrapped, too-small number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "spaces/tensor_error.h"

namespace tavrel::spaces {

// a * b, or nullopt when it does not fit 64 unsigned bits.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a + b, or nullopt when it does not fit 64 unsigned bits.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The first negative entry as NegativeDim, else nothing.
inline std::expected<void, TensorError> check_dims_non_negative(
    std::span<const std::int64_t> shape) {
  for (std::int64_t dim : shape) {
    if (dim < 0) return std::unexpected(TensorError{TensorError::NegativeDim{dim}});
  }
  return {};
}

// The product of non-negative dimensions (1 for none); Overflow when the
// running product leaves 64 unsigned bits.
inline std::expected<std::uint64_t, TensorError> checked_product(
    std::span<const std::int64_t> dims) {
  std::uint64_t product = 1;
  for (std::int64_t dim : dims) {
    auto next = checked_mul(product, static_cast<std::uint64_t>(dim));
    if (!next) return std::unexpected(TensorError{TensorError::Overflow{}});
    product = *next;
  }
  return product;
}

}  // namespace tavrel::spaces
