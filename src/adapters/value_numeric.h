// Numbers out of values and tensors: numeric flattening, element extraction
// as 32- and 64-bit floats, and 8-bit pixel extraction.
//
// Every tensor reaching these functions has a concrete dtype and a whole
// number of elements (the spaces constructors guarantee it); they read the
// elements in row-major order whatever the strides.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter_value.h"
#include "spaces/bytes.h"
#include "spaces/tensor.h"
#include "spaces/tensor_gather.h"

namespace tavrel::adapters {

// One 64-bit float per element, row-major: bool 0 or 1, integers by value
// (uint64 read unsigned, the other integer types signed), floats widened.
std::vector<double> tensor_to_f64(const spaces::Tensor& tensor);

// tensor_to_f64 with each value rounded to the nearest 32-bit float (so a
// uint64 of 18446744073709551615 gives 18446744073709551616).
std::vector<float> tensor_to_f32(const spaces::Tensor& tensor);

// The numbers a value stands for, as 32-bit floats: a tensor's elements; a
// number rounded to 32 bits; a list's elements' flattenings concatenated; a
// map's value under "data" (other keys not looked at). Fails, with nothing
// partial returned, with "expected numeric payload mapping with a 'data' key,
// got keys [{keys}]" (keys in ascending order joined by ", "), "expected a
// numeric value, got text", or "bytes values are only valid for image adapter
// inputs".
std::expected<std::vector<float>, std::string> flatten_numeric(const Value& value);

// One byte per element, row-major. A uint8 tensor's bytes unchanged; bool and
// integer values rounded (ties to even) and clamped to [0, 255] without
// scaling (true is 1); float values first mapped by (x - min) / (max - min)
// when `range` is given with max > min (a NaN bound disables it), then
// multiplied by 255, rounded and clamped the same way (NaN gives 0). All in
// 64-bit floats.
spaces::Bytes tensor_to_image_bytes(const spaces::Tensor& tensor,
                                                std::optional<std::pair<double, double>> range);

// `v` rounded to the nearest integer (ties to even) and clamped to [0, 255];
// NaN gives 0. The one rounding from numbers to pixels, shared by the 8-bit
// extraction above and the resampling kernels.
std::uint8_t round_to_pixel(double v);

// The row-major bytes of a uint8 tensor, borrowed when it is contiguous;
// any other dtype fails with "resize expects uint8 image data".
std::expected<spaces::ContiguousBytes, std::string> image_u8_bytes(const spaces::Tensor& tensor);

}  // namespace tavrel::adapters
