// ScalarError: the failures of the element codecs and integer range checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "spaces/dtype.h"

namespace tavrel::spaces {

enum class ScalarErrorKind : std::uint8_t {
  // "cannot encode or decode scalars with unspecified dtype"
  UnspecifiedDtype,
  // "byte length {len} is not a multiple of element size {elem} for {dtype}"
  ByteLengthMismatch,
  // "value {value} is out of range for {dtype}"
  OutOfRange,
};

struct ScalarError {
  ScalarErrorKind kind = ScalarErrorKind::UnspecifiedDtype;
  std::size_t len = 0;   // ByteLengthMismatch: the byte count offered
  std::size_t elem = 0;  // ByteLengthMismatch: the element size
  DType dtype = DType::Unspecified;
  std::string value;     // OutOfRange: the integer in decimal, minus sign when negative

  static ScalarError unspecified_dtype();
  static ScalarError byte_length_mismatch(std::size_t len, std::size_t elem, DType dtype);
  static ScalarError out_of_range(std::string value, DType dtype);

  // The fixed text of the case; dtypes appear by variant name (Uint8).
  std::string message() const;

  friend bool operator==(const ScalarError&, const ScalarError&) = default;
};

// Same as error.message().
std::string fmt_scalar_error(const ScalarError& error);

}  // namespace tavrel::spaces
