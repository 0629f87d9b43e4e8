// The Box rules of the value check: form, shape and dtype, the bounds each
// element gets from the spec's bounds form, then the element scan.
#pragma once

#include <string_view>

#include "spaces/space_spec.h"
#include "spaces/value_check.h"
#include "spaces/value_tree.h"

namespace tavrel::spaces {

// The check of `value` against the Box spec `spec` whose kind is `box`, with
// errors at `path`. Elements are judged in C order whatever the tensor's
// strides; comparisons with bounds are exact (an integer element is never
// rounded to a float) and an unordered comparison counts as inside. Scans the
// raw elements of the concrete dtype against bounds converted once into the
// element's own domain; the result (kind, element index and message) is
// always the one check_box_value_reference gives.
ValueCheck check_box_value(const SpaceSpec& spec, const BoxKind& box, const ValueTree& value,
                           std::string_view path);

// The same check done the plain way: every element decoded to a Scalar and
// compared with compare_scalars. Slow (tens of nanoseconds per element); kept
// as the definition the fast check is measured and tested against.
ValueCheck check_box_value_reference(const SpaceSpec& spec, const BoxKind& box,
                                     const ValueTree& value, std::string_view path);

}  // namespace tavrel::spaces
