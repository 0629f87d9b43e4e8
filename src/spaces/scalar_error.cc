// Message texts of ScalarError.
#include "spaces/scalar_error.h"

#include <fmt/format.h>

#include <utility>

namespace tavrel::spaces {

// The default member values already describe this case: kind is UnspecifiedDtype, and the other
// fields stay zero or empty.
ScalarError ScalarError::unspecified_dtype() { return ScalarError{}; }

ScalarError ScalarError::byte_length_mismatch(std::size_t len, std::size_t elem, DType dtype) {
  ScalarError e;
  e.kind = ScalarErrorKind::ByteLengthMismatch;
  e.len = len;
  e.elem = elem;
  e.dtype = dtype;
  return e;
}

// The value arrives as decimal text, so one field can hold both -1 and 18446744073709551615, which
// no single 64-bit integer type covers.
ScalarError ScalarError::out_of_range(std::string value, DType dtype) {
  ScalarError e;
  e.kind = ScalarErrorKind::OutOfRange;
  e.dtype = dtype;
  e.value = std::move(value);
  return e;
}

std::string ScalarError::message() const {
  switch (kind) {
    case ScalarErrorKind::UnspecifiedDtype:
      return "cannot encode or decode scalars with unspecified dtype";
    case ScalarErrorKind::ByteLengthMismatch:
      return fmt::format("byte length {} is not a multiple of element size {} for {}", len, elem,
                         dtype_variant_name(dtype));
    case ScalarErrorKind::OutOfRange:
      return fmt::format("value {} is out of range for {}", value, dtype_variant_name(dtype));
  }
  // Reached only when kind holds a number outside the three enumerators; without it control would
  // run off the end of a function that returns a value.
  return {};
}

std::string fmt_scalar_error(const ScalarError& error) { return error.message(); }

}  // namespace tavrel::spaces
