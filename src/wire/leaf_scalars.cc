// Integer and flag elements of leaf slabs.
#include "wire/leaf_scalars.h"

#include <cmath>
#include <string>

#include "base/float_text.h"
#include "spaces/scalar_codec.h"

namespace tavrel::wire {

std::expected<std::vector<std::int64_t>, ProtocolError> decode_scalar_ints(
    std::span<const std::byte> bytes, spaces::DType dtype) {
  // Tested ahead of the element reader so that a leaf without a dtype gets this message whatever
  // its bytes.
  if (dtype == spaces::DType::Unspecified) {
    return std::unexpected(
        ProtocolError::decode("cannot decode scalar bytes with unspecified dtype"));
  }
  auto scalars = spaces::typed_elements(bytes, dtype);
  if (!scalars) return std::unexpected(ProtocolError::decode(scalars.error().message()));
  std::vector<std::int64_t> out;
  out.reserve(scalars->size());
  for (const spaces::Scalar& s : *scalars) {
    // With a float dtype an element can be fractional or non-finite; that ends the call and the
    // integers read so far are dropped.
    auto value = scalar_to_int(s);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(*value);
  }
  return out;
}

std::expected<spaces::Bytes, ProtocolError> encode_scalar_ints(
    std::span<const std::int64_t> values, spaces::DType dtype) {
  auto bytes = spaces::ints_to_bytes(values, dtype);
  // Whatever the reason for the failure, the message names only the dtype; the underlying error
  // text is not passed on.
  if (!bytes) {
    return std::unexpected(ProtocolError::encode(
        "unsupported scalar encoding for dtype " + std::string(spaces::dtype_variant_name(dtype))));
  }
  return std::move(*bytes);
}

// Bool and Int return at once, and only a Float goes on to the tests below.
std::expected<std::int64_t, ProtocolError> scalar_to_int(const spaces::Scalar& scalar) {
  switch (scalar.kind()) {
    case spaces::ScalarKind::Bool:
      return scalar.as_bool() ? 1 : 0;
    case spaces::ScalarKind::Int:
      return scalar.as_int();
    case spaces::ScalarKind::Float:
      break;
  }
  const double x = scalar.as_float();
  // This test has to come first. An infinity equals its own truncation and would pass as whole,
  // while a NaN is unequal to itself and would be reported as fractional.
  if (!std::isfinite(x)) {
    return std::unexpected(ProtocolError::decode("non-finite value " + base::format_float_plain(x) +
                                                 " is not a valid integer"));
  }
  // 2.5 truncates to 2 and is refused here; 1e300 is whole and is left to the range test.
  if (std::trunc(x) != x) {
    return std::unexpected(ProtocolError::decode("fractional value " +
                                                 base::format_float_plain(x) +
                                                 " is not a valid integer"));
  }
  // -2^63 and 2^63 are exact doubles, so the half-open test is exact.
  if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) {
    return std::unexpected(ProtocolError::decode(
        "value " + base::format_float_plain(x) + " is out of range for a 64-bit integer"));
  }
  // Converting a double outside the integer's range is undefined, so the cast relies on all the
  // tests above.
  return static_cast<std::int64_t>(x);
}

std::vector<std::uint8_t> bytes_to_bools(std::span<const std::byte> bytes) {
  std::vector<std::uint8_t> flags(bytes.size());
  // The byte's value is lost: 0, 9, 255 become 0, 1, 1. An empty input gives an empty list.
  for (std::size_t i = 0; i < bytes.size(); ++i) flags[i] = bytes[i] != std::byte{0} ? 1 : 0;
  return flags;
}

}  // namespace tavrel::wire
