// Element codecs: little-endian element bytes to scalars and back, and the
// integer range checks that callers run before encoding.
//
// Byte layout of one element (tensors, wire leaves and typed Box bounds):
// integers and floats little-endian in their natural width, two's complement
// for signed types; IEEE 754 binary16/32/64 for the float types; a Bool is one
// byte, written as 0 or 1 and read as true for any non-zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "spaces/bytes.h"
#include "spaces/dtype.h"
#include "spaces/scalar.h"
#include "spaces/scalar_error.h"

namespace tavrel::spaces {

// One scalar per element, in buffer order: Bool for Bool, Int for integer
// types (zero-extended, sign-extended, or the raw 64 bits for Uint64), Float
// for float types (the exact value). An empty buffer gives an empty list.
// Fails with UnspecifiedDtype (also for an invalid dtype) or with
// ByteLengthMismatch when the length is not a multiple of the element size.
std::expected<std::vector<Scalar>, ScalarError> typed_elements(std::span<const std::byte> bytes,
                                                               DType dtype);

// Exactly count x element_size bytes, each scalar through push_scalar. No
// range check: an out-of-range Int keeps only its low bits. Fails only with
// UnspecifiedDtype.
std::expected<Bytes, ScalarError> scalars_to_bytes(std::span<const Scalar> scalars, DType dtype);

// scalars_to_bytes with every value taken as Int.
std::expected<Bytes, ScalarError> ints_to_bytes(std::span<const std::int64_t> values, DType dtype);

// Appends the encoding of one scalar as `dtype`. The target decides the
// conversion: integers keep their low bits; floats into Uint8 truncate and
// saturate to 0..255; floats into wider integers truncate, saturate to the
// signed 64-bit range and keep the low bits; NaN becomes 0 in every integer
// type and 1 as Bool; Float16 rounds once to nearest even. `dtype` must be a
// concrete type (callers check Unspecified first); nothing is appended
// otherwise.
void push_scalar(Bytes& out, const Scalar& scalar, DType dtype);

// Succeeds when `value` lies in the integer range of `dtype` (Bool 0..1,
// Uint64 every non-negative value); Int64 and the float types accept every
// value. Fails with UnspecifiedDtype or OutOfRange.
std::expected<void, ScalarError> check_int_range(std::int64_t value, DType dtype);

// Succeeds when `value` is at most the maximum of `dtype`; Uint64 and the
// float types accept every value. Fails with UnspecifiedDtype or OutOfRange.
std::expected<void, ScalarError> check_uint_range(std::uint64_t value, DType dtype);

}  // namespace tavrel::spaces
