// Tensors out of numbers: typed construction with exact integer checks,
// dtype casts, 8-bit and float32 construction, and element gathering.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "spaces/bytes.h"
#include "spaces/dtype.h"
#include "spaces/tensor.h"

namespace tavrel::adapters {

// A tensor of `dtype` and `shape` holding `values` in row-major order.
// For bool and the integer types each value, in order, must be integral
// ("cannot cast non-integral value {plain} to {dtype name}", infinities and
// NaN included), is saturated to a signed 64-bit integer and must lie in the
// type's range (the scalar codec's "value {} is out of range for {}" with the
// saturated integer: 1e300 to int32 reports 9223372036854775807). Float types
// take the values rounded to their width. An element count that does not
// match the shape fails with the tensor error's text. Nothing partial is
// returned.
std::expected<spaces::Tensor, std::string> tensor_from_f64(std::vector<double> values,
                                                           std::vector<std::int64_t> shape,
                                                           spaces::DType dtype);

// A float32 tensor of shape [values.size()].
spaces::Tensor tensor_from_f32(std::span<const float> values);

// A uint8 tensor of `shape` over `bytes`, taken over without copying; fails
// with the tensor error's text when the shape does not hold bytes.size()
// elements (a defect of the caller).
std::expected<spaces::Tensor, std::string> tensor_from_u8(spaces::Bytes bytes,
                                                          std::vector<std::int64_t> shape);

// `tensor` as `dtype`. The same dtype gives a copy sharing storage, shape,
// strides and byte offset (no byte is copied); any other goes through
// tensor_to_f64 and tensor_from_f64, so integer targets refuse fractional and
// out-of-range values instead of truncating or wrapping.
std::expected<spaces::Tensor, std::string> cast_tensor(const spaces::Tensor& tensor,
                                                       spaces::DType dtype);

// A new tensor of the source's dtype and `shape` whose element j is the
// source's row-major element indices[j]. (spaces::gather_elements is a
// different operation: it lays a tensor out in row-major order.) Callers
// derive both arguments from the source's own shape; an index past the
// source's elements or a shape of another element count is refused with a
// text rather than read out of bounds.
std::expected<spaces::Tensor, std::string> gather_elements(const spaces::Tensor& source,
                                                           std::span<const std::uint64_t> indices,
                                                           std::vector<std::int64_t> shape);

}  // namespace tavrel::adapters
