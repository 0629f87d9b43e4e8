// Box bound bytes: how a 64-bit float bound of the specification record
// becomes element bytes on the wire, how float element bytes are read back,
// and the length check that received bound bytes must pass.
//
// The wire always carries bounds as little-endian elements of the spec's
// dtype. Going there from a float bound clamps instead of wrapping: a Uint8
// Box bounded at 300.0 goes out as 255, never as 44.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "spaces/bytes.h"
#include "spaces/dtype.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// One element of `dtype` holding `x`, little-endian:
//   Bool            1 if x != 0 (NaN included), else 0
//   Uint8..Uint32   x clamped to the type's range, truncated toward zero
//   Uint64          truncated; below 0 gives 0, 2^64 and above gives 2^64-1
//   Int8..Int64     truncated toward zero, saturated to the type's range
//   Float16         nearest half-precision value, ties to even
//   Float32         nearest single-precision value
//   Float64, Unspecified (and Invalid)  the 8 bytes of x
// NaN gives 0 in every integer type. Never fails.
spaces::Bytes bound_to_dtype_bytes(double x, spaces::DType dtype);

// The value of one float element: `bytes` must hold exactly
// element_size(dtype) bytes of a Float16, Float32 or Float64 (callers check
// the length first). Float16 is widened exactly. Any other dtype gives 0.0.
double float_from_dtype_bytes(std::span<const std::byte> bytes, spaces::DType dtype);

// Succeeds when a Box's low and high bound bytes each hold exactly `count`
// elements of `dtype`. Fails with DecodeError:
//   "Box bounds require a concrete dtype" for Unspecified (or Invalid);
//   "Box bounds byte length overflowed" when count x element size does not fit;
//   "Box bounds `{low|high}` carries {len} bytes; expected {n} ({count} {DType} scalar(s))"
// for the first of low, then high, whose length differs.
std::expected<void, ProtocolError> check_bounds_bytes(std::size_t low_len, std::size_t high_len,
                                                      std::uint64_t count, spaces::DType dtype);

}  // namespace tavrel::wire
