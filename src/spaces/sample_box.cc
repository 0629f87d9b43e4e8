// Box element draws and the Box tensor sampler.
#include "spaces/sample_box.h"

#include <cmath>
#include <limits>

#include "spaces/random_variates.h"
#include "spaces/sample_box_bounds.h"
#include "spaces/scalar_codec.h"
#include "spaces/scalar_error.h"
#include "spaces/tensor_size_math.h"
#include "spaces/uniform_double.h"
#include "spaces/uniform_int.h"

namespace tavrel::spaces {
namespace {

constexpr std::int64_t kTwoPow53 = std::int64_t{1} << 53;

// A whole-valued double as int64, saturating outside the int64 range. The
// argument is never NaN here: it comes from a finite bound or a limit.
std::int64_t saturate_to_int64(double x) {
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (x >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

struct IntegerRange {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};

// The inclusive integer range an integer element draws from.
std::expected<IntegerRange, SampleError> integer_range(double low, double high, DType dtype) {
  const IntegerSampleLimits limits = integer_sample_limits(dtype);
  const double lo = std::isfinite(low) ? std::ceil(low) : static_cast<double>(limits.lower);
  const double hi = std::isfinite(high) ? std::floor(high) : static_cast<double>(limits.upper);
  if (lo > hi) return std::unexpected(SampleError::integer_low_above_high(low, high));
  return IntegerRange{saturate_to_int64(lo), saturate_to_int64(hi)};
}

std::expected<Scalar, SampleError> draw_integer_element(SampleRng& rng, double low, double high,
                                                        DType dtype) {
  auto range = integer_range(low, high, dtype);
  if (!range) return std::unexpected(std::move(range.error()));
  return Scalar::from_int(uniform_int(rng, range->lo, range->hi));
}

// Writes the low `width` bytes of `value` little-endian: the encoding of an
// Int scalar in every integer type.
void store_low_bytes(std::byte* out, std::int64_t value, std::size_t width) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t b = 0; b < width; ++b) {
    out[b] = static_cast<std::byte>(bits & 0xFF);
    bits >>= 8;
  }
}

// An integer Box whose elements all share one range (uniform, typed uniform
// or unbounded bounds): the range is worked out once, and each element is one
// uniform_int written straight into the buffer. Same words, same values and
// same failure as drawing element by element.
std::expected<void, SampleError> fill_shared_integer_range(SampleRng& rng, double low,
                                                           double high, DType dtype,
                                                           std::uint64_t n, Bytes& bytes) {
  if (n == 0) return {};
  auto range = integer_range(low, high, dtype);
  if (!range) return std::unexpected(std::move(range.error()));
  const std::size_t width = element_size(dtype);
  bytes.resize(n * width);
  std::byte* out = bytes.data();
  for (std::uint64_t i = 0; i < n; ++i, out += width) {
    store_low_bytes(out, uniform_int(rng, range->lo, range->hi), width);
  }
  return {};
}

std::expected<double, SampleError> draw_real(SampleRng& rng, double low, double high) {
  const bool low_finite = std::isfinite(low);
  const bool high_finite = std::isfinite(high);
  if (low_finite && high_finite) {
    if (low > high) return std::unexpected(SampleError::low_above_high(low, high));
    // low + (high - low) * u would be inf or NaN for every draw.
    if (!std::isfinite(high - low)) {
      return std::unexpected(SampleError::range_too_wide(low, high));
    }
    return uniform_double(rng, low, high);
  }
  if (low_finite) return exponential_above(rng, low);
  if (high_finite) return exponential_below(rng, high);
  return standard_normal(rng);
}

// TensorError text as the sampler's error.
SampleError tensor_failure(TensorError error) { return SampleError::carried(error.message()); }

}  // namespace

IntegerSampleLimits integer_sample_limits(DType dtype) {
  switch (dtype) {
    case DType::Uint8: return {0, 255};
    case DType::Uint16: return {0, 65535};
    case DType::Uint32: return {0, 4294967295};
    case DType::Uint64: return {0, kTwoPow53};
    case DType::Int8: return {-128, 127};
    case DType::Int16: return {-32768, 32767};
    case DType::Int32: return {-2147483648LL, 2147483647};
    case DType::Int64: return {-kTwoPow53, kTwoPow53};
    default: return {0, 0};
  }
}

std::expected<Scalar, SampleError> draw_box_element(SampleRng& rng, double low, double high,
                                                    DType dtype) {
  if (is_integer_dtype(dtype)) return draw_integer_element(rng, low, high, dtype);
  auto x = draw_real(rng, low, high);
  if (!x) return std::unexpected(std::move(x.error()));
  // std::round rounds halves away from zero, so 0.5 and -0.5 are true.
  if (dtype == DType::Bool) return Scalar::from_bool(std::round(*x) != 0.0);
  return Scalar::from_float(*x);
}

std::expected<Scalar, ValidationError> sample_box_element(SampleRng& rng, double low,
                                                          double high, DType dtype) {
  auto element = draw_box_element(rng, low, high, dtype);
  if (!element) return std::unexpected(element.error().to_validation_error());
  return *element;
}

std::expected<Tensor, SampleError> sample_box(const SpaceSpec& spec, SampleRng& rng) {
  if (auto dims = check_dims_non_negative(spec.shape); !dims) {
    return std::unexpected(tensor_failure(dims.error()));
  }
  auto count = checked_product(spec.shape);
  if (!count) return std::unexpected(tensor_failure(count.error()));
  const std::uint64_t n = *count;

  const DType element_type = spec.dtype == DType::Unspecified ? DType::Float32 : spec.dtype;
  const std::size_t width = element_size(element_type);
  // Checked before drawing: a byte size past 64 bits could never be filled,
  // so drawing its elements first would only run without end.
  auto byte_size = checked_mul(n, width);
  if (!byte_size) return std::unexpected(tensor_failure(TensorError{TensorError::Overflow{}}));

  const BoxSampleBounds bounds = box_element_bounds_compact(spec, n);
  const bool low_shared = bounds.low.size() != n;
  const bool high_shared = bounds.high.size() != n;

  Bytes bytes;
  if (is_integer_dtype(spec.dtype) && low_shared && high_shared) {
    auto filled = fill_shared_integer_range(rng, bounds.low[0], bounds.high[0], spec.dtype, n, bytes);
    if (!filled) return std::unexpected(std::move(filled.error()));
  } else {
    bytes.reserve(*byte_size);
    for (std::uint64_t i = 0; i < n; ++i) {
      const double low = bounds.low[low_shared ? 0 : i];
      const double high = bounds.high[high_shared ? 0 : i];
      auto element = draw_box_element(rng, low, high, spec.dtype);
      if (!element) return std::unexpected(std::move(element.error()));
      // A dtype outside the known set has no encoding; it still draws like a
      // float, and fails below once every element is drawn.
      if (width != 0) push_scalar(bytes, *element, element_type);
    }
  }
  if (width == 0) {
    return std::unexpected(SampleError::carried(ScalarError::unspecified_dtype().message()));
  }
  auto tensor = tensor_from_bytes(bytes, spec.shape, element_type);
  if (!tensor) return std::unexpected(tensor_failure(tensor.error()));
  return std::move(*tensor);
}

}  // namespace tavrel::spaces
