/*
 * Checks tensor construction, casting and gathering, mostly by building a tensor and reading it
 * back through tensor_to_f64, tensor_to_f32 or the u8_values helper. A failed extraction can
 * therefore show up here as well as a failed build. Refusals are table-driven and compare the full
 * error text, so a reworded message breaks them. Some failures are tried both directly and through
 * cast_tensor, since the two are meant to report alike.
 */
#include "adapters/value_tensor_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapters/testing/tensor_builders.h"
#include "adapters/value_numeric.h"

namespace tavrel::adapters {
namespace value_tensor_build_test {

using spaces::DType;
using testing::typed_tensor;

// One refused conversion: the input values, the target dtype and the exact error text expected.
struct CastFailure {
  std::vector<double> values;
  DType dtype;
  const char* text;
};

// Each row holds one bad value, in places after good ones: {0, 1, 2} to Bool passes 0 and 1 and
// fails on 2, the first value outside that type's range.
TEST(ValueTensorBuild, IntegerTargetsRefuseInexactValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const CastFailure cases[] = {
      {{1.0, 2.5}, DType::Int32, "cannot cast non-integral value 2.5 to int32"},
      {{inf}, DType::Int64, "cannot cast non-integral value inf to int64"},
      {{-inf}, DType::Uint8, "cannot cast non-integral value -inf to uint8"},
      {{std::nan("")}, DType::Int8, "cannot cast non-integral value NaN to int8"},
      {{256.0}, DType::Uint8, "value 256 is out of range for Uint8"},
      // Saturated to the signed 64-bit range before the range test.
      {{1e300}, DType::Int32, "value 9223372036854775807 is out of range for Int32"},
      {{-1e300}, DType::Uint64, "value -9223372036854775808 is out of range for Uint64"},
      {{0, 1, 2}, DType::Bool, "value 2 is out of range for Bool"},
      {{-1}, DType::Uint32, "value -1 is out of range for Uint32"},
      {{1}, DType::Unspecified, "cannot encode or decode scalars with unspecified dtype"},
  };
  for (const auto& c : cases) {
    // The shape is taken from the value count, so a row can fail just because of its values or
    // dtype.
    auto t = tensor_from_f64(c.values, {static_cast<std::int64_t>(c.values.size())}, c.dtype);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.text);
  }
  // Three float32 values make 12 bytes, while shape {2} needs 2 * 4 = 8.
  auto mismatch = tensor_from_f64({1, 2, 3}, {2}, DType::Float32);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "data is 12 bytes but shape and dtype require exactly 8");
}

TEST(ValueTensorBuild, AcceptedValuesEncodeExactly) {
  // Negative zero has no fraction, so it is accepted and stored as 0; 255 is the top of the uint8
  // range.
  auto u8 = tensor_from_f64({-0.0, 255.0}, {2}, DType::Uint8);
  ASSERT_TRUE(u8.has_value()) << u8.error();
  EXPECT_EQ(testing::u8_values(*u8), (std::vector<std::uint8_t>{0, 255}));
  // -2^63 is the smallest int64 and exact as a double, so it must pass without being treated as
  // out of range.
  auto i64 = tensor_from_f64({-9223372036854775808.0, 4.0}, {1, 2}, DType::Int64);
  ASSERT_TRUE(i64.has_value()) << i64.error();
  EXPECT_EQ(tensor_to_f64(*i64), (std::vector<double>{-9223372036854775808.0, 4.0}));
  EXPECT_EQ(i64->shape(), (std::vector<std::int64_t>{1, 2}));
  // Floats round to the target width.
  auto f16 = tensor_from_f64({1.0 / 3.0, 65504.0}, {2}, DType::Float16);
  ASSERT_TRUE(f16.has_value());
  // Near 1/3 half floats are 1/4096 apart; 4096 / 3 is 1365.33, so the stored value is 1365/4096 =
  // 0.333251953125. 65504 is the largest finite half float and must not overflow.
  EXPECT_EQ(tensor_to_f64(*f16), (std::vector<double>{0.333251953125, 65504.0}));
  auto f32 = tensor_from_f64({0.1}, {1}, DType::Float32);
  EXPECT_EQ(tensor_to_f64(*f32), std::vector<double>{static_cast<double>(0.1f)});
}

TEST(ValueTensorBuild, CastSharesStorageForItsOwnDtypeAndConvertsOtherwise) {
  const auto f64 = typed_tensor<double>(DType::Float64, {1.5, 2.5}, {2, 1});
  auto same = cast_tensor(f64, DType::Float64);
  ASSERT_TRUE(same.has_value());
  // Comparing buffers, not just values, shows that no bytes were copied.
  EXPECT_TRUE(same->storage().shares_buffer_with(f64.storage()));
  EXPECT_EQ(same->shape(), f64.shape());

  // The int8 limits fit a float32 exactly, so the cast must bring them back unchanged.
  auto exact = cast_tensor(typed_tensor<std::int8_t>(DType::Int8, {-128, 127, 0}), DType::Float32);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->dtype(), DType::Float32);
  EXPECT_EQ(tensor_to_f32(*exact), (std::vector<float>{-128, 127, 0}));

  const CastFailure cases[] = {
      {{1.0, 2.5}, DType::Int32, "cannot cast non-integral value 2.5 to int32"},
      {{256.0}, DType::Uint8, "value 256 is out of range for Uint8"},
      {{1e300}, DType::Int32, "value 9223372036854775807 is out of range for Int32"},
  };
  for (const auto& c : cases) {
    // The source is a float64 tensor, so the cast cannot take the same-dtype shortcut and has to
    // reach the integer checks.
    auto r = cast_tensor(typed_tensor<double>(DType::Float64, c.values), c.dtype);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // Negative zero arrives here from float32 storage, with its sign kept through widening, and must
  // still cast to 0.
  auto zero = cast_tensor(typed_tensor<float>(DType::Float32, {-0.0f}), DType::Uint8);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(testing::u8_values(*zero), std::vector<std::uint8_t>{0});
}

TEST(ValueTensorBuild, GatherElementsPicksRowMajorElements) {
  const auto source = typed_tensor<std::int16_t>(DType::Int16, {10, 11, 12, 13, 14, 15}, {2, 3});
  // Out of order and with 0 repeated: elements may be picked in any order and more than once.
  // Row-major element 5 is 15 and element 3 is 13.
  const std::vector<std::uint64_t> indices = {5, 0, 0, 3};
  auto picked = gather_elements(source, indices, {2, 2});
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(picked->dtype(), DType::Int16);
  EXPECT_EQ(picked->shape(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(tensor_to_f64(*picked), (std::vector<double>{15, 10, 10, 13}));
  // The source has 2 * 3 = 6 elements, so 6 is the first index out of range.
  const std::vector<std::uint64_t> past = {6};
  EXPECT_FALSE(gather_elements(source, past, {1}).has_value());
  // Four valid indices against a shape of three elements: the picks succeed and the shape check
  // refuses.
  EXPECT_FALSE(gather_elements(source, indices, {3}).has_value());
}

TEST(ValueTensorBuild, F32AndU8Builders) {
  const std::vector<float> values = {1.5f, -2.0f};
  const spaces::Tensor f32 = tensor_from_f32(values);
  EXPECT_EQ(f32.dtype(), DType::Float32);
  EXPECT_EQ(f32.shape(), std::vector<std::int64_t>{2});
  EXPECT_EQ(tensor_to_f32(f32), values);
  // 2 * 2 * 1 = 4 elements match the four bytes, and the trailing dimension of 1 must be kept.
  auto u8 = tensor_from_u8({std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}, {2, 2, 1});
  ASSERT_TRUE(u8.has_value());
  EXPECT_EQ(u8->shape(), (std::vector<std::int64_t>{2, 2, 1}));
  EXPECT_EQ(testing::u8_values(*u8), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

}  // namespace value_tensor_build_test
}  // namespace tavrel::adapters
