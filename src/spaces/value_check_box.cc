// Box value check. Two implementations with one result: the reference one
// decodes every element to a Scalar and compares it exactly; the fast one
// reads the raw little-endian elements of the concrete dtype and compares
// them with bounds converted once into the element's own domain, and builds
// a message only for the element it reports. A uniform form keeps a single
// pair for every element, so large frames cost no per-element bound storage.
#include "spaces/value_check_box.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "spaces/float16.h"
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

std::string nan_message(std::size_t i) { return fmt::format("Box value at element {} is NaN", i); }

// The form, shape and dtype rules, which both implementations share: the
// Hard result of the first one broken, or the tensor to scan.
std::expected<const Tensor*, ValueCheck> box_tensor(const SpaceSpec& spec, const ValueTree& value,
                                                    std::string_view path) {
  const Tensor* tensor = value.as_tensor();
  if (tensor == nullptr) return std::unexpected(hard(path, "expected Box value"));
  if (tensor->shape() != spec.shape) {
    return std::unexpected(hard(path, fmt::format("shape mismatch: expected {}, got {}",
                                                  shape_text(spec.shape),
                                                  shape_text(tensor->shape()))));
  }
  if (tensor->dtype() != spec.dtype) {
    return std::unexpected(hard(path, fmt::format("dtype mismatch: expected {}, got {}",
                                                  dtype_variant_name(spec.dtype),
                                                  dtype_variant_name(tensor->dtype()))));
  }
  if (tensor->dtype() == DType::Unspecified) {
    return std::unexpected(hard(path, "Box value dtype is unspecified"));
  }
  return tensor;
}

// The Hard message of a malformed bounds form, with exactly the texts and the
// order (low before high, decoding before counting) of derive_bounds, but
// without decoding anything when the form is well made.
std::optional<std::string> malformed_bounds(const BoxBounds& bounds, DType dtype,
                                            std::uint64_t count) {
  if (const auto* e = std::get_if<ElementwiseBounds>(&bounds)) {
    if (e->low.size() != count || e->high.size() != count) {
      return derive_bounds(bounds, dtype, count).error();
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
    return std::nullopt;
  }
  const std::size_t size = element_size(dtype);
  for (const Bytes* side : sides) {
    if (size == 0 || side->size() % size != 0 || side->size() / size != want) {
      return derive_bounds(bounds, dtype, count).error();
    }
  }
  return std::nullopt;
}

// ---- Raw element readers ------------------------------------------------------
// Each gives element i of a little-endian buffer in the domain its bounds are
// compared in: the integer types their own type (Bool as 0 or 1), the float
// types the exact double value.

template <typename Raw>
Raw load_raw(const std::byte* data, std::size_t i) {
  Raw raw;
  std::memcpy(&raw, data + i * sizeof(Raw), sizeof(Raw));
  return raw;
}

struct BoolElement {
  using Domain = std::uint8_t;
  static constexpr bool kFloat = false;
  static constexpr Domain kLowest = 0;
  static constexpr Domain kHighest = 1;
  static Domain load(const std::byte* data, std::size_t i) { return data[i] != std::byte{0} ? 1 : 0; }
};

template <typename T>
struct IntElement {
  using Domain = T;
  static constexpr bool kFloat = false;
  static constexpr Domain kLowest = std::numeric_limits<T>::min();
  static constexpr Domain kHighest = std::numeric_limits<T>::max();
  static Domain load(const std::byte* data, std::size_t i) { return load_raw<T>(data, i); }
};

struct Float16Element {
  using Domain = double;
  static constexpr bool kFloat = true;
  static Domain load(const std::byte* data, std::size_t i) {
    return float16_to_double(load_raw<std::uint16_t>(data, i));
  }
};

struct Float32Element {
  using Domain = double;
  static constexpr bool kFloat = true;
  static Domain load(const std::byte* data, std::size_t i) { return load_raw<float>(data, i); }
};

struct Float64Element {
  using Domain = double;
  static constexpr bool kFloat = true;
  static Domain load(const std::byte* data, std::size_t i) { return load_raw<double>(data, i); }
};

// ---- Float bounds in an integer domain -------------------------------------------
// An integer e lies below a finite float x exactly when e < ceil(x), and above
// it exactly when e > floor(x); clamping that integer to the type's range
// gives a bound of the element type itself. nullopt: no element of the type
// is inside (every element is below, or every one above). A non-finite float
// bounds nothing, as in float_bound.

// 2^k, one past the type's largest value; exact as a double for every type.
template <typename E>
constexpr double domain_end() {
  return static_cast<double>(E::kHighest / 2 + 1) * 2.0;
}

template <typename E>
std::optional<typename E::Domain> low_limit(double x) {
  using T = typename E::Domain;
  if (!std::isfinite(x)) return E::kLowest;
  const double c = std::ceil(x);
  if (c >= domain_end<E>()) return std::nullopt;
  if (c <= static_cast<double>(E::kLowest)) return E::kLowest;
  return static_cast<T>(c);
}

template <typename E>
std::optional<typename E::Domain> high_limit(double x) {
  using T = typename E::Domain;
  if (!std::isfinite(x)) return E::kHighest;
  const double f = std::floor(x);
  if (f < static_cast<double>(E::kLowest)) return std::nullopt;
  if (f >= domain_end<E>()) return E::kHighest;
  return static_cast<T>(f);
}

// A float bound for a float element: a non-finite one bounds nothing, which
// the infinity on its own side expresses without a test per element.
double float_low(double x) { return std::isfinite(x) ? x : -std::numeric_limits<double>::infinity(); }
double float_high(double x) { return std::isfinite(x) ? x : std::numeric_limits<double>::infinity(); }

// ---- The scan -----------------------------------------------------------------------

constexpr unsigned kNaNFlag = 1;
constexpr unsigned kOutsideFlag = 2;

// The first NaN element, and the first element outside its bounds before it.
struct Scan {
  std::optional<std::size_t> nan;
  std::optional<std::size_t> outside;
};

// Runs `flags(i)` (kNaNFlag, kOutsideFlag or both for element i) over all
// elements. Blocks are first tested as a whole without early exit, which the
// compiler can vectorise; only a block that raised a flag is walked element
// by element. Once an element is outside, only NaN still matters, and an
// integer type (which has none) stops there.
template <bool kCanBeNaN, typename Flags>
Scan scan_elements(std::size_t n, Flags flags) {
  constexpr std::size_t kBlock = 64;
  Scan out;
  // True when the scan is decided.
  auto walk = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const unsigned f = flags(k);
      if ((f & kNaNFlag) != 0) {
        out.nan = k;
        return true;
      }
      if ((f & kOutsideFlag) != 0 && !out.outside) {
        out.outside = k;
        if (!kCanBeNaN) return true;
      }
    }
    return false;
  };
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    unsigned any = 0;
    for (std::size_t j = 0; j < kBlock; ++j) any |= flags(i + j);
    if (out.outside) any &= kNaNFlag;
    if (any != 0 && walk(i, i + kBlock)) return out;
  }
  walk(i, n);
  return out;
}

// The scan of a float dtype under any bounds form; the form was checked.
template <typename E>
Scan scan_float(const BoxBounds& bounds, const std::byte* data, std::size_t n) {
  auto nan_only = [&](std::size_t k) -> unsigned {
    const double x = E::load(data, k);
    return x != x ? kNaNFlag : 0;
  };
  auto within = [&](std::size_t k, double lo, double hi) -> unsigned {
    const double x = E::load(data, k);
    // A NaN bound compares false, which is "inside" as the exact rule says.
    return (x != x ? kNaNFlag : 0) | (lo > x || x > hi ? kOutsideFlag : 0);
  };
  if (const auto* u = std::get_if<UniformBounds>(&bounds)) {
    const double lo = float_low(u->low);
    const double hi = float_high(u->high);
    return scan_elements<true>(n, [&](std::size_t k) { return within(k, lo, hi); });
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&bounds)) {
    const double* lo = e->low.data();
    const double* hi = e->high.data();
    return scan_elements<true>(
        n, [&](std::size_t k) { return within(k, float_low(lo[k]), float_high(hi[k])); });
  }
  if (const auto* t = std::get_if<TypedUniformBounds>(&bounds)) {
    // Typed float bounds are taken as they are: an infinite one does bound.
    const double lo = E::load(t->low.data(), 0);
    const double hi = E::load(t->high.data(), 0);
    return scan_elements<true>(n, [&](std::size_t k) { return within(k, lo, hi); });
  }
  if (const auto* t = std::get_if<TypedElementwiseBounds>(&bounds)) {
    const std::byte* lo = t->low.data();
    const std::byte* hi = t->high.data();
    return scan_elements<true>(
        n, [&](std::size_t k) { return within(k, E::load(lo, k), E::load(hi, k)); });
  }
  return scan_elements<true>(n, nan_only);
}

// The scan of Bool or an integer dtype under any bounds form; the form was
// checked.
template <typename E>
Scan scan_integer(const BoxBounds& bounds, const std::byte* data, std::size_t n) {
  using T = typename E::Domain;
  auto within = [&](std::size_t k, T lo, T hi) -> unsigned {
    const T x = E::load(data, k);
    return (x < lo) | (x > hi) ? kOutsideFlag : 0;
  };
  const Scan first{std::nullopt, n > 0 ? std::optional<std::size_t>(0) : std::nullopt};
  if (const auto* u = std::get_if<UniformBounds>(&bounds)) {
    const auto lo = low_limit<E>(u->low);
    const auto hi = high_limit<E>(u->high);
    if (!lo || !hi) return first;
    if (*lo == E::kLowest && *hi == E::kHighest) return {};
    return scan_elements<false>(n, [&](std::size_t k) { return within(k, *lo, *hi); });
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&bounds)) {
    const double* lo = e->low.data();
    const double* hi = e->high.data();
    return scan_elements<false>(n, [&](std::size_t k) -> unsigned {
      const auto l = low_limit<E>(lo[k]);
      const auto h = high_limit<E>(hi[k]);
      if (!l || !h) return kOutsideFlag;
      return within(k, *l, *h);
    });
  }
  if (const auto* t = std::get_if<TypedUniformBounds>(&bounds)) {
    const T lo = E::load(t->low.data(), 0);
    const T hi = E::load(t->high.data(), 0);
    return scan_elements<false>(n, [&](std::size_t k) { return within(k, lo, hi); });
  }
  if (const auto* t = std::get_if<TypedElementwiseBounds>(&bounds)) {
    const std::byte* lo = t->low.data();
    const std::byte* hi = t->high.data();
    return scan_elements<false>(
        n, [&](std::size_t k) { return within(k, E::load(lo, k), E::load(hi, k)); });
  }
  return {};
}

// nullopt for a dtype without a fast scan.
std::optional<Scan> scan_box(const BoxBounds& bounds, DType dtype, const std::byte* data,
                             std::size_t n) {
  switch (dtype) {
    case DType::Bool: return scan_integer<BoolElement>(bounds, data, n);
    case DType::Uint8: return scan_integer<IntElement<std::uint8_t>>(bounds, data, n);
    case DType::Uint16: return scan_integer<IntElement<std::uint16_t>>(bounds, data, n);
    case DType::Uint32: return scan_integer<IntElement<std::uint32_t>>(bounds, data, n);
    case DType::Uint64: return scan_integer<IntElement<std::uint64_t>>(bounds, data, n);
    case DType::Int8: return scan_integer<IntElement<std::int8_t>>(bounds, data, n);
    case DType::Int16: return scan_integer<IntElement<std::int16_t>>(bounds, data, n);
    case DType::Int32: return scan_integer<IntElement<std::int32_t>>(bounds, data, n);
    case DType::Int64: return scan_integer<IntElement<std::int64_t>>(bounds, data, n);
    case DType::Float16: return scan_float<Float16Element>(bounds, data, n);
    case DType::Float32: return scan_float<Float32Element>(bounds, data, n);
    case DType::Float64: return scan_float<Float64Element>(bounds, data, n);
    default: return std::nullopt;
  }
}

// The bounds of element i alone, as derive_bounds gives them; the form was
// checked.
std::pair<Bound, Bound> exact_bounds_at(const BoxBounds& bounds, DType dtype, std::size_t i) {
  const std::size_t size = element_size(dtype);
  auto typed_at = [&](const Bytes& side, std::size_t k) -> Bound {
    return typed_elements(std::span(side).subspan(k * size, size), dtype).value()[0];
  };
  if (const auto* u = std::get_if<UniformBounds>(&bounds)) {
    return {float_bound(u->low), float_bound(u->high)};
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&bounds)) {
    return {float_bound(e->low[i]), float_bound(e->high[i])};
  }
  if (const auto* t = std::get_if<TypedUniformBounds>(&bounds)) {
    return {typed_at(t->low, 0), typed_at(t->high, 0)};
  }
  if (const auto* t = std::get_if<TypedElementwiseBounds>(&bounds)) {
    return {typed_at(t->low, i), typed_at(t->high, i)};
  }
  return {Bound{}, Bound{}};
}

// The out-of-bounds message of element i, decided by the exact comparison so
// that the side named is the one the reference check names; nullopt when the
// exact comparison finds the element inside after all.
std::optional<std::string> outside_message(const BoxBounds& bounds, DType dtype,
                                           std::span<const std::byte> bytes, std::size_t i) {
  const std::size_t size = element_size(dtype);
  const Scalar element = typed_elements(bytes.subspan(i * size, size), dtype).value()[0];
  const auto [low, high] = exact_bounds_at(bounds, dtype, i);
  if (low && compare_scalars(*low, element, dtype) == std::partial_ordering::greater) {
    return fmt::format("Box value at element {} out of bounds: below low bound", i);
  }
  if (high && compare_scalars(element, *high, dtype) == std::partial_ordering::greater) {
    return fmt::format("Box value at element {} out of bounds: above high bound", i);
  }
  return std::nullopt;
}

}  // namespace

ValueCheck check_box_value(const SpaceSpec& spec, const BoxKind& box, const ValueTree& value,
                           std::string_view path) {
  if constexpr (std::endian::native != std::endian::little) {
    return check_box_value_reference(spec, box, value, path);
  }
  auto tensor = box_tensor(spec, value, path);
  if (!tensor) return std::move(tensor.error());
  const DType dtype = (*tensor)->dtype();
  const std::uint64_t count = numel(**tensor);
  if (auto message = malformed_bounds(box.bounds, dtype, count)) return hard(path, std::move(*message));

  const ContiguousBytes bytes = contiguous_bytes(**tensor);
  const std::size_t size = element_size(dtype);
  if (size == 0 || bytes.size() != count * size) {
    return check_box_value_reference(spec, box, value, path);
  }
  const auto scan = scan_box(box.bounds, dtype, bytes.data(), count);
  if (!scan) return check_box_value_reference(spec, box, value, path);
  if (scan->nan) return hard(path, nan_message(*scan->nan));
  if (!scan->outside) return ValueCheck::valid();
  auto message = outside_message(box.bounds, dtype, bytes.span(), *scan->outside);
  // The scan and the exact comparison always agree. Should they not, debug
  // builds stop here so that tests see it, and release builds let the exact
  // check decide.
  assert(message.has_value());
  if (!message) return check_box_value_reference(spec, box, value, path);
  return ValueCheck::soft(ValidationError{std::string(path), std::move(*message)});
}

ValueCheck check_box_value_reference(const SpaceSpec& spec, const BoxKind& box,
                                     const ValueTree& value, std::string_view path) {
  auto tensor = box_tensor(spec, value, path);
  if (!tensor) return std::move(tensor.error());
  const DType dtype = (*tensor)->dtype();

  const std::uint64_t count = numel(**tensor);
  auto bounds = derive_bounds(box.bounds, dtype, count);
  if (!bounds) return hard(path, std::move(bounds.error()));

  const ContiguousBytes bytes = contiguous_bytes(**tensor);
  auto elements = typed_elements(bytes.span(), dtype);
  if (!elements) return hard(path, "cannot decode Box value: " + elements.error().message());

  // A NaN anywhere is Hard even after a bounds violation was found, so the
  // scan goes on to the end; only the first bounds violation is kept.
  std::optional<std::string> out_of_bounds;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const Scalar& element = (*elements)[i];
    if (element.is_float() && std::isnan(element.as_float())) return hard(path, nan_message(i));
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
