/*
 * Checks the number and pixel extraction by building small tensors and values and comparing whole
 * result vectors or exact error texts. The flattening tests cover nesting, order and refusals; the
 * extraction test covers bit patterns, widening and a strided view. The pixel tests run one set of
 * floats through several ranges, so a change in rounding, clamping or remapping shows up as a
 * different byte.
 */
#include "adapters/value_numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapters/testing/tensor_builders.h"

namespace tavrel::adapters {
namespace value_numeric_test {

using spaces::DType;
using testing::typed_tensor;

// Converts std::byte to uint8_t so that expectations can be written as plain integer lists.
std::vector<std::uint8_t> image_bytes(const spaces::Tensor& t,
                                      std::optional<std::pair<double, double>> range) {
  const spaces::Bytes bytes = tensor_to_image_bytes(t, range);
  std::vector<std::uint8_t> out;
  for (std::byte b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(ValueNumeric, FlattenNumericWalksListsAndDataKeys) {
  ValueMap data_map;
  data_map.emplace("data", Value::list({Value::number(1), Value::number(2)}));
  data_map.emplace("x", Value::text("t"));  // never looked at
  ValueMap nested;
  // Two levels of "data": the outer lookup yields a map, which is then searched again for the
  // list.
  nested.emplace("data", Value::map(data_map));
  const std::vector<float> both = {1.0f, 2.0f};
  EXPECT_EQ(flatten_numeric(Value::map(data_map)).value(), both);
  EXPECT_EQ(flatten_numeric(Value::map(nested)).value(), both);
  // An empty list is a success with no numbers, not an error.
  EXPECT_EQ(flatten_numeric(Value::list({})).value(), std::vector<float>{});
  // A number rounds to 32 bits; a tensor gives its elements in row-major order.
  EXPECT_EQ(flatten_numeric(Value::number(0.1)).value(), std::vector<float>{0.1f});
  // Mixing a tensor with a number checks that each item appends after the previous one instead of
  // replacing it.
  const Value mixed = Value::list(
      {Value::tensor(typed_tensor<std::int16_t>(DType::Int16, {-3, 4})), Value::number(5)});
  EXPECT_EQ(flatten_numeric(mixed).value(), (std::vector<float>{-3, 4, 5}));
}

TEST(ValueNumeric, FlattenNumericRefusals) {
  ValueMap one;
  one.emplace("a", Value::number(1));
  ValueMap two;
  // Inserted as b then a, while the expected text lists a first, so the message must follow the
  // map's key order and not insertion order.
  two.emplace("b", Value::number(1));
  two.emplace("a", Value::number(1));
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value::map(one), "expected numeric payload mapping with a 'data' key, got keys [a]"},
      {Value::map(two), "expected numeric payload mapping with a 'data' key, got keys [a, b]"},
      {Value::map({}), "expected numeric payload mapping with a 'data' key, got keys []"},
      {Value::list({Value::number(1), Value::text("x")}), "expected a numeric value, got text"},
      {Value::bytes({std::byte{1}}), "bytes values are only valid for image adapter inputs"},
  };
  for (const auto& c : cases) {
    // The list case starts with a valid number before its text item, so it also shows that a late
    // failure gives an error and no partial result.
    auto r = flatten_numeric(c.value);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(ValueNumeric, ElementExtractionReadsEachDtype) {
  // 2^64 - 1 needs 64 significant bits and a float has 24, so the nearest float is 2^64. Reading
  // the bytes as signed would give -1 instead.
  EXPECT_EQ(tensor_to_f32(typed_tensor<std::uint64_t>(DType::Uint64,
                                                      {std::numeric_limits<std::uint64_t>::max()})),
            std::vector<float>{18446744073709551616.0f});
  EXPECT_EQ(tensor_to_f64(typed_tensor<std::int64_t>(DType::Int64, {-5, 7})),
            (std::vector<double>{-5, 7}));
  // The stored byte 9 is neither 0 nor 1 and must still come out as 1.
  EXPECT_EQ(tensor_to_f64(typed_tensor<std::uint8_t>(DType::Bool, {0, 1, 9})),
            (std::vector<double>{0, 1, 1}));
  // 0x3c00 has sign 0, exponent field 15 (the bias) and no fraction, so it is 1.0; 0xc000 has the
  // sign set and exponent field 16, so it is -2.0.
  EXPECT_EQ(tensor_to_f64(typed_tensor<std::uint16_t>(DType::Float16, {0x3c00, 0xc000})),
            (std::vector<double>{1.0, -2.0}));
  // Widening keeps the float's own value, which differs from the double 0.1, so the expectation
  // goes through 0.1f as well.
  EXPECT_EQ(tensor_to_f64(typed_tensor<float>(DType::Float32, {0.1f})),
            std::vector<double>{static_cast<double>(0.1f)});
  // A transposed view is read in its own row-major order.
  const spaces::Tensor base = typed_tensor<std::int32_t>(DType::Int32, {1, 2, 3, 4, 5, 6}, {2, 3});
  // Strides count elements: entry (i, j) sits at i * 1 + j * 3, so row 0 reads offsets 0 and 3
  // (values 1 and 4) and row 1 reads offsets 1 and 4 (2 and 5).
  const spaces::Tensor transposed =
      *spaces::tensor_new(base.storage(), DType::Int32, {3, 2}, std::vector<std::int64_t>{1, 3}, 0);
  EXPECT_EQ(tensor_to_f64(transposed), (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(ValueNumeric, ImageBytesScaleFloatsAndClampIntegers) {
  const auto floats = typed_tensor<float>(DType::Float32, {0.0f, 0.5f, 1.0f, 1.5f, -0.2f});
  EXPECT_EQ(image_bytes(floats, std::nullopt), (std::vector<std::uint8_t>{0, 128, 255, 255, 0}))
      << "127.5 rounds to the even 128";
  // Halved by the range and then scaled, 0.5 gives 63.75 and so 64, 1.0 gives 127.5 and so 128,
  // and 1.5 gives 191.25 and so 191; -0.2 stays negative and clamps to 0.
  EXPECT_EQ(image_bytes(floats, std::pair{0.0, 2.0}), (std::vector<std::uint8_t>{0, 64, 128, 191, 0}));
  // A range that is empty, reversed or NaN leaves the values unmapped.
  const double nan = std::nan("");
  for (auto range : {std::pair{1.0, 1.0}, std::pair{2.0, 0.0}, std::pair{nan, 2.0}}) {
    EXPECT_EQ(image_bytes(floats, range), (std::vector<std::uint8_t>{0, 128, 255, 255, 0}));
  }
  EXPECT_EQ(image_bytes(typed_tensor<double>(DType::Float64, {nan, -nan}), std::nullopt),
            (std::vector<std::uint8_t>{0, 0}));
  // Integers are neither scaled nor remapped, only clamped; true is 1.
  EXPECT_EQ(image_bytes(typed_tensor<std::int32_t>(DType::Int32, {300, -5, 7}), std::pair{0.0, 2.0}),
            (std::vector<std::uint8_t>{255, 0, 7}));
  EXPECT_EQ(image_bytes(typed_tensor<std::uint8_t>(DType::Bool, {1, 0}), std::nullopt),
            (std::vector<std::uint8_t>{1, 0}));
  // A range is passed on purpose: if it were applied, 200 would become 100 before scaling and
  // clamp to 255.
  EXPECT_EQ(image_bytes(typed_tensor<std::uint8_t>(DType::Uint8, {0, 200, 255}), std::pair{0.0, 2.0}),
            (std::vector<std::uint8_t>{0, 200, 255}));
}

TEST(ValueNumeric, ImageU8BytesBorrowsContiguousBytesAndRefusesOtherTypes) {
  const auto u8 = testing::u8_tensor({1, 2, 3}, {3});
  auto bytes = image_u8_bytes(u8);
  ASSERT_TRUE(bytes.has_value());
  // A freshly built tensor is already in row-major order, so no copy should be made.
  EXPECT_TRUE(bytes->is_borrowed());
  EXPECT_EQ(bytes->size(), 3u);
  auto refused = image_u8_bytes(typed_tensor<float>(DType::Float32, {1.0f}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "resize expects uint8 image data");
}

}  // namespace value_numeric_test
}  // namespace tavrel::adapters
