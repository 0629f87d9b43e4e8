/*
 * Builds tensors from numbers, raw bytes or another tensor's elements. Values given as doubles are
 * first encoded to bytes for the target dtype, with integer targets checked value by value, and
 * the bytes then go to spaces::tensor_from_vec, which checks them against the shape. cast_tensor
 * chains tensor_to_f64 into that path, while gather_elements copies element bytes without
 * converting them. Errors from the spaces layer are reduced to their message text.
 */
#include "adapters/value_tensor_build.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "adapters/value_numeric.h"
#include "base/float_text.h"
#include "spaces/scalar.h"
#include "spaces/scalar_codec.h"
#include "spaces/tensor_gather.h"

namespace tavrel::adapters {

namespace {

// Saturating, like a float-to-integer conversion that never wraps: above the
// range gives the largest value, below it the smallest.
std::int64_t saturate_to_i64(double x) {
  // The bound is 2^63, because the largest int64, 2^63 - 1, has no exact double. Converting 2^63
  // or more would be undefined.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, since -2^63 is itself a valid int64 and converts exactly below. NaN passes both
  // tests, so callers must refuse it first.
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// T must be the storage type of the target dtype, as its size fixes the number of bytes written
// for each value.
template <class T>
std::vector<std::byte> float_bytes_of(const std::vector<double>& values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const T v = static_cast<T>(values[i]);
    std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
  }
  return out;
}

std::expected<std::vector<std::byte>, std::string> encode_typed_values(
    const std::vector<double>& values, spaces::DType dtype) {
  // The two common float targets skip the scalar list; the codec rounds the
  // same way (to nearest).
  if (dtype == spaces::DType::Float32) return float_bytes_of<float>(values);
  if (dtype == spaces::DType::Float64) return float_bytes_of<double>(values);
  std::vector<spaces::Scalar> scalars;
  scalars.reserve(values.size());
  // Also false for an unspecified dtype, which then reaches scalars_to_bytes below and is refused
  // there.
  const bool integral = dtype == spaces::DType::Bool || spaces::is_integer_dtype(dtype);
  for (double x : values) {
    if (!integral) {
      scalars.push_back(spaces::Scalar::from_float(x));
      continue;
    }
    // For an infinity the difference is inf - inf, which is NaN and compares unequal to 0.0, so
    // infinities are refused here as well. -0.0 passes and becomes integer 0.
    if (x - std::trunc(x) != 0.0 || std::isnan(x)) {
      return std::unexpected("cannot cast non-integral value " + base::format_float_plain(x) +
                             " to " + std::string(spaces::dtype_text_name(dtype)));
    }
    const std::int64_t n = saturate_to_i64(x);
    // Checked inside the loop so that the first bad value decides the error: {256, 2.5} to uint8
    // reports 256, not the fraction.
    if (auto ok = spaces::check_int_range(n, dtype); !ok) return std::unexpected(ok.error().message());
    scalars.push_back(spaces::Scalar::from_int(n));
  }
  auto bytes = spaces::scalars_to_bytes(scalars, dtype);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

}  // namespace

std::expected<spaces::Tensor, std::string> tensor_from_f64(std::vector<double> values,
                                                           std::vector<std::int64_t> shape,
                                                           spaces::DType dtype) {
  auto bytes = encode_typed_values(values, dtype);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The shape is checked only now, so a bad value is reported ahead of a mismatched shape.
  auto tensor = spaces::tensor_from_vec(std::move(*bytes), std::move(shape), dtype);
  if (!tensor) return std::unexpected(tensor.error().message());
  return std::move(*tensor);
}

spaces::Tensor tensor_from_f32(std::span<const float> values) {
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  // Shape [n] over n float32 values always fits: n * 4 bytes already exist.
  return *spaces::tensor_from_vec(std::move(bytes), {static_cast<std::int64_t>(values.size())},
                                  spaces::DType::Float32);
}

std::expected<spaces::Tensor, std::string> tensor_from_u8(spaces::Bytes bytes,
                                                          std::vector<std::int64_t> shape) {
  auto tensor = spaces::tensor_from_vec(std::move(bytes), std::move(shape), spaces::DType::Uint8);
  if (!tensor) return std::unexpected(tensor.error().message());
  return std::move(*tensor);
}

std::expected<spaces::Tensor, std::string> cast_tensor(const spaces::Tensor& tensor,
                                                       spaces::DType dtype) {
  // Returning early also keeps int64 and uint64 values beyond 2^53 exact, which the trip through
  // doubles below could round.
  if (tensor.dtype() == dtype) return tensor;
  return tensor_from_f64(tensor_to_f64(tensor), tensor.shape(), dtype);
}

std::expected<spaces::Tensor, std::string> gather_elements(const spaces::Tensor& source,
                                                           std::span<const std::uint64_t> indices,
                                                           std::vector<std::int64_t> shape) {
  // Indices count row-major elements, so a strided source has to be laid out in that order before
  // index * size is a usable offset.
  const spaces::ContiguousBytes bytes = spaces::contiguous_bytes(source);
  const std::size_t size = spaces::element_size(source.dtype());
  const std::uint64_t count = spaces::numel(source);
  std::vector<std::byte> out(indices.size() * size);
  std::byte* dst = out.data();
  for (std::uint64_t index : indices) {
    // Must come before the copy: it keeps the read inside the source bytes. With int16 elements,
    // index 5 of 6 reads bytes 10 and 11, and index 6 is refused.
    if (index >= count) {
      return std::unexpected("element index " + std::to_string(index) + " is out of range for " +
                             std::to_string(count) + " elements");
    }
    std::memcpy(dst, bytes.data() + index * size, size);
    dst += size;
  }
  // An `indices` count that does not match the shape is caught here, after the copying; `out` is
  // then discarded.
  auto tensor = spaces::tensor_from_vec(std::move(out), std::move(shape), source.dtype());
  if (!tensor) return std::unexpected(tensor.error().message());
  return std::move(*tensor);
}

}  // namespace tavrel::adapters
