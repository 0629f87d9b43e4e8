// Box bounds as one low and one high double per element: the form in which
// sampling reads every bounds variant of a Box spec.
//
// A side that does not fit the element count, or typed bytes that do not
// decode, bound nothing (-inf or +inf) rather than failing: sampling then
// draws from the unbounded distribution for that side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spaces/dtype.h"
#include "spaces/scalar.h"
#include "spaces/space_spec.h"

namespace tavrel::spaces {

// Named apart from the value check's per-element bounds: two different
// structs of one name in one namespace would be one type to the linker.
struct BoxSampleBounds {
  std::vector<double> low;
  std::vector<double> high;
};

// The bounds of each of `n` elements of `spec`, by bounds form:
// - uniform: low and high repeated n times;
// - elementwise: each list used unchanged when it has n entries, else n
//   copies of -inf (low) or +inf (high);
// - typed_uniform: each side's first element (typed_bound_first) repeated n
//   times, -inf/+inf when the side does not decode or is empty;
// - typed_elementwise: each side decoded and used when it has exactly n
//   elements, else -inf/+inf for all;
// - unbounded, absent, or a spec that is not a Box: -inf and +inf for all.
// Both lists always have exactly n entries.
BoxSampleBounds box_element_bounds(const SpaceSpec& spec, std::size_t n);

// The same derivation without repeating shared values: each list holds
// either n entries or exactly one that stands for all n. Lets a sampler walk
// a large uniform Box without building two n-long lists.
BoxSampleBounds box_element_bounds_compact(const SpaceSpec& spec, std::size_t n);

// One element scalar as a double: a Bool as 0 or 1, an Int as a signed
// integer (unsigned for Uint64) rounded to the nearest double, a Float as is.
double scalar_to_double(const Scalar& scalar, DType dtype);

// The first element of typed bound bytes as a double, or nullopt when the
// bytes do not decode as `dtype` (Unspecified, or a length that is not a
// multiple of the element size) or hold no element.
std::optional<double> typed_bound_first(std::span<const std::byte> bytes, DType dtype);

}  // namespace tavrel::spaces
