// Mixed integer/float comparison without rounding the integer.
#include "spaces/scalar_compare.h"

#include <cmath>
#include <cstdint>

namespace tavrel::spaces {
namespace {

// Bool and Int scalars as their 64 integer bits.
std::uint64_t int_bits(const Scalar& s) { return s.is_bool() ? (s.as_bool() ? 1 : 0) : s.as_uint(); }

// The integer with bits `bits` (read signed or unsigned) against the float x.
std::partial_ordering compare_int_float(std::uint64_t bits, double x, bool unsigned_reading) {
  if (std::isnan(x)) return std::partial_ordering::unordered;
  const double f = std::floor(x);
  const bool fractional = f != x;  // infinities have no fractional part
  if (unsigned_reading) {
    if (f < 0.0) return std::partial_ordering::greater;
    if (f >= 18446744073709551616.0) return std::partial_ordering::less;
    const auto whole = static_cast<std::uint64_t>(f);
    if (bits != whole) return bits < whole ? std::partial_ordering::less : std::partial_ordering::greater;
  } else {
    if (f < -9223372036854775808.0) return std::partial_ordering::greater;
    if (f >= 9223372036854775808.0) return std::partial_ordering::less;
    const auto whole = static_cast<std::int64_t>(f);
    const auto value = static_cast<std::int64_t>(bits);
    if (value != whole) return value < whole ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  // Same integer part: the float is above when it has a fraction.
  return fractional ? std::partial_ordering::less : std::partial_ordering::equivalent;
}

std::partial_ordering reverse(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

}  // namespace

std::partial_ordering compare_scalars(const Scalar& a, const Scalar& b, DType dtype) {
  const bool unsigned_reading = dtype == DType::Uint64;
  if (a.is_float() && b.is_float()) return a.as_float() <=> b.as_float();
  if (a.is_float()) return reverse(compare_int_float(int_bits(b), a.as_float(), unsigned_reading));
  if (b.is_float()) return compare_int_float(int_bits(a), b.as_float(), unsigned_reading);
  const std::uint64_t x = int_bits(a);
  const std::uint64_t y = int_bits(b);
  if (unsigned_reading) return x <=> y;
  return static_cast<std::int64_t>(x) <=> static_cast<std::int64_t>(y);
}

}  // namespace tavrel::spaces
