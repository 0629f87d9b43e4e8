// The bounds each element of a Box value is checked against: what the spec's
// bounds form gives every element under the tensor's dtype, and the Hard
// message of a bounds form that a validated spec would never carry. Both Box
// value checks (the exact one and the fast scan) take their bounds and bound
// faults from here, so they name the same bound and report the same fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spaces/box_bounds.h"
#include "spaces/dtype.h"
#include "spaces/scalar.h"

namespace tavrel::spaces {

// One side's bound of one element; nullopt bounds nothing on that side.
using ElementBound = std::optional<Scalar>;

// The low and high bound of every element: either one pair shared by all
// elements, or one pair per element in C order.
struct BoxElementBounds {
  std::vector<ElementBound> low;
  std::vector<ElementBound> high;
  bool shared = true;

  const ElementBound& low_at(std::size_t i) const { return shared ? low[0] : low[i]; }
  const ElementBound& high_at(std::size_t i) const { return shared ? high[0] : high[i]; }
};

// A float bound limits only when finite: an infinite or NaN side means "no
// bound on this side".
ElementBound float_element_bound(double x);

// The bounds of each of `count` elements under `bounds` for `dtype`; typed
// forms are decoded under `dtype`. Fails with the Hard message of a malformed
// form: low is judged before high, and decoding before counting.
std::expected<BoxElementBounds, std::string> derive_box_bounds(const BoxBounds& bounds, DType dtype,
                                                               std::uint64_t count);

// The message derive_box_bounds would fail with, or nullopt when the form is
// well made, without decoding anything in that case.
std::optional<std::string> malformed_box_bounds(const BoxBounds& bounds, DType dtype,
                                                std::uint64_t count);

// The low and high bound of element i alone, as derive_box_bounds gives them.
// `bounds` must be well made for `dtype` and cover element i
// (malformed_box_bounds gave nullopt).
std::pair<ElementBound, ElementBound> box_bounds_at(const BoxBounds& bounds, DType dtype,
                                                    std::size_t i);

}  // namespace tavrel::spaces
