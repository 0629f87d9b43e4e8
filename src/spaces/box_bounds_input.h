// BoxBoundsInput: the bounds argument of box_spec, and its conversion into
// the bounds form that the spec record keeps.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "spaces/box_bounds.h"
#include "spaces/dtype.h"
#include "spaces/scalar_error.h"

namespace tavrel::spaces {

// The same signed integer bounds for every element; become typed_uniform.
struct IntUniformBounds {
  std::int64_t low = 0;
  std::int64_t high = 0;
};

// Per-element signed integer bounds; become typed_elementwise.
struct IntElementwiseBounds {
  std::vector<std::int64_t> low;
  std::vector<std::int64_t> high;
};

// One 64-bit word per side whose meaning depends on the dtype: an unsigned
// integer for Bool through Int64 (and Unspecified), the bit pattern of a
// double for the float types. Becomes typed_uniform.
struct NumberUniformBounds {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// The five record forms other than "absent" pass through unchanged.
using BoxBoundsInput =
    std::variant<UnboundedBounds, UniformBounds, ElementwiseBounds, TypedUniformBounds,
                 TypedElementwiseBounds, IntUniformBounds, IntElementwiseBounds,
                 NumberUniformBounds>;

// The record form for `input` under `dtype`. Integer inputs are range-checked
// and encoded, low entirely before high; the first failing check or encoder
// is returned. Pass-through forms never fail.
std::expected<BoxBounds, ScalarError> resolve_box_bounds(BoxBoundsInput input, DType dtype);

}  // namespace tavrel::spaces
