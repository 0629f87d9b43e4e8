// Space display: the one short text form of a space specification, written
// with Python's conventions for tuples and floats, as the Python space
// classes show it ("Box(-1.0, 1.0, (3,), float32)", "Discrete(5, start=-2)",
// "Dict(\"pos\": Box(...), \"id\": Discrete(3))"), and the smaller texts it is
// built from.
//
// Rendering never fails and never changes the spec: a bound that cannot be
// decoded shows as "?", elementwise bounds show as "[…]" and are never listed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "spaces/box_bounds.h"
#include "spaces/bytes.h"
#include "spaces/dtype.h"
#include "spaces/space_spec.h"

namespace tavrel::spaces {

// ---- Whole specs -------------------------------------------------------------

// The text form of `spec`, by kind:
//   missing        Unspecified({shape tuple})
//   Box            Box({low}, {high}, {shape tuple}, {dtype text name})
//   Discrete       Discrete({n}) when start is 0, else Discrete({n}, start={start})
//   MultiBinary    MultiBinary({shape tuple})
//   MultiDiscrete  MultiDiscrete([{nvec, ", "-separated}]), followed by
//                  ", start=[{start, ", "-separated}]" when a start is set
//   Text           Text({min}, {max}), or Text({min}, {max}, charset={quoted})
//                  when the charset is not empty
//   Dict           Dict({quoted key}: {member}, ...) in spec order, pairing
//                  keys[i] with spaces[i] up to the shorter list
//   Tuple          Tuple({member}, ...), no trailing comma for one member
// Quoted texts use base::debug_quote's escapes.
std::string fmt_space(const SpaceSpec& spec);

// Appends fmt_space(spec) to `out`.
void fmt_space(std::string& out, const SpaceSpec& spec);

// ---- Building blocks ---------------------------------------------------------

// A shape as a Python tuple: "()", "(3,)", "(2, 3)".
std::string fmt_shape_tuple(std::span<const std::int64_t> shape);

// The low and the high text of a Box's bounds: "-inf"/"inf" when unbounded or
// absent, fmt_py_float of uniform bounds, fmt_typed_bound of typed uniform
// bounds, and "[…]" (U+2026 between brackets) for both elementwise forms.
std::pair<std::string, std::string> fmt_bound_pair(const BoxBounds& bounds, DType dtype);

// A 64-bit float as Python writes it, but never in exponent form: "inf",
// "-inf", "NaN", and the shortest round-trip decimal with ".0" added to whole
// numbers ("1.0", "255.0", "-0.0", "0.5", "10000000000000000.0").
std::string fmt_py_float(double x);

// The first element of typed bound bytes as fmt_py_float of its value (Bool
// as 0.0 or 1.0, Uint64 unsigned, other integers signed, large integers
// rounded to the nearest double). "?" when the dtype is Unspecified, the
// length is not a multiple of the element size, or there is no element;
// further elements are ignored.
std::string fmt_typed_bound(std::span<const std::byte> bytes, DType dtype);

// "unknown autoreset mode {n}", n in decimal.
std::string fmt_unknown_autoreset_mode(std::int32_t n);

}  // namespace tavrel::spaces
