// Element codecs and integer range checks.
#include "spaces/scalar_codec.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "spaces/float16.h"

namespace tavrel::spaces {
namespace {

// A size of 0 marks a dtype without an element layout. The public functions test this first, which
// also keeps typed_elements from dividing by zero.
bool is_concrete(DType dtype) { return element_size(dtype) != 0; }

// Byte 0 is the lowest: 34 12 in hex gives 0x1234. The cast to 64 bits comes before the shift,
// which reaches 56 for the last of 8 bytes. The caller must provide width readable bytes.
std::uint64_t load_le(const std::byte* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v |= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(p[i])) << (8 * i);
  }
  return v;
}

// Writes the lowest byte first and drops what lies above width: 300 is 0x12C, so one byte keeps
// 0x2C, which is 44.
void store_le(Bytes& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  }
}

// Moves the value's sign bit up to bit 63, then shifts back so that copies of it fill the top. For
// width 1, 0xFE is shifted by 56 both ways and gives -2. Width must be 1 to 8, as 0 would shift by
// 64, which is undefined.
std::int64_t sign_extend(std::uint64_t v, std::size_t width) {
  const unsigned unused = static_cast<unsigned>(64 - 8 * width);
  return static_cast<std::int64_t>(v << unused) >> unused;
}

Scalar decode_one(const std::byte* p, DType dtype) {
  const std::size_t width = element_size(dtype);
  const std::uint64_t raw = load_le(p, width);
  switch (dtype) {
    case DType::Bool:
      // Any nonzero byte counts as true, not just 1.
      return Scalar::from_bool(raw != 0);
    case DType::Uint8:
    case DType::Uint16:
    case DType::Uint32:
    case DType::Uint64:
      // The upper bits are already zero, so no extension is needed; a Uint8 of 0xFE stays 254.
      return Scalar::from_uint(raw);
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
      return Scalar::from_int(sign_extend(raw, width));
    case DType::Float16:
      return Scalar::from_float(float16_to_double(static_cast<std::uint16_t>(raw)));
    case DType::Float32:
      // float -> double is exact; a signalling NaN comes out quiet.
      return Scalar::from_float(
          static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw))));
    // Float64 ends up here, its 8 bytes being the double's own bits.
    default:
      return Scalar::from_float(std::bit_cast<double>(raw));
  }
}

// Truncated toward zero and saturated to the signed 64-bit range; NaN is 0.
std::int64_t saturate_to_i64(double x) {
  // Must come first: NaN fails both comparisons below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double while the largest int64 is not, so the upper test uses >= against
  // 2^63. The lower test is strict because -2^63 itself fits.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);  // truncates; in range by the tests above
}

double scalar_as_double(const Scalar& s) {
  switch (s.kind()) {
    case ScalarKind::Bool:
      return s.as_bool() ? 1.0 : 0.0;
    case ScalarKind::Int:
      // Integers beyond 2^53 in size may be rounded here.
      return static_cast<double>(s.as_int());
    case ScalarKind::Float:
      return s.as_float();
  }
  return 0.0;
}

// The 64 integer bits written into an integer type of any width.
std::uint64_t integer_bits(const Scalar& s, DType dtype) {
  switch (s.kind()) {
    case ScalarKind::Bool:
      return s.as_bool() ? 1 : 0;
    case ScalarKind::Int:
      // The bits go through unchanged and store_le cuts them to width, so Int 300 written as Uint8
      // becomes 44, unlike Float 300.0.
      return s.as_uint();
    case ScalarKind::Float: {
      const double x = s.as_float();
      if (dtype == DType::Uint8) {
        // Uint8 alone saturates to its own range: 300.0 becomes 255.
        if (std::isnan(x) || x <= 0.0) return 0;
        if (x >= 255.0) return 255;
        return static_cast<std::uint64_t>(x);
      }
      // Saturates at 64 bits only; narrower types then keep the low bytes, so 300.0 written as
      // Int8 gives 44.
      return static_cast<std::uint64_t>(saturate_to_i64(x));
    }
  }
  return 0;
}

// The result is unsigned so that it can hold the Uint64 maximum. Float types share the default and
// so have no upper limit.
std::uint64_t max_of(DType dtype) {
  switch (dtype) {
    case DType::Bool: return 1;
    case DType::Uint8: return 0xFF;
    case DType::Uint16: return 0xFFFF;
    case DType::Uint32: return 0xFFFFFFFF;
    case DType::Int8: return 0x7F;
    case DType::Int16: return 0x7FFF;
    case DType::Int32: return 0x7FFFFFFF;
    case DType::Int64: return 0x7FFFFFFFFFFFFFFF;
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

std::int64_t min_of(DType dtype) {
  switch (dtype) {
    case DType::Int8: return -0x80;
    case DType::Int16: return -0x8000;
    // The LL suffix matters: a plain 0x80000000 has an unsigned 32-bit type, and negating it would
    // give a positive number.
    case DType::Int32: return -0x80000000LL;
    case DType::Int64:
    // With this minimum the float types turn down no int64; they are checked for neither size nor
    // exactness.
    case DType::Float16:
    case DType::Float32:
    case DType::Float64:
      return std::numeric_limits<std::int64_t>::min();
    default:
      return 0;  // Bool and the unsigned types
  }
}

}  // namespace

std::expected<std::vector<Scalar>, ScalarError> typed_elements(std::span<const std::byte> bytes,
                                                               DType dtype) {
  if (!is_concrete(dtype)) return std::unexpected(ScalarError::unspecified_dtype());
  const std::size_t width = element_size(dtype);
  // Six bytes of Float32 leave a remainder of 2 and fail. Empty input passes and gives an empty
  // vector.
  if (bytes.size() % width != 0) {
    return std::unexpected(ScalarError::byte_length_mismatch(bytes.size(), width, dtype));
  }
  std::vector<Scalar> out;
  out.reserve(bytes.size() / width);
  for (std::size_t off = 0; off < bytes.size(); off += width) {
    out.push_back(decode_one(bytes.data() + off, dtype));
  }
  return out;
}

// Appends one element without any range check. A dtype without a layout appends nothing and
// reports nothing, so callers have to rule it out first, as the two functions below do.
void push_scalar(Bytes& out, const Scalar& scalar, DType dtype) {
  switch (dtype) {
    case DType::Bool: {
      bool on = false;
      switch (scalar.kind()) {
        case ScalarKind::Bool: on = scalar.as_bool(); break;
        case ScalarKind::Int: on = scalar.as_int() != 0; break;
        case ScalarKind::Float: on = scalar.as_float() != 0.0; break;  // NaN != 0
      }
      out.push_back(std::byte{on ? std::uint8_t{1} : std::uint8_t{0}});
      return;
    }
    case DType::Uint8:
    case DType::Uint16:
    case DType::Uint32:
    case DType::Uint64:
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
      store_le(out, integer_bits(scalar, dtype), element_size(dtype));
      return;
    case DType::Float16:
      store_le(out, float16_from_double(scalar_as_double(scalar)), 2);
      return;
    case DType::Float32:
      // Narrowing to float comes before taking the bits, so 0.1 is stored as the nearest float.
      store_le(out, std::bit_cast<std::uint32_t>(static_cast<float>(scalar_as_double(scalar))), 4);
      return;
    case DType::Float64:
      store_le(out, std::bit_cast<std::uint64_t>(scalar_as_double(scalar)), 8);
      return;
    default:
      return;
  }
}

// Values that don't fit are converted by push_scalar's rules and are not reported; the only error
// is a dtype without a layout.
std::expected<Bytes, ScalarError> scalars_to_bytes(std::span<const Scalar> scalars, DType dtype) {
  if (!is_concrete(dtype)) return std::unexpected(ScalarError::unspecified_dtype());
  Bytes out;
  out.reserve(scalars.size() * element_size(dtype));
  for (const Scalar& s : scalars) push_scalar(out, s, dtype);
  return out;
}

std::expected<Bytes, ScalarError> ints_to_bytes(std::span<const std::int64_t> values,
                                                DType dtype) {
  if (!is_concrete(dtype)) return std::unexpected(ScalarError::unspecified_dtype());
  Bytes out;
  out.reserve(values.size() * element_size(dtype));
  for (std::int64_t v : values) push_scalar(out, Scalar::from_int(v), dtype);
  return out;
}

std::expected<void, ScalarError> check_int_range(std::int64_t value, DType dtype) {
  if (!is_concrete(dtype)) return std::unexpected(ScalarError::unspecified_dtype());
  // The sign test protects the cast, which would turn -1 into 2^64 - 1 and report it as too large.
  // For Int8, 200 exceeds 127 and fails here, while -1 for Uint8 fails the minimum test.
  const bool above = value > 0 && static_cast<std::uint64_t>(value) > max_of(dtype);
  if (value < min_of(dtype) || above) {
    return std::unexpected(ScalarError::out_of_range(std::to_string(value), dtype));
  }
  return {};
}

std::expected<void, ScalarError> check_uint_range(std::uint64_t value, DType dtype) {
  if (!is_concrete(dtype)) return std::unexpected(ScalarError::unspecified_dtype());
  // No lower test is needed, as zero fits each type. 2^63 fails for Int64 and passes for Uint64.
  if (value > max_of(dtype)) {
    return std::unexpected(ScalarError::out_of_range(std::to_string(value), dtype));
  }
  return {};
}

}  // namespace tavrel::spaces
