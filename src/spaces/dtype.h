// Element types: the thirteen DType codes (shared with the wire enumeration
// tavrel.spaces.v1.DType), their variant names, text names and sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel::spaces {

enum class DType : std::uint8_t {
  Unspecified = 0,
  Bool = 1,
  Uint8 = 2,
  Uint16 = 3,
  Uint32 = 4,
  Uint64 = 5,
  Int8 = 6,
  Int16 = 7,
  Int32 = 8,
  Int64 = 9,
  Float16 = 10,
  Float32 = 11,
  Float64 = 12,
  // Not a type: what parse_dtype returns for any other text. Callers turn it
  // into their own error naming the text.
  Invalid = 13,
};

// Bytes per element; 0 for Unspecified and Invalid.
std::size_t element_size(DType dtype);

// "Float32", "Uint8", ...: the form ScalarError and most messages use.
std::string_view dtype_variant_name(DType dtype);

// "float32", "uint8", ...: the form parse_dtype accepts and Python shows.
std::string_view dtype_text_name(DType dtype);

// Exactly the twelve text names, byte for byte; anything else (including
// "unspecified", capitalised names, names with blanks) gives DType::Invalid.
DType parse_dtype(std::string_view name);

// DType from a wire code; codes above 12 give DType::Invalid.
DType dtype_from_code(std::int64_t code);

bool is_float_dtype(DType dtype);     // Float16, Float32, Float64
bool is_integer_dtype(DType dtype);   // Uint8..Int64 (not Bool)
bool is_signed_dtype(DType dtype);    // Int8..Int64

}  // namespace tavrel::spaces
