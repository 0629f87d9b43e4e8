// The fast element scan of the Box value check: reads the raw little-endian
// elements of the concrete dtype and compares them with bounds converted once
// into the element's own domain, with no per-element bound storage for a
// uniform form and no message built. It only locates: the element it reports
// outside is confirmed (and its message worded) by the exact comparison.
#pragma once

#include <cstddef>
#include <optional>

#include "spaces/box_bounds.h"
#include "spaces/dtype.h"

namespace tavrel::spaces {

// The first NaN element, and the first element outside its bounds before it.
struct BoxScan {
  std::optional<std::size_t> nan;
  std::optional<std::size_t> outside;
};

// Scans the `n` elements of `dtype` at `data` (n x element_size bytes,
// little-endian, C order) against `bounds`, which must be well made for
// `dtype` and `n` (malformed_box_bounds gave nullopt). An unordered comparison
// counts as inside. nullopt for a dtype without a fast scan.
std::optional<BoxScan> scan_box_elements(const BoxBounds& bounds, DType dtype, const std::byte* data,
                                         std::size_t n);

}  // namespace tavrel::spaces
