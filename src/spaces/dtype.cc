// Element type table: variant names, text names and sizes, indexed by code.
#include "spaces/dtype.h"

#include <array>

namespace tavrel::spaces {
namespace {

struct DTypeInfo {
  std::string_view variant;
  std::string_view text;
  std::size_t size;
};

// The row position is the DType code, so rows must stay in enumeration order. Invalid must remain
// last, because info() falls back to the final row.
constexpr std::array<DTypeInfo, 14> kInfo{{
    {"Unspecified", "unspecified", 0},
    {"Bool", "bool", 1},
    {"Uint8", "uint8", 1},
    {"Uint16", "uint16", 2},
    {"Uint32", "uint32", 4},
    {"Uint64", "uint64", 8},
    {"Int8", "int8", 1},
    {"Int16", "int16", 2},
    {"Int32", "int32", 4},
    {"Int64", "int64", 8},
    {"Float16", "float16", 2},
    {"Float32", "float32", 4},
    {"Float64", "float64", 8},
    {"Invalid", "invalid", 0},
}};

const DTypeInfo& info(DType dtype) {
  auto code = static_cast<std::size_t>(dtype);
  // A value cast from outside the enumeration, such as 200, gets the Invalid row instead of
  // reading past the table.
  return kInfo[code < kInfo.size() ? code : kInfo.size() - 1];
}

}  // namespace

std::size_t element_size(DType dtype) { return info(dtype).size; }
std::string_view dtype_variant_name(DType dtype) { return info(dtype).variant; }
std::string_view dtype_text_name(DType dtype) { return info(dtype).text; }

DType parse_dtype(std::string_view name) {
  // Starting at 1 and stopping at 12 leaves out rows 0 and 13, so the texts "unspecified" and
  // "invalid" do not match their own rows.
  for (std::size_t code = 1; code <= 12; ++code) {
    if (kInfo[code].text == name) return static_cast<DType>(code);
  }
  return DType::Invalid;
}

DType dtype_from_code(std::int64_t code) {
  // The range is tested before narrowing to eight bits; otherwise 257 would become 1, which is
  // Bool. Code 0 passes and gives Unspecified.
  if (code < 0 || code > 12) return DType::Invalid;
  return static_cast<DType>(code);
}

bool is_float_dtype(DType d) {
  return d == DType::Float16 || d == DType::Float32 || d == DType::Float64;
}
bool is_integer_dtype(DType d) {
  // Relies on the integer codes being contiguous, 2 to 9, with Bool below and the floats above.
  return d >= DType::Uint8 && d <= DType::Int64;
}
bool is_signed_dtype(DType d) { return d >= DType::Int8 && d <= DType::Int64; }

}  // namespace tavrel::spaces
