// Element bounds of the Box value check, from the six bounds forms.
#include "spaces/value_check_box_bounds.h"

#include <fmt/format.h>

#include <cmath>
#include <span>
#include <variant>

#include "spaces/scalar_codec.h"

namespace tavrel::spaces {
namespace {

// The single empty pair must exist even though it bounds nothing: with shared set, low_at and
// high_at read index 0 for every element, so empty vectors would be read out of range.
BoxElementBounds no_bounds() { return BoxElementBounds{{ElementBound{}}, {ElementBound{}}, true}; }

// One side of a typed bounds form, decoded under the tensor's dtype and
// required to hold exactly `count` elements.
std::expected<std::vector<ElementBound>, std::string> typed_side(const Bytes& bytes, DType dtype,
                                                                 std::uint64_t count) {
  // Decoding comes before the count test, so bytes that cannot be decoded are reported as such and
  // not as a wrong length. Eight bytes of Int32 with a count of 3 do decode, to 2 elements, and
  // fail below with "expected 3 elements, got 2".
  auto decoded = typed_elements(bytes, dtype);
  if (!decoded) return std::unexpected("cannot decode typed Box bounds: " + decoded.error().message());
  if (decoded->size() != count) {
    return std::unexpected(fmt::format("Box typed bounds length mismatch: expected {} elements, got {}",
                                       count, decoded->size()));
  }
  // Every decoded scalar becomes a present bound, without the finiteness test of
  // float_element_bound, so an infinite typed bound still takes part in comparisons.
  return std::vector<ElementBound>(decoded->begin(), decoded->end());
}

// `count` and `shared` have to agree: a shared pair is decoded with a count of 1, a per-element
// form with the tensor's element count. A fault in low returns before high is looked at.
std::expected<BoxElementBounds, std::string> typed_bounds(const Bytes& low, const Bytes& high,
                                                          DType dtype, std::uint64_t count,
                                                          bool shared) {
  auto lo = typed_side(low, dtype, count);
  if (!lo) return std::unexpected(std::move(lo.error()));
  auto hi = typed_side(high, dtype, count);
  if (!hi) return std::unexpected(std::move(hi.error()));
  return BoxElementBounds{std::move(*lo), std::move(*hi), shared};
}

}  // namespace

ElementBound float_element_bound(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return Scalar::from_float(x);
}

std::expected<BoxElementBounds, std::string> derive_box_bounds(const BoxBounds& bounds, DType dtype,
                                                               std::uint64_t count) {
  if (const auto* u = std::get_if<UniformBounds>(&bounds)) {
    return BoxElementBounds{{float_element_bound(u->low)}, {float_element_bound(u->high)}, true};
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&bounds)) {
    if (e->low.size() != count || e->high.size() != count) {
      return std::unexpected(fmt::format(
          "Box elementwise bounds length mismatch: expected {} elements, got low={}, high={}", count,
          e->low.size(), e->high.size()));
    }
    // With shared false, low_at(i) indexes the vectors directly; the length test above is what
    // keeps every i below count in range.
    BoxElementBounds out{{}, {}, false};
    out.low.reserve(e->low.size());
    out.high.reserve(e->high.size());
    for (double x : e->low) out.low.push_back(float_element_bound(x));
    for (double x : e->high) out.high.push_back(float_element_bound(x));
    return out;
  }
  if (const auto* t = std::get_if<TypedUniformBounds>(&bounds)) {
    // The form holds one element per side whatever the tensor's size, so 1 is required here even
    // for an empty tensor.
    return typed_bounds(t->low, t->high, dtype, 1, true);
  }
  if (const auto* t = std::get_if<TypedElementwiseBounds>(&bounds)) {
    return typed_bounds(t->low, t->high, dtype, count, false);
  }
  // Unbounded, or no bounds form at all.
  return no_bounds();
}

std::optional<std::string> malformed_box_bounds(const BoxBounds& bounds, DType dtype,
                                                std::uint64_t count) {
  if (const auto* e = std::get_if<ElementwiseBounds>(&bounds)) {
    if (e->low.size() != count || e->high.size() != count) {
      // error() may only be read on a failed result, so this length test must stay the same as the
      // one in derive_box_bounds.
      return derive_box_bounds(bounds, dtype, count).error();
    }
    return std::nullopt;
  }
  const Bytes* sides[2] = {nullptr, nullptr};
  std::uint64_t want = count;
  if (const auto* t = std::get_if<TypedUniformBounds>(&bounds)) {
    sides[0] = &t->low;
    sides[1] = &t->high;
    want = 1;
  } else if (const auto* t = std::get_if<TypedElementwiseBounds>(&bounds)) {
    sides[0] = &t->low;
    sides[1] = &t->high;
  } else {
    // The forms left here have no lengths to check; a uniform pair is accepted whatever its two
    // doubles are.
    return std::nullopt;
  }
  const std::size_t size = element_size(dtype);
  for (const Bytes* side : sides) {
    // The zero test comes first because the next two divide by size. For Int32 and want 3, 12
    // bytes pass (remainder 0, quotient 3), while 10 bytes stop at remainder 2.
    if (size == 0 || side->size() % size != 0 || side->size() / size != want) {
      // The sizes alone show a fault; derive_box_bounds words it, with its
      // order of low before high and decoding before counting.
      return derive_box_bounds(bounds, dtype, count).error();
    }
  }
  return std::nullopt;
}

std::pair<ElementBound, ElementBound> box_bounds_at(const BoxBounds& bounds, DType dtype,
                                                    std::size_t i) {
  const std::size_t size = element_size(dtype);
  auto typed_at = [&](const Bytes& side, std::size_t k) -> ElementBound {
    // Only the bytes of element k are decoded, so the cost does not grow with the tensor: for
    // Uint16 and k = 3 these are bytes 6 and 7.
    return typed_elements(std::span(side).subspan(k * size, size), dtype).value()[0];
  };
  if (const auto* u = std::get_if<UniformBounds>(&bounds)) {
    return {float_element_bound(u->low), float_element_bound(u->high)};
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&bounds)) {
    return {float_element_bound(e->low[i]), float_element_bound(e->high[i])};
  }
  if (const auto* t = std::get_if<TypedUniformBounds>(&bounds)) {
    return {typed_at(t->low, 0), typed_at(t->high, 0)};
  }
  if (const auto* t = std::get_if<TypedElementwiseBounds>(&bounds)) {
    return {typed_at(t->low, i), typed_at(t->high, i)};
  }
  return {ElementBound{}, ElementBound{}};
}

}  // namespace tavrel::spaces
