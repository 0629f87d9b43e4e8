// The typed fast scan of Box elements: one element reader per dtype, float
// bounds turned into integer limits, and a block-wise scan the compiler can
// vectorise.
#include "spaces/value_check_box_scan.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <variant>

#include "spaces/float16.h"

namespace tavrel::spaces {
namespace {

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
// bounds nothing, as in float_element_bound.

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

// Runs `flags(i)` (kNaNFlag, kOutsideFlag or both for element i) over all
// elements. Blocks are first tested as a whole without early exit, which the
// compiler can vectorise; only a block that raised a flag is walked element
// by element. Once an element is outside, only NaN still matters, and an
// integer type (which has none) stops there.
template <bool kCanBeNaN, typename Flags>
BoxScan scan_elements(std::size_t n, Flags flags) {
  constexpr std::size_t kBlock = 64;
  BoxScan out;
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
BoxScan scan_float(const BoxBounds& bounds, const std::byte* data, std::size_t n) {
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
BoxScan scan_integer(const BoxBounds& bounds, const std::byte* data, std::size_t n) {
  using T = typename E::Domain;
  auto within = [&](std::size_t k, T lo, T hi) -> unsigned {
    const T x = E::load(data, k);
    return ((x < lo) | (x > hi)) ? kOutsideFlag : 0;
  };
  const BoxScan first{std::nullopt, n > 0 ? std::optional<std::size_t>(0) : std::nullopt};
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
    // The type's whole range (a uint8 image in [0, 255]) holds every element.
    if (lo == E::kLowest && hi == E::kHighest) return {};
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

}  // namespace

std::optional<BoxScan> scan_box_elements(const BoxBounds& bounds, DType dtype, const std::byte* data,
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

}  // namespace tavrel::spaces
