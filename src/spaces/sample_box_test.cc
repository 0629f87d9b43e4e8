/*
 * Checks Box sampling in three layers: the bounds derived per element, the draw of one element,
 * and the filling of a whole tensor. Most exact checks run a second generator from the same seed,
 * the twin, and compute the expected value from its words, so a change in the draw order or in the
 * number of words shows up as a different value. Word counts take the generator and the seed it
 * started from, and one draw_u64 counts as two words. Draws that go through libm are compared with
 * a tolerance, and distribution checks use wide margins around a fixed seed.
 */
#include "spaces/sample_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "spaces/sample_box_bounds.h"
#include "spaces/sample_test_support.h"
#include "spaces/uniform_int.h"
#include "spaces/value_test_support.h"

namespace tavrel::spaces {
namespace sample_box_test {

using testing::box_record;
using testing::element_bytes;
using testing::tensor_scalars;
using testing::words_consumed;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPow53 = 9007199254740992.0;

// Spells typed bounds byte by byte, so entries belong in 0 to 255; element_bytes is used instead
// where values wider than a byte would be hard to read.
Bytes raw(std::vector<unsigned> values) {
  Bytes out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// ---- Bounds per element ----------------------------------------------------------

struct BoundsCase {
  const char* why;
  SpaceSpec spec;
  // Handed to box_element_bounds as is, so it has to agree with the product of the shape in spec:
  // {3} gives 3 and {0} gives 0.
  std::size_t n;
  std::vector<double> low, high;
};

// Byte rows work at the edges of the types: 0x80 as Int8 is -128, and the largest Uint64 is
// expected as 2^64 because 2^64 - 1 has no exact double. Fallback rows damage one side and keep
// the other valid where they can, which shows that the sides are judged apart.
TEST(BoxSampleBounds, EveryForm) {
  const BoundsCase cases[] = {
      {"uniform repeats", box_record({3}, DType::Float32, UniformBounds{-1, 2}), 3,
       {-1, -1, -1}, {2, 2, 2}},
      {"elementwise used as is", box_record({2}, DType::Float32, ElementwiseBounds{{0, 1}, {2, 3}}),
       2, {0, 1}, {2, 3}},
      {"elementwise side of the wrong length bounds nothing, the other side stays",
       box_record({2}, DType::Float32, ElementwiseBounds{{0}, {2, 3}}), 2, {-kInf, -kInf}, {2, 3}},
      {"typed uniform bool", box_record({2}, DType::Bool, TypedUniformBounds{raw({0}), raw({1})}),
       2, {0, 0}, {1, 1}},
      {"typed uniform int8 is signed",
       box_record({1}, DType::Int8, TypedUniformBounds{raw({0x80}), raw({0x7F})}), 1, {-128}, {127}},
      {"typed uniform uint64 is unsigned",
       box_record({1}, DType::Uint64,
                  TypedUniformBounds{raw({0, 0, 0, 0, 0, 0, 0, 0}),
                                     raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
       1, {0}, {18446744073709551616.0}},
      {"typed uniform takes the first element only",
       box_record({2}, DType::Uint8, TypedUniformBounds{raw({4, 9}), raw({200, 1})}), 2, {4, 4},
       {200, 200}},
      {"typed uniform side that does not decode, or is empty",
       box_record({2}, DType::Int16, TypedUniformBounds{raw({1, 2, 3}), raw({})}), 2,
       {-kInf, -kInf}, {kInf, kInf}},
      {"typed elementwise with n elements",
       box_record({2}, DType::Int16,
                  TypedElementwiseBounds{element_bytes({Scalar::from_int(-300), Scalar::from_int(5)},
                                                       DType::Int16),
                                         element_bytes({Scalar::from_int(7), Scalar::from_int(9)},
                                                       DType::Int16)}),
       2, {-300, 5}, {7, 9}},
      {"typed elementwise with another count bounds nothing",
       box_record({2}, DType::Uint8, TypedElementwiseBounds{raw({1, 2, 3}), raw({5, 6})}), 2,
       {-kInf, -kInf}, {5, 6}},
      {"typed bounds of an unspecified dtype", box_record({1}, DType::Unspecified,
                                                          TypedUniformBounds{raw({1}), raw({2})}),
       1, {-kInf}, {kInf}},
      {"unbounded", box_record({2}, DType::Float32, UnboundedBounds{}), 2, {-kInf, -kInf},
       {kInf, kInf}},
      {"absent", box_record({1}, DType::Float32, std::monostate{}), 1, {-kInf}, {kInf}},
      {"no elements", box_record({0}, DType::Float32, UniformBounds{0, 1}), 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const BoxSampleBounds b = box_element_bounds(c.spec, c.n);
    // Exact comparison suits these lists, since infinities equal themselves; a NaN in an expected
    // list would fail even against a NaN.
    EXPECT_EQ(b.low, c.low);
    EXPECT_EQ(b.high, c.high);
  }
}

// ---- One element ------------------------------------------------------------------

struct FailCase {
  // The reason doubles as the trace text, so a failing row names itself in the test output.
  const char* why;
  double low, high;
  DType dtype;
  std::string message;
};

// Low 0.5 rounds up to 1 and high 0.7 down to 0, leaving an empty integer range. Low 300 with an
// infinite high fails because the high side becomes the Uint8 maximum 255, yet the text still says
// inf. For the widest row, 1e308 - (-1e308) is 2e308, above the largest double of about 1.8e308,
// so the width itself would be infinite. The messages write 1e308 in full, as a 1 followed by 308
// zeros.
TEST(SampleBoxElement, FailuresShowTheBoundsAsReceivedAndDrawNothing) {
  const FailCase cases[] = {
      {"rounded in, 0.5 and 0.7 leave no integer", 0.5, 0.7, DType::Uint8,
       "cannot sample integer Box element with low 0.5 greater than high 0.7"},
      {"an infinite high side is still shown as received", 300, kInf, DType::Uint8,
       "cannot sample integer Box element with low 300 greater than high inf"},
      {"integer bounds the wrong way round", 5, -5, DType::Int64,
       "cannot sample integer Box element with low 5 greater than high -5"},
      {"float bounds the wrong way round", 2, 1, DType::Float32,
       "cannot sample Box element with low 2 greater than high 1"},
      {"bool uses the float text", 1, 0, DType::Bool,
       "cannot sample Box element with low 1 greater than high 0"},
      {"a range wider than the largest double", -1e308, 1e308, DType::Float64,
       "cannot sample Box element between low -1" + std::string(308, '0') + " and high 1" +
           std::string(308, '0') + ": the range exceeds the largest float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SampleRng rng = seed_generator(3);
    auto got = sample_box_element(rng, c.low, c.high, c.dtype);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (ValidationError{"$", c.message}));
    // Failure has to be found before the first draw, or a refused element would shift every later
    // value of the same generator.
    EXPECT_EQ(words_consumed(rng, 3), 0u);
  }
}

// Between 0.5 and 1.5 the only integer is 1, so the result is the same for all seeds while the
// generator still advances.
TEST(SampleBoxElement, IntegerBoundsAreRoundedInward) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    SampleRng rng = seed_generator(seed);
    auto got = sample_box_element(rng, 0.5, 1.5, DType::Uint8);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Scalar::from_int(1));
    EXPECT_EQ(words_consumed(rng, seed), 2u);  // one draw_u64 even for a single value
  }
}

// Integer draws are exact: each must equal uniform_int over the rounded,
// limited range on the same words.
TEST(SampleBoxElement, IntegerDrawsMatchUniformIntOnTheSameWords) {
  struct Case {
    const char* why;
    double low, high;
    DType dtype;
    // The inclusive integer range expected once low is rounded up, high rounded down and missing
    // sides replaced by the limits of the type.
    std::int64_t lo, hi;
  };
  // Bounds -3.5 and 10.2 shrink to -3 and 10. The limit of 2^53 for 64-bit types is where doubles
  // stop holding every integer exactly. In the saturating row low is -1e300 and high -5e299, so
  // they are in order as doubles, and both land on the smallest int64, leaving a single value.
  const Case cases[] = {
      {"finite bounds", -3.5, 10.2, DType::Int32, -3, 10},
      {"unbounded uint8 uses the type range", -kInf, kInf, DType::Uint8, 0, 255},
      {"unbounded int16", -kInf, kInf, DType::Int16, -32768, 32767},
      {"unbounded uint32", -kInf, kInf, DType::Uint32, 0, 4294967295},
      {"unbounded int64 stops at 2^53", -kInf, kInf, DType::Int64, -(INT64_C(1) << 53),
       INT64_C(1) << 53},
      {"unbounded uint64 stops at 2^53", -kInf, kInf, DType::Uint64, 0, INT64_C(1) << 53},
      {"a NaN bound counts as unbounded", kNaN, 4, DType::Int8, -128, 4},
      {"finite bounds beyond the type are not clamped", 300, 300, DType::Uint8, 300, 300},
      {"a finite bound beyond int64 saturates", -1e300, -1e300 * 0.5, DType::Int64,
       std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      SampleRng rng = seed_generator(seed);
      // A separate generator in the same state: drawing the expected value from rng itself would
      // use the words after the ones under test.
      SampleRng twin = seed_generator(seed);
      auto got = sample_box_element(rng, c.low, c.high, c.dtype);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, Scalar::from_int(uniform_int(twin, c.lo, c.hi)));
    }
  }
}

TEST(SampleBoxElement, Unbounded64BitIntegersStayWithinTwoPow53) {
  SampleRng rng = seed_generator(11);
  // Both extremes start at 0, inside the range, so the final checks pass only if draws really
  // reach far out on each side.
  std::int64_t lowest = 0, highest = 0;
  for (int i = 0; i < 5000; ++i) {
    // Signed and unsigned draws alternate on one generator, and the unsigned one is read with
    // as_uint because its range starts at 0.
    const std::int64_t v = sample_box_element(rng, -kInf, kInf, DType::Int64)->as_int();
    const std::uint64_t u = sample_box_element(rng, -kInf, kInf, DType::Uint64)->as_uint();
    ASSERT_LE(std::abs(v), INT64_C(1) << 53);
    ASSERT_LE(u, UINT64_C(1) << 53);
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  // The range is really used, not a narrower one.
  EXPECT_LT(lowest, -(INT64_C(1) << 52));
  // About a quarter of uniform draws over -2^53 to 2^53 lie above 2^52, and as many below -2^52,
  // so 5000 draws missing either part would mean a narrowed range.
  EXPECT_GT(highest, INT64_C(1) << 52);
}

// The uniform float draw is pure arithmetic on one word: exact.
TEST(SampleBoxElement, FiniteFloatBoundsDrawUniformly52Bits) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    SampleRng rng = seed_generator(seed);
    SampleRng twin = seed_generator(seed);
    // The top 52 bits of the word become the fraction of a double with the exponent of 1, a value
    // in [1, 2), and subtracting 1 moves it to [0, 1). A word with only its top bit set gives 1.5
    // - 1 = 0.5.
    const double u = std::bit_cast<double>((twin.draw_u64() >> 12) | 0x3ff0000000000000ull) - 1.0;
    auto got = sample_box_element(rng, -2.0, 6.0, DType::Float64);
    ASSERT_TRUE(got.has_value());
    // Equality holds to the last bit because neither the scaling by 8 nor the shift by -2 rounds:
    // the result is a multiple of 2^-49 below 8 in size, which fits a double. With u = 0.5 the
    // value is 2.
    EXPECT_EQ(got->as_float(), -2.0 + 8.0 * u);
    EXPECT_EQ(words_consumed(rng, seed), 2u);
  }
}

// The tails and the normal go through libm: compared with a tolerance.
TEST(SampleBoxElement, TailsAndNormalFollowTheirFormulas) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    SampleRng twin = seed_generator(seed);
    // Unlike the 52-bit uniform draw, these keep 53 bits and scale by 2^-53, giving [0, 1). That
    // keeps 1 - u1 above 0, so its logarithm is finite.
    const double u1 = static_cast<double>(twin.draw_u64() >> 11) * 0x1p-53;
    const double u2 = static_cast<double>(twin.draw_u64() >> 11) * 0x1p-53;

    SampleRng above = seed_generator(seed);
    // With only low finite the draw is low plus an exponential variable: u1 = 0 gives 1.5 itself,
    // and u1 = 0.5 gives about 1.5 + 0.693. One 64-bit draw is enough, so u2 plays no part.
    const double a = sample_box_element(above, 1.5, kInf, DType::Float64)->as_float();
    EXPECT_NEAR(a, 1.5 - std::log(1.0 - u1), 1e-12);
    EXPECT_EQ(words_consumed(above, seed), 2u);

    SampleRng below = seed_generator(seed);
    // The mirrored tail, reaching down from high. A NaN low takes the place of -inf here, which
    // checks that both select the same formula.
    const double b = sample_box_element(below, kNaN, -4.0, DType::Float64)->as_float();
    EXPECT_NEAR(b, -4.0 + std::log(1.0 - u1), 1e-12);

    SampleRng normal = seed_generator(seed);
    const double z = sample_box_element(normal, -kInf, kInf, DType::Float64)->as_float();
    // The Box-Muller transform, with u1 setting the radius and u2 the angle. Raising u1 to at
    // least 2^-1022, the smallest normal double, keeps log away from 0 when the word yields u1 =
    // 0. Two 64-bit draws are used, hence the four words checked below.
    const double want = std::sqrt(-2.0 * std::log(std::max(u1, 0x1p-1022))) *
                        std::cos(2.0 * 3.141592653589793 * u2);
    EXPECT_NEAR(z, want, 1e-12);
    EXPECT_EQ(words_consumed(normal, seed), 4u);
  }
}

// The fixed seed makes the run repeatable, and the margins are many standard errors wide: for
// 20000 draws the mean of a standard normal varies by about 0.007 against the allowed 0.05, and
// the share of true by about 0.0035 against 0.03. Changing the order of the three draws in the
// loop changes all the values but should not break the limits.
TEST(SampleBoxElement, Distributions) {
  SampleRng rng = seed_generator(2024);
  constexpr int kDraws = 20000;
  // Starting the minimum at +inf lets the first draw replace it.
  double sum = 0, sum_sq = 0, min_above = kInf;
  int bool_true = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double z = sample_box_element(rng, -kInf, kInf, DType::Float32)->as_float();
    sum += z;
    sum_sq += z * z;
    min_above = std::min(min_above, sample_box_element(rng, 0, kInf, DType::Float32)->as_float());
    bool_true += sample_box_element(rng, 0, 1, DType::Bool)->as_bool() ? 1 : 0;
  }
  const double mean = sum / kDraws;
  EXPECT_NEAR(mean, 0.0, 0.05);
  // Variance taken as the mean of the squares minus the square of the mean, so the draws need not
  // be stored.
  EXPECT_NEAR(std::sqrt(sum_sq / kDraws - mean * mean), 1.0, 0.05);
  EXPECT_GE(min_above, 0.0);
  EXPECT_NEAR(static_cast<double>(bool_true) / kDraws, 0.5, 0.03);
}

// A bool is true when the rounded draw is not 0, not when it is positive: -0.5 rounds to -1 and is
// true, -0.4 rounds to 0 and is false, and 2 is true although it is outside 0 to 1.
TEST(SampleBoxElement, BoolRoundsHalvesAwayFromZero) {
  struct Case {
    double bound;
    bool want;
  };
  // Equal bounds make x the bound itself.
  const Case cases[] = {{0.5, true}, {-0.5, true}, {0.49, false}, {-0.4, false}, {2.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    SampleRng rng = seed_generator(1);
    EXPECT_EQ(*sample_box_element(rng, c.bound, c.bound, DType::Bool), Scalar::from_bool(c.want));
  }
}

// ---- Whole Box tensors -----------------------------------------------------------------

TEST(SampleBox, EmptyAndUnspecifiedShapes) {
  SampleRng rng = seed_generator(5);
  auto empty = sample_box(box_record({3, 0}, DType::Float32, UniformBounds{0, 1}), rng);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->shape(), (std::vector<std::int64_t>{3, 0}));
  EXPECT_EQ(numel(*empty), 0u);
  // Checked before the next sample, because all three share rng and the later ones draw from it.
  EXPECT_EQ(words_consumed(rng, 5), 0u);

  auto unspecified = sample_box(box_record({2}, DType::Unspecified, UniformBounds{0, 1}), rng);
  ASSERT_TRUE(unspecified.has_value());
  // Float32 stands in for an unspecified dtype, so the tensor reports the dtype that was used, not
  // the one in the spec.
  EXPECT_EQ(unspecified->dtype(), DType::Float32);

  auto scalar = sample_box(box_record({}, DType::Int8, UnboundedBounds{}), rng);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(numel(*scalar), 1u);
}

// Element count and byte size can overflow separately: 2^62 * 8 is 2^65 elements, too many
// already, while 2^62 Float32 elements can be counted but take 2^64 bytes, one more than 64 bits
// can hold.
TEST(SampleBox, ShapeErrorsComeBeforeAnyDraw) {
  struct Case {
    const char* why;
    std::vector<std::int64_t> shape;
    DType dtype;
    const char* message;
  };
  const Case cases[] = {
      {"negative dimension", {2, -1}, DType::Float32, "negative dimension -1 in shape"},
      {"element count past 64 bits", {INT64_C(1) << 62, 8}, DType::Uint8,
       "tensor size overflows usize"},
      {"byte size past 64 bits", {INT64_C(1) << 62}, DType::Float32, "tensor size overflows usize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SampleRng rng = seed_generator(5);
    auto got = sample_box(box_record(c.shape, c.dtype, UnboundedBounds{}), rng);
    ASSERT_FALSE(got.has_value());
    // Only the text is compared, as sample_box reports an error that has no path yet.
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(words_consumed(rng, 5), 0u);
  }
}

// The four ranges differ, so values written in another order would fall outside the expected ones.
// The last has equal bounds and can give only -5.
TEST(SampleBox, ElementsInFlatOrderUnderElementwiseBounds) {
  SampleRng rng = seed_generator(8);
  SampleRng twin = seed_generator(8);
  auto got = sample_box(
      box_record({2, 2}, DType::Int32,
                 TypedElementwiseBounds{element_bytes({Scalar::from_int(0), Scalar::from_int(10),
                                                       Scalar::from_int(100), Scalar::from_int(-5)},
                                                      DType::Int32),
                                        element_bytes({Scalar::from_int(9), Scalar::from_int(19),
                                                       Scalar::from_int(109), Scalar::from_int(-5)},
                                                      DType::Int32)}),
      rng);
  ASSERT_TRUE(got.has_value());
  // A braced list evaluates its items from left to right, which makes the twin draw in element
  // order; function arguments would carry no such guarantee.
  const std::vector<Scalar> want{
      Scalar::from_int(uniform_int(twin, 0, 9)), Scalar::from_int(uniform_int(twin, 10, 19)),
      Scalar::from_int(uniform_int(twin, 100, 109)), Scalar::from_int(uniform_int(twin, -5, -5))};
  EXPECT_EQ(tensor_scalars(*got), want);
}

// Element 1 has low 5 above high 4 and stops the tensor. The generator is not rolled back, so a
// caller that goes on using it continues after the words of element 0.
TEST(SampleBox, FailureMidwayKeepsEarlierDrawsConsumed) {
  SampleRng rng = seed_generator(9);
  auto got = sample_box(
      box_record({3}, DType::Float32, ElementwiseBounds{{0, 5, 0}, {1, 4, 1}}), rng);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cannot sample Box element with low 5 greater than high 4");
  EXPECT_EQ(words_consumed(rng, 9), 2u);  // element 0 was drawn
}

// The element draw itself gives 300; the cut to one byte comes when the tensor stores it, 300
// being 0x12C and its low byte 0x2C, or 44.
TEST(SampleBox, OutOfTypeIntegersKeepTheirLowBits) {
  SampleRng rng = seed_generator(1);
  auto got = sample_box(box_record({1}, DType::Uint8, UniformBounds{300, 300}), rng);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(tensor_scalars(*got), (std::vector<Scalar>{Scalar::from_int(300 - 256)}));
}

// Covers 84 * 84 * 3 = 21168 elements under one shared pair of bounds, where a skipped or extra
// word anywhere would shift the values after it.
TEST(SampleBox, Uint8ImageMatchesUniformIntPerElement) {
  SampleRng rng = seed_generator(42);
  SampleRng twin = seed_generator(42);
  auto got = sample_box(
      box_record({84, 84, 3}, DType::Uint8, TypedUniformBounds{raw({0}), raw({255})}), rng);
  ASSERT_TRUE(got.has_value());
  const std::vector<Scalar> values = tensor_scalars(*got);
  ASSERT_EQ(values.size(), 84u * 84u * 3u);
  for (const Scalar& v : values) ASSERT_EQ(v, Scalar::from_int(uniform_int(twin, 0, 255)));
  // The generator is left exactly where the twin is.
  EXPECT_EQ(rng.draw_u64(), twin.draw_u64());
}

// Invalid gets no replacement dtype, unlike Unspecified, and the error appears only when the
// scalars are encoded. By then both elements have been drawn at two words each, which makes four.
TEST(SampleBox, DtypeOutsideTheKnownSetFailsAfterDrawing) {
  SampleRng rng = seed_generator(4);
  auto got = sample_box(box_record({2}, DType::Invalid, UniformBounds{0, 1}), rng);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cannot encode or decode scalars with unspecified dtype");
  EXPECT_EQ(words_consumed(rng, 4), 4u);
}

}  // namespace sample_box_test
}  // namespace tavrel::spaces
