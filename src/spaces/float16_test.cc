// Half-precision conversion: exact decoding and correctly rounded encoding.
#include "spaces/float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrel::spaces {
namespace float16_test {

TEST(Float16, DecodesSpecialValuesExactly) {
  EXPECT_EQ(float16_to_double(0x3C00), 1.0);
  EXPECT_EQ(float16_to_double(0xC000), -2.0);
  EXPECT_EQ(float16_to_double(0x7BFF), 65504.0);
  EXPECT_EQ(float16_to_double(0x0001), std::ldexp(1.0, -24));  // smallest subnormal
  EXPECT_EQ(float16_to_double(0x03FF), 1023 * std::ldexp(1.0, -24));
  EXPECT_EQ(float16_to_double(0x0400), std::ldexp(1.0, -14));  // smallest normal
  EXPECT_EQ(float16_to_double(0x7C00), std::numeric_limits<double>::infinity());
  EXPECT_EQ(float16_to_double(0xFC00), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::signbit(float16_to_double(0x8000)));
  EXPECT_TRUE(std::isnan(float16_to_double(0x7C01)));
  // A signalling half NaN widens to a quiet double NaN.
  EXPECT_NE(std::bit_cast<std::uint64_t>(float16_to_double(0x7C01)) & (std::uint64_t{1} << 51), 0u);
}

TEST(Float16, OverflowAndSpecialEncodings) {
  struct Case { double x; std::uint16_t want; const char* why; };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {65520.0, 0x7C00, "half-way above the largest finite: ties to even = inf"},
      {std::nextafter(65520.0, 0.0), 0x7BFF, "just below the overflow midpoint"},
      {1e300, 0x7C00, "far beyond range"},
      {-1e300, 0xFC00, "far beyond range, negative"},
      {inf, 0x7C00, ""},
      {-inf, 0xFC00, ""},
      {0.0, 0x0000, ""},
      {-0.0, 0x8000, "sign of zero kept"},
      {std::ldexp(1.0, -25), 0x0000, "half of the smallest subnormal: ties to even = 0"},
      {std::nextafter(std::ldexp(1.0, -25), 1.0), 0x0001, "just above it"},
      {std::numeric_limits<double>::denorm_min(), 0x0000, "double subnormal"},
      {-std::numeric_limits<double>::denorm_min(), 0x8000, ""},
      {1e-300, 0x0000, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float16_from_double(c.x), c.want) << c.x << " " << c.why;
  }
}

TEST(Float16, NanStaysQuietNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::uint16_t h = float16_from_double(nan);
  EXPECT_EQ(h & 0x7C00, 0x7C00);
  EXPECT_NE(h & 0x0200, 0);
  // A signalling double NaN whose payload sits only in the low bits must not
  // turn into infinity.
  const double snan = std::bit_cast<double>(std::uint64_t{0x7FF0000000000001});
  const std::uint16_t hs = float16_from_double(snan);
  EXPECT_EQ(hs & 0x7C00, 0x7C00);
  EXPECT_NE(hs & 0x03FF, 0);
  EXPECT_EQ(float16_from_double(-nan) & 0x8000, 0x8000);
}

// Every finite half encodes to itself; every midpoint between neighbours goes
// to the even one; the doubles just either side of a midpoint go to the
// nearer neighbour. The latter is where a double -> float -> half path fails:
// the first rounding lands on the midpoint and the second then ties.
TEST(Float16, ExhaustiveRoundToNearestEven) {
  for (std::uint32_t sign : {0u, 0x8000u}) {
    for (std::uint32_t h = 0; h < 0x7C00; ++h) {
      const auto bits = static_cast<std::uint16_t>(sign | h);
      const double v = float16_to_double(bits);
      ASSERT_EQ(float16_from_double(v), bits) << std::hex << bits;

      const auto next_bits = static_cast<std::uint16_t>(sign | (h + 1));  // 0x7C00 = inf
      const double next = h + 1 == 0x7C00 ? std::copysign(65536.0, v) : float16_to_double(next_bits);
      const double mid = (v + next) / 2;  // exact: needs one bit more than a half
      ASSERT_NE(mid, v);
      const std::uint16_t even = (h & 1) == 0 ? bits : next_bits;
      ASSERT_EQ(float16_from_double(mid), even) << std::hex << bits;
      ASSERT_EQ(float16_from_double(std::nextafter(mid, next)), next_bits) << std::hex << bits;
      ASSERT_EQ(float16_from_double(std::nextafter(mid, v)), bits) << std::hex << bits;
    }
  }
}

#if defined(__FLT16_MAX__) && defined(__x86_64__)
// The compiler's own conversion (a correctly rounded library routine) as an
// independent oracle over doubles with arbitrary low mantissa bits.
TEST(Float16, AgreesWithCompilerConversion) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2'000'000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Exponents around the half range: 2^-30 .. 2^17.
    const std::uint64_t exp = 1023 - 30 + (state >> 58) % 48;
    const std::uint64_t bits = (state & 0x800FFFFFFFFFFFFFull) | (exp << 52);
    const double x = std::bit_cast<double>(bits);
    const auto oracle = std::bit_cast<std::uint16_t>(static_cast<_Float16>(x));
    ASSERT_EQ(float16_from_double(x), oracle) << x;
  }
}
#endif

}  // namespace float16_test
}  // namespace tavrel::spaces
