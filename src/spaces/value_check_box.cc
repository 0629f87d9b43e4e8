// Box value check. Bounds are derived once per check: a uniform form keeps a
// single pair for every element instead of numel copies, so large frames
// with uniform bounds cost no per-element bound storage.
#include "spaces/value_check_box.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "spaces/scalar_codec.h"
#include "spaces/scalar_compare.h"
#include "spaces/tensor_gather.h"

namespace tavrel::spaces {
namespace {

using Bound = std::optional<Scalar>;

// The low and high bound of every element: either one pair shared by all
// elements, or one pair per element in C order.
struct ElementBounds {
  std::vector<Bound> low;
  std::vector<Bound> high;
  bool shared = true;

  const Bound& low_at(std::size_t i) const { return shared ? low[0] : low[i]; }
  const Bound& high_at(std::size_t i) const { return shared ? high[0] : high[i]; }
};

ElementBounds no_bounds() { return ElementBounds{{Bound{}}, {Bound{}}, true}; }

// A float bound limits only when finite: an infinite or NaN side means "no
// bound on this side".
Bound float_bound(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return Scalar::from_float(x);
}

std::string shape_text(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// One side of a typed bounds form, decoded under the tensor's dtype and
// required to hold exactly `count` elements.
std::expected<std::vector<Bound>, std::string> typed_side(const Bytes& bytes, DType dtype,
                                                          std::uint64_t count) {
  auto decoded = typed_elements(bytes, dtype);
  if (!decoded) return std::unexpected("cannot decode typed Box bounds: " + decoded.error().message());
  if (decoded->size() != count) {
    return std::unexpected(fmt::format("Box typed bounds length mismatch: expected {} elements, got {}",
                                       count, decoded->size()));
  }
  return std::vector<Bound>(decoded->begin(), decoded->end());
}

std::expected<ElementBounds, std::string> typed_bounds(const Bytes& low, const Bytes& high,
                                                       DType dtype, std::uint64_t count,
                                                       bool shared) {
  auto lo = typed_side(low, dtype, count);
  if (!lo) return std::unexpected(std::move(lo.error()));
  auto hi = typed_side(high, dtype, count);
  if (!hi) return std::unexpected(std::move(hi.error()));
  return ElementBounds{std::move(*lo), std::move(*hi), shared};
}

// The bounds of each element, or the Hard message of a bounds form that a
// validated spec would never carry.
std::expected<ElementBounds, std::string> derive_bounds(const BoxBounds& bounds, DType dtype,
                                                        std::uint64_t count) {
  if (const auto* u = std::get_if<UniformBounds>(&bounds)) {
    return ElementBounds{{float_bound(u->low)}, {float_bound(u->high)}, true};
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&bounds)) {
    if (e->low.size() != count || e->high.size() != count) {
      return std::unexpected(fmt::format(
          "Box elementwise bounds length mismatch: expected {} elements, got low={}, high={}", count,
          e->low.size(), e->high.size()));
    }
    ElementBounds out{{}, {}, false};
    out.low.reserve(e->low.size());
    out.high.reserve(e->high.size());
    for (double x : e->low) out.low.push_back(float_bound(x));
    for (double x : e->high) out.high.push_back(float_bound(x));
    return out;
  }
  if (const auto* t = std::get_if<TypedUniformBounds>(&bounds)) {
    return typed_bounds(t->low, t->high, dtype, 1, true);
  }
  if (const auto* t = std::get_if<TypedElementwiseBounds>(&bounds)) {
    return typed_bounds(t->low, t->high, dtype, count, false);
  }
  // Unbounded, or no bounds form at all.
  return no_bounds();
}

ValueCheck hard(std::string_view path, std::string message) {
  return ValueCheck::hard(ValidationError{std::string(path), std::move(message)});
}

}  // namespace

ValueCheck check_box_value(const SpaceSpec& spec, const BoxKind& box, const ValueTree& value,
                           std::string_view path) {
  const Tensor* tensor = value.as_tensor();
  if (tensor == nullptr) return hard(path, "expected Box value");
  if (tensor->shape() != spec.shape) {
    return hard(path, fmt::format("shape mismatch: expected {}, got {}", shape_text(spec.shape),
                                  shape_text(tensor->shape())));
  }
  if (tensor->dtype() != spec.dtype) {
    return hard(path, fmt::format("dtype mismatch: expected {}, got {}",
                                  dtype_variant_name(spec.dtype),
                                  dtype_variant_name(tensor->dtype())));
  }
  const DType dtype = tensor->dtype();
  if (dtype == DType::Unspecified) return hard(path, "Box value dtype is unspecified");

  const std::uint64_t count = numel(*tensor);
  auto bounds = derive_bounds(box.bounds, dtype, count);
  if (!bounds) return hard(path, std::move(bounds.error()));

  const ContiguousBytes bytes = contiguous_bytes(*tensor);
  auto elements = typed_elements(bytes.span(), dtype);
  if (!elements) return hard(path, "cannot decode Box value: " + elements.error().message());

  // A NaN anywhere is Hard even after a bounds violation was found, so the
  // scan goes on to the end; only the first bounds violation is kept.
  std::optional<std::string> out_of_bounds;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const Scalar& element = (*elements)[i];
    if (element.is_float() && std::isnan(element.as_float())) {
      return hard(path, fmt::format("Box value at element {} is NaN", i));
    }
    if (out_of_bounds) continue;
    const Bound& low = bounds->low_at(i);
    const Bound& high = bounds->high_at(i);
    if (low && compare_scalars(*low, element, dtype) == std::partial_ordering::greater) {
      out_of_bounds = fmt::format("Box value at element {} out of bounds: below low bound", i);
    } else if (high && compare_scalars(element, *high, dtype) == std::partial_ordering::greater) {
      out_of_bounds = fmt::format("Box value at element {} out of bounds: above high bound", i);
    }
  }
  if (out_of_bounds) {
    return ValueCheck::soft(ValidationError{std::string(path), std::move(*out_of_bounds)});
  }
  return ValueCheck::valid();
}

}  // namespace tavrel::spaces
