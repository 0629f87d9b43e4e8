// Correctly rounded half-precision conversion, done on the integer bits so
// that the host's float environment plays no part.
#include "spaces/float16.h"

#include <bit>
#include <cstdint>

namespace tavrel::spaces {
namespace {

constexpr std::uint64_t kMantMask = (std::uint64_t{1} << 52) - 1;
constexpr std::uint16_t kHalfInf = 0x7C00;
constexpr std::uint16_t kHalfQuiet = 0x0200;

}  // namespace

std::uint16_t float16_from_double(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mant = bits & kMantMask;

  if (biased == 0x7FF) {
    if (mant == 0) return sign | kHalfInf;
    return sign | kHalfInf | kHalfQuiet | static_cast<std::uint16_t>(mant >> 42);
  }
  // Zero, and double subnormals (far below half of the smallest half
  // subnormal), round to a signed zero.
  if (biased == 0) return sign;

  const int e = biased - 1023;  // |x| in [2^e, 2^(e+1))
  if (e > 15) return sign | kHalfInf;

  const std::uint64_t sig = mant | (std::uint64_t{1} << 52);  // |x| = sig * 2^(e-52)
  int shift;           // bits of sig below the half's last mantissa bit
  std::uint32_t half;  // the truncated half encoding, without sign
  if (e >= -14) {
    shift = 42;
    half = (static_cast<std::uint32_t>(e + 15) << 10) | static_cast<std::uint32_t>(mant >> 42);
  } else {
    // Subnormal half: the unit is 2^-24, so |x| / 2^-24 = sig >> (28 - e).
    shift = 28 - e;
    if (shift > 63) return sign;
    half = static_cast<std::uint32_t>(sig >> shift);
  }
  const std::uint64_t rest = sig & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t halfway = std::uint64_t{1} << (shift - 1);
  // A carry out of the mantissa steps the exponent, and out of the largest
  // finite value lands exactly on infinity, as the format intends.
  if (rest > halfway || (rest == halfway && (half & 1) != 0)) ++half;
  return sign | static_cast<std::uint16_t>(half);
}

double float16_to_double(std::uint16_t h) {
  const std::uint64_t sign = static_cast<std::uint64_t>(h & 0x8000) << 48;
  const int exp = (h >> 10) & 0x1F;
  std::uint64_t mant = h & 0x3FF;
  std::uint64_t bits;
  if (exp == 0x1F) {
    bits = sign | (std::uint64_t{0x7FF} << 52) | (mant << 42);
    if (mant != 0) bits |= std::uint64_t{1} << 51;  // quiet
  } else if (exp == 0) {
    if (mant == 0) return std::bit_cast<double>(sign);
    // Normalise the subnormal: value = mant * 2^-24.
    int e = -14;
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --e;
    }
    mant &= 0x3FF;
    bits = sign | (static_cast<std::uint64_t>(e + 1023) << 52) | (mant << 42);
  } else {
    bits = sign | (static_cast<std::uint64_t>(exp - 15 + 1023) << 52) | (mant << 42);
  }
  return std::bit_cast<double>(bits);
}

}  // namespace tavrel::spaces
