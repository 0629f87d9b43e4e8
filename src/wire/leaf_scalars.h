// Integer and flag elements of leaf slabs: the conversions between the
// element bytes of Discrete, MultiDiscrete and MultiBinary leaves and the
// signed 64-bit integers and 0/1 flags that values hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "spaces/bytes.h"
#include "spaces/dtype.h"
#include "spaces/scalar.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// The elements of `bytes` read as `dtype`, each turned into an integer by
// scalar_to_int, in order; the first failure ends the call. DecodeError
// "cannot decode scalar bytes with unspecified dtype" for Unspecified; a
// ScalarError of the element reader (length not a multiple of the element
// size) becomes DecodeError with its text. Uint64 elements keep their bits,
// so 2^63 and above come out negative.
std::expected<std::vector<std::int64_t>, ProtocolError> decode_scalar_ints(
    std::span<const std::byte> bytes, spaces::DType dtype);

// The integers written as `dtype` elements (no range check: callers check
// first; float types get the converted value, Bool 0 or 1). EncodeError
// "unsupported scalar encoding for dtype {}" (variant name) for
// Unspecified.
std::expected<spaces::Bytes, ProtocolError> encode_scalar_ints(
    std::span<const std::int64_t> values, spaces::DType dtype);

// A Bool as 0 or 1, an Int as its signed 64-bit reading, a Float when it is
// finite, whole and in [-2^63, 2^63) as that integer exactly; else
// DecodeError "non-finite value {} is not a valid integer", "fractional
// value {} is not a valid integer" or "value {} is out of range for a 64-bit
// integer", the value in its shortest decimal form.
std::expected<std::int64_t, ProtocolError> scalar_to_int(const spaces::Scalar& scalar);

// One flag per byte: 1 where the byte is non-zero, else 0.
std::vector<std::uint8_t> bytes_to_bools(std::span<const std::byte> bytes);

}  // namespace tavrel::wire
