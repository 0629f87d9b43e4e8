// Box validation: shape and dtype, then the bounds form's own checks.
#include "spaces/box_validation.h"

#include <fmt/format.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/float_text.h"
#include "spaces/scalar_codec.h"
#include "spaces/scalar_compare.h"

namespace tavrel::spaces {
namespace {

using Result = std::expected<void, ValidationError>;

// Copies the path, so the error does not depend on the caller's text staying alive.
Result fail(std::string_view path, std::string message) {
  return std::unexpected(ValidationError{std::string(path), std::move(message)});
}

// Float bounds on an integer dtype must name a whole number whose
// saturation to the dtype keeps the admitted set: a low at or above
// `low_below` (or a high below `high_from`) would, once clamped, admit values
// the author excluded.
struct IntegerLimits {
  // One above the largest value of the dtype; a low must stay under it.
  double low_below;
  // The smallest value of the dtype; a high must not go under it.
  double high_from;
};

// The limits are zero or powers of two, which a double holds exactly. The largest Uint64, 2^64-1,
// has no exact double, so the low side is compared with 2^64 using >= instead.
std::optional<IntegerLimits> integer_limits(DType dtype) {
  switch (dtype) {
    case DType::Uint8: return IntegerLimits{256.0, 0.0};
    case DType::Uint16: return IntegerLimits{65536.0, 0.0};
    case DType::Uint32: return IntegerLimits{4294967296.0, 0.0};
    case DType::Uint64: return IntegerLimits{18446744073709551616.0, 0.0};
    case DType::Int8: return IntegerLimits{128.0, -128.0};
    case DType::Int16: return IntegerLimits{32768.0, -32768.0};
    case DType::Int32: return IntegerLimits{2147483648.0, -2147483648.0};
    case DType::Int64: return IntegerLimits{9223372036854775808.0, -9223372036854775808.0};
    default: return std::nullopt;  // Bool and the float types are exempt
  }
}

// Only the harmful direction is refused. For Uint8 a low of -5 passes, since clamping it to 0
// admits the same values, and so does a high of 300. A low of 256 would clamp to 255 and admit
// 255, and a high of -1 would clamp to 0 and admit 0, so both fail.
Result check_integer_bound(double x, bool is_low, DType dtype, std::string_view path) {
  const auto limits = integer_limits(dtype);
  if (!limits) return {};
  const std::string_view side = is_low ? "low" : "high";
  // Infinity needs its own test because it equals its own truncation.
  if (std::isinf(x) || std::trunc(x) != x) {
    return fail(path, fmt::format("[Box] integer-dtype bound {}={} must be a finite whole number",
                                  side, base::format_float_plain(x)));
  }
  const bool saturates = is_low ? x >= limits->low_below : x < limits->high_from;
  if (saturates) {
    return fail(path, fmt::format("[Box] integer-dtype bound {}={} is not representable in {} "
                                  "and would saturate to a different admitted set",
                                  side, base::format_float_plain(x), dtype_text_name(dtype)));
  }
  return {};
}

Result check_uniform(const UniformBounds& b, DType dtype, std::string_view path) {
  // NaN is looked for first: every comparison with it is false, so `low > high` would let it
  // through. Equal bounds are allowed and admit a single value.
  if (std::isnan(b.low) || std::isnan(b.high)) {
    return fail(path, "[Box] scalar bounds invalid: NaN bound");
  }
  if (b.low > b.high) return fail(path, "[Box] scalar bounds invalid: low > high");
  if (auto r = check_integer_bound(b.low, true, dtype, path); !r) return r;
  return check_integer_bound(b.high, false, dtype, path);
}

Result check_elementwise(const ElementwiseBounds& b, std::uint64_t numel, DType dtype,
                         std::string_view path) {
  // The two sides are compared with each other before the expected count, so unequal lengths get
  // their own message. Afterwards one index is valid for both. A shape of {2, 3} needs six entries
  // per side.
  if (b.low.size() != b.high.size()) {
    return fail(path, "[Box] tensor bounds invalid: low/high length mismatch");
  }
  if (b.low.size() != numel) {
    return fail(path, fmt::format("[Box] tensor bounds invalid: expected length {}", numel));
  }
  // Goes in element order and stops at the first bad one. Within an element, NaN comes before the
  // order of the bounds, and that before the integer limits.
  for (std::size_t j = 0; j < b.low.size(); ++j) {
    const double lo = b.low[j];
    const double hi = b.high[j];
    if (std::isnan(lo) || std::isnan(hi)) {
      return fail(path, fmt::format("[Box] tensor bounds invalid: NaN bound at element {}", j));
    }
    if (lo > hi) {
      return fail(path, fmt::format("[Box] tensor bounds invalid: low>high at element {}", j));
    }
    if (auto r = check_integer_bound(lo, true, dtype, path); !r) return r;
    if (auto r = check_integer_bound(hi, false, dtype, path); !r) return r;
  }
  return {};
}

// The type is asked first, so as_float is called on float scalars only.
bool is_nan_scalar(const Scalar& s) { return s.is_float() && std::isnan(s.as_float()); }

// `count` is the number of elements per side: 1 for the uniform form, the whole shape's product
// for the elementwise one. Lengths are settled in bytes before anything is decoded.
Result check_typed(const Bytes& low, const Bytes& high, std::uint64_t count, DType dtype,
                   std::string_view path) {
  const std::uint64_t elem = element_size(dtype);
  std::uint64_t expected = 0;
  // A count of 2^61 with 8-byte elements makes 2^64, which would wrap to 0 and let empty bounds
  // pass the length check.
  if (__builtin_mul_overflow(count, elem, &expected)) {
    return fail(path, "Box typed bounds length overflowed");
  }
  // Six Int32 elements need exactly 24 bytes on each side; longer input is refused as well as
  // shorter.
  if (low.size() != expected || high.size() != expected) {
    return fail(path, fmt::format("[Box] typed bounds invalid: expected {} bytes each ({} x "
                                  "{}-byte {}), got low={}, high={}",
                                  expected, count, elem, dtype_text_name(dtype), low.size(),
                                  high.size()));
  }
  auto lows = typed_elements(low, dtype);
  auto highs = typed_elements(high, dtype);
  // Only a dtype without elements (the invalid marker) gets here undecodable;
  // with zero expected bytes there is nothing to compare either.
  if (!lows || !highs) return {};
  // Both sides have the same byte length and dtype by now, so an index into `lows` also fits
  // `highs`.
  for (std::size_t i = 0; i < lows->size(); ++i) {
    const Scalar& lo = (*lows)[i];
    const Scalar& hi = (*highs)[i];
    if (is_nan_scalar(lo) || is_nan_scalar(hi)) {
      return fail(path, fmt::format("[Box] typed bounds invalid: NaN bound at element {}", i));
    }
    // An unordered result is not `greater` and would pass, which is why NaN is refused above.
    if (compare_scalars(lo, hi, dtype) == std::partial_ordering::greater) {
      return fail(path, fmt::format("[Box] typed bounds invalid: low>high at element {}", i));
    }
  }
  return {};
}

}  // namespace

// The dtype and shape come from `spec`, the bounds from `box`. Checks run from dtype to dimensions
// to element count to bounds, and the first failure is returned, so the bounds checks can rely on
// a set dtype and a correct count.
Result validate_box_at(const SpaceSpec& spec, const BoxKind& box, std::string_view path) {
  // An empty shape is a scalar Box of one element, as a Gymnasium Box of
  // shape () is: servers announce such spaces, so every reader takes them.
  if (spec.dtype == DType::Unspecified) return fail(path, "[Box] dtype must be set");
  // Must come before the product: cast to unsigned, a dimension of -1 would become 2^64-1, and a 0
  // would make the count zero.
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    if (spec.shape[i] < 1) return fail(path, fmt::format("[Box] shape[{}] must be > 0", i));
  }
  std::uint64_t numel = 1;
  for (std::int64_t dim : spec.shape) {
    // Two dimensions of 2^32 already overflow. This runs for every bounds form, so such a shape is
    // refused even when the Box is unbounded.
    if (__builtin_mul_overflow(numel, static_cast<std::uint64_t>(dim), &numel)) {
      return fail(path, "Box.shape product overflowed");
    }
  }

  const DType dtype = spec.dtype;
  const BoxBounds& bounds = box.bounds;
  if (std::holds_alternative<std::monostate>(bounds)) {
    return fail(path, "[Box] bounds must be set");
  }
  // There is nothing to compare, and the flag's value makes no difference here.
  if (std::holds_alternative<UnboundedBounds>(bounds)) return {};
  if (const auto* b = std::get_if<UniformBounds>(&bounds)) return check_uniform(*b, dtype, path);
  if (const auto* b = std::get_if<ElementwiseBounds>(&bounds)) {
    return check_elementwise(*b, numel, dtype, path);
  }
  if (const auto* b = std::get_if<TypedUniformBounds>(&bounds)) {
    // One element stands for the whole Box, so the length does not depend on the shape.
    return check_typed(b->low, b->high, 1, dtype, path);
  }
  // The tests above have dealt with the other five alternatives, so this get finds the one that is
  // left.
  const auto& b = std::get<TypedElementwiseBounds>(bounds);
  return check_typed(b.low, b.high, numel, dtype, path);
}

}  // namespace tavrel::spaces
