// Box bounds per element, from each of the six bounds forms.
#include "spaces/sample_box_bounds.h"

#include <limits>
#include <type_traits>
#include <variant>

#include "spaces/scalar_codec.h"

namespace tavrel::spaces {
namespace {

// Shared as -kInf and kInf wherever a side has no usable bound, so a fallback low stays below
// every finite value and a fallback high above it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One side of the bounds: its n values, or one value standing for all.
std::vector<double> repeated(double value) { return std::vector<double>{value}; }

// The side is taken whole or not at all: low {0} with n = 2 yields the single entry -inf, not {0,
// -inf}. Low and high are judged separately, so one bad side leaves the other in force.
std::vector<double> elementwise_side(const std::vector<double>& side, std::size_t n,
                                     double fallback) {
  if (side.size() == n) return side;
  return repeated(fallback);
}

std::vector<double> typed_uniform_side(const Bytes& side, DType dtype, double fallback) {
  return repeated(typed_bound_first(side, dtype).value_or(fallback));
}

std::vector<double> typed_elementwise_side(const Bytes& side, DType dtype, std::size_t n,
                                           double fallback) {
  auto scalars = typed_elements(side, dtype);
  // Too many elements are refused just like too few; three Uint8 bytes for n = 2 are not cut down
  // to the first two.
  if (!scalars || scalars->size() != n) return repeated(fallback);
  std::vector<double> out;
  out.reserve(n);
  for (const Scalar& s : *scalars) out.push_back(scalar_to_double(s, dtype));
  return out;
}

// Expands a one-entry side to n entries; an n-entry side stays as it is.
void expand(std::vector<double>& side, std::size_t n) {
  if (side.size() == n) return;
  // Copied out first because assign must not be given a reference into the vector it is
  // overwriting. The side has an entry here: its size differs from n, and the compact form then
  // left one shared value. With n = 0 the assign empties it.
  const double value = side.front();
  side.assign(n, value);
}

}  // namespace

double scalar_to_double(const Scalar& scalar, DType dtype) {
  switch (scalar.kind()) {
    case ScalarKind::Bool:
      return scalar.as_bool() ? 1.0 : 0.0;
    case ScalarKind::Int:
      // Both integer signs share one scalar kind, so the dtype picks the reading: eight 0xFF bytes
      // are 2^64 - 1 as Uint64, which rounds to 2^64, but would read as -1 through as_int.
      return dtype == DType::Uint64 ? static_cast<double>(scalar.as_uint())
                                    : static_cast<double>(scalar.as_int());
    case ScalarKind::Float:
      return scalar.as_float();
  }
  return 0.0;
}

std::optional<double> typed_bound_first(std::span<const std::byte> bytes, DType dtype) {
  auto scalars = typed_elements(bytes, dtype);
  // The whole side has to decode even though one element is used: three bytes of Int16 give
  // nullopt although the first two would make a value.
  if (!scalars || scalars->empty()) return std::nullopt;
  return scalar_to_double(scalars->front(), dtype);
}

BoxSampleBounds box_element_bounds_compact(const SpaceSpec& spec, std::size_t n) {
  const BoxKind* box = spec_kind<BoxKind>(spec);
  if (box == nullptr) return {repeated(-kInf), repeated(kInf)};
  const DType dtype = spec.dtype;
  return std::visit(
      [&](const auto& b) -> BoxSampleBounds {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, UniformBounds>) {
          return {repeated(b.low), repeated(b.high)};
        } else if constexpr (std::is_same_v<B, ElementwiseBounds>) {
          return {elementwise_side(b.low, n, -kInf), elementwise_side(b.high, n, kInf)};
        } else if constexpr (std::is_same_v<B, TypedUniformBounds>) {
          return {typed_uniform_side(b.low, dtype, -kInf), typed_uniform_side(b.high, dtype, kInf)};
        } else if constexpr (std::is_same_v<B, TypedElementwiseBounds>) {
          return {typed_elementwise_side(b.low, dtype, n, -kInf),
                  typed_elementwise_side(b.high, dtype, n, kInf)};
        } else {  // unbounded or absent
          return {repeated(-kInf), repeated(kInf)};
        }
      },
      box->bounds);
}

BoxSampleBounds box_element_bounds(const SpaceSpec& spec, std::size_t n) {
  BoxSampleBounds bounds = box_element_bounds_compact(spec, n);
  expand(bounds.low, n);
  expand(bounds.high, n);
  return bounds;
}

}  // namespace tavrel::spaces
