// Float bounds to element bytes (clamping, truncation, rounding), float
// element bytes back to values, and the length check of received bounds.
#include "wire/bound_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "wire/proto_testing.h"

namespace tavrel::wire {
namespace bound_bytes_test {

using spaces::DType;
using testing::bytes_of;
using testing::hex;

// Runs tables of inputs through the bound conversion, the float reader and the length check, and
// compares against hand-written little-endian bytes, values or error texts. The conversion and
// length tests loop over row structs, so a new case is one more row. The reader test calls the
// function directly, one expectation per value. The tests share no state and can run in any order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One conversion: `expected` lists the lowest byte first, and `why` is printed when the row fails,
// so it may be empty where the numbers speak for themselves.
struct BoundRow {
  double x;
  DType dtype;
  std::vector<std::byte> expected;
  const char* why;
};

TEST(BoundToDtypeBytes, ClampsTruncatesAndRoundsPerDtype) {
  // Rows sit where a wrong method would show. 70000 is 0x11170, so wrapping to 16 bits would leave
  // 0x1170, which is 4464. The literal 2^53+1 has no double of its own and is already 2^53 before
  // the call, hence the single 0x20 in byte 6. 65520 lies midway between 65504 and 65536, and the
  // tie goes up to infinity.
  const BoundRow rows[] = {
      {300.0, DType::Uint8, bytes_of({0xFF}), "above the range clamps to the top"},
      {-1.0, DType::Uint8, bytes_of({0x00}), "below zero clamps to 0"},
      {kNaN, DType::Uint8, bytes_of({0x00}), "NaN is 0 in integer types"},
      {254.9, DType::Uint8, bytes_of({0xFE}), "truncated toward zero, not rounded"},
      {70000.0, DType::Uint16, bytes_of({0xFF, 0xFF}), "clamped, not wrapped to 4464"},
      {4294967296.0, DType::Uint32, bytes_of({0xFF, 0xFF, 0xFF, 0xFF}), "2^32 clamps to 2^32-1"},
      {-5.0, DType::Uint64, bytes_of({0, 0, 0, 0, 0, 0, 0, 0}), "below zero"},
      {18446744073709551616.0, DType::Uint64,
       bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "2^64 saturates"},
      {kInf, DType::Uint64, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ""},
      {9007199254740993.0, DType::Uint64, bytes_of({0, 0, 0, 0, 0, 0, 0x20, 0}), "2^53 exactly"},
      {-200.0, DType::Int8, bytes_of({0x80}), "saturates at -128"},
      {127.9, DType::Int8, bytes_of({0x7F}), ""},
      {-3.9, DType::Int32, bytes_of({0xFD, 0xFF, 0xFF, 0xFF}), "truncated toward zero: -3"},
      {-kInf, DType::Int16, bytes_of({0x00, 0x80}), ""},
      {1e19, DType::Int64, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "2^63-1"},
      {-1e19, DType::Int64, bytes_of({0, 0, 0, 0, 0, 0, 0, 0x80}), "-2^63"},
      {kNaN, DType::Int64, bytes_of({0, 0, 0, 0, 0, 0, 0, 0}), ""},
      {kNaN, DType::Bool, bytes_of({0x01}), "NaN is not zero"},
      {0.0, DType::Bool, bytes_of({0x00}), ""},
      {-0.5, DType::Bool, bytes_of({0x01}), ""},
      {0.1, DType::Float16, bytes_of({0x66, 0x2E}), "nearest half"},
      {65520.0, DType::Float16, bytes_of({0x00, 0x7C}), "half-way past the largest half: inf"},
      {1.0, DType::Float32, bytes_of({0x00, 0x00, 0x80, 0x3F}), ""},
      {1e39, DType::Float32, bytes_of({0x00, 0x00, 0x80, 0x7F}), "beyond float range: inf"},
      {-1e39, DType::Float32, bytes_of({0x00, 0x00, 0x80, 0xFF}), ""},
      {-2.0, DType::Float64, bytes_of({0, 0, 0, 0, 0, 0, 0, 0xC0}), ""},
      {-2.0, DType::Unspecified, bytes_of({0, 0, 0, 0, 0, 0, 0, 0xC0}), "written as a double"},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run shows all failing rows.
  for (const BoundRow& row : rows) {
    EXPECT_EQ(hex(bound_to_dtype_bytes(row.x, row.dtype)), hex(row.expected))
        << row.x << " as " << spaces::dtype_variant_name(row.dtype) << ": " << row.why;
  }
}

// Exact comparison is right here because a double holds each half and single value without
// rounding. 0x2E66 has exponent field 11 and fraction 614, so it reads as (1 + 614/1024) / 16 =
// 0.0999755859375.
TEST(FloatFromDtypeBytes, ReadsLittleEndianFloatsExactly) {
  EXPECT_EQ(float_from_dtype_bytes(bytes_of({0x66, 0x2E}), DType::Float16), 0.0999755859375);
  EXPECT_EQ(float_from_dtype_bytes(bytes_of({0x01, 0x00}), DType::Float16), std::ldexp(1.0, -24))
      << "smallest subnormal half";
  // The expected value is 0.1f widened, not 0.1: widening keeps the single-precision rounding
  // error, and the two doubles differ.
  EXPECT_EQ(float_from_dtype_bytes(bytes_of({0xCD, 0xCC, 0xCC, 0x3D}), DType::Float32),
            static_cast<double>(0.1f));
  EXPECT_EQ(float_from_dtype_bytes(bytes_of({0, 0, 0, 0, 0, 0, 0xF0, 0x7F}), DType::Float64), kInf);
  // NaN is unequal to itself, so EXPECT_EQ could not check this one.
  EXPECT_TRUE(std::isnan(float_from_dtype_bytes(bytes_of({0x00, 0x7E}), DType::Float16)));
}

struct LengthRow {
  std::size_t low;
  std::size_t high;
  std::uint64_t count;
  DType dtype;
  std::string expected;  // empty: accepted
};

// Two short sides must still name `low`. In the last row 2^62 elements of 8 bytes make 2^65, which
// wraps to 0 in 64 bits and would match the two zero lengths if the overflow went unnoticed.
TEST(CheckBoundsBytes, NamesTheFirstBadSide) {
  const LengthRow rows[] = {
      {8, 8, 1, DType::Int64, ""},
      {4, 8, 1, DType::Int64, "Box bounds `low` carries 4 bytes; expected 8 (1 Int64 scalar(s))"},
      {4, 4, 1, DType::Int64, "Box bounds `low` carries 4 bytes; expected 8 (1 Int64 scalar(s))"},
      {12, 11, 3, DType::Float32, "Box bounds `high` carries 11 bytes; expected 12 (3 Float32 scalar(s))"},
      {0, 0, 0, DType::Uint8, ""},
      {1, 1, 1, DType::Unspecified, "Box bounds require a concrete dtype"},
      {0, 0, std::uint64_t{1} << 62, DType::Float64, "Box bounds byte length overflowed"},
  };
  for (const LengthRow& row : rows) {
    auto result = check_bounds_bytes(row.low, row.high, row.count, row.dtype);
    if (row.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // ASSERT stops the test here because error() on a result that holds success is undefined.
      ASSERT_FALSE(result.has_value()) << row.expected;
      EXPECT_EQ(result.error(), ProtocolError::decode(row.expected));
    }
  }
}

}  // namespace bound_bytes_test
}  // namespace tavrel::wire
