// Box bound bytes. Every float-to-integer conversion below is guarded so that
// the cast itself only ever sees an in-range value: out-of-range casts are
// undefined behaviour in C++, and a peer controls these numbers.
#include "wire/bound_bytes.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "spaces/float16.h"

namespace tavrel::wire {
namespace {

using spaces::Bytes;
using spaces::DType;

void put_le(Bytes& out, std::uint64_t bits, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(std::span<const std::byte> bytes) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    bits |= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(bytes[i])) << (8 * i);
  }
  return bits;
}

// x clamped to [0, max] and truncated; max must be exact in a double.
std::uint64_t clamp_unsigned(double x, std::uint64_t max) {
  if (std::isnan(x) || x <= 0.0) return 0;
  const double top = static_cast<double>(max);
  if (x >= top) return max;
  return static_cast<std::uint64_t>(x);
}

// x truncated toward zero and saturated to [min, max]; both exact in a double
// for the widths up to 32 bits.
std::int64_t clamp_signed(double x, std::int64_t min, std::int64_t max) {
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(min)) return min;
  if (x >= static_cast<double>(max)) return max;
  return static_cast<std::int64_t>(x);
}

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

std::uint64_t to_uint64_saturating(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::int64_t to_int64_saturating(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 - 1 is not a double: every double at or above 2^63 saturates, and
  // -2^63 itself is exact.
  if (x >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Nearest float, ties to even, without an out-of-range cast: magnitudes at or
// past the midpoint between FLT_MAX and 2^128 round to infinity.
float to_float_nearest(double x) {
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  if (x >= kOverflow) return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

}  // namespace

Bytes bound_to_dtype_bytes(double x, DType dtype) {
  Bytes out;
  switch (dtype) {
    case DType::Bool:
      out.push_back(static_cast<std::byte>(x != 0.0 ? 1 : 0));  // NaN != 0
      break;
    case DType::Uint8:
      put_le(out, clamp_unsigned(x, 0xFF), 1);
      break;
    case DType::Uint16:
      put_le(out, clamp_unsigned(x, 0xFFFF), 2);
      break;
    case DType::Uint32:
      put_le(out, clamp_unsigned(x, 0xFFFF'FFFF), 4);
      break;
    case DType::Uint64:
      put_le(out, to_uint64_saturating(x), 8);
      break;
    case DType::Int8:
      put_le(out, static_cast<std::uint64_t>(clamp_signed(x, INT8_MIN, INT8_MAX)), 1);
      break;
    case DType::Int16:
      put_le(out, static_cast<std::uint64_t>(clamp_signed(x, INT16_MIN, INT16_MAX)), 2);
      break;
    case DType::Int32:
      put_le(out, static_cast<std::uint64_t>(clamp_signed(x, INT32_MIN, INT32_MAX)), 4);
      break;
    case DType::Int64:
      put_le(out, static_cast<std::uint64_t>(to_int64_saturating(x)), 8);
      break;
    case DType::Float16:
      put_le(out, spaces::float16_from_double(x), 2);
      break;
    case DType::Float32: {
      std::uint32_t bits = 0;
      const float f = to_float_nearest(x);
      std::memcpy(&bits, &f, sizeof bits);
      put_le(out, bits, 4);
      break;
    }
    case DType::Float64:
    case DType::Unspecified:
    case DType::Invalid: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &x, sizeof bits);
      put_le(out, bits, 8);
      break;
    }
  }
  return out;
}

double float_from_dtype_bytes(std::span<const std::byte> bytes, DType dtype) {
  const std::uint64_t bits = get_le(bytes);
  switch (dtype) {
    case DType::Float16:
      return spaces::float16_to_double(static_cast<std::uint16_t>(bits));
    case DType::Float32: {
      const auto narrow = static_cast<std::uint32_t>(bits);
      float f = 0;
      std::memcpy(&f, &narrow, sizeof f);
      return f;
    }
    case DType::Float64: {
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    default:
      return 0.0;
  }
}

std::expected<void, ProtocolError> check_bounds_bytes(std::size_t low_len, std::size_t high_len,
                                                      std::uint64_t count, DType dtype) {
  const std::size_t size = spaces::element_size(dtype);
  if (size == 0) return std::unexpected(ProtocolError::decode("Box bounds require a concrete dtype"));
  if (count > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::unexpected(ProtocolError::decode("Box bounds byte length overflowed"));
  }
  const std::uint64_t expected = count * size;
  const auto check = [&](std::string_view name, std::size_t len) -> std::expected<void, ProtocolError> {
    if (len == expected) return {};
    return std::unexpected(ProtocolError::decode(
        fmt::format("Box bounds `{}` carries {} bytes; expected {} ({} {} scalar(s))", name, len,
                    expected, count, spaces::dtype_variant_name(dtype))));
  };
  if (auto low = check("low", low_len); !low) return low;
  return check("high", high_len);
}

}  // namespace tavrel::wire
