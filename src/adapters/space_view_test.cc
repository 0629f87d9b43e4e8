/*
 * Checks the projection of a SpaceSpec into a SpaceView and the operations that read the view.
 * Small specs are built by hand, projected with space_view_from_space, and then either compared
 * field by field or passed on to uniform_bounds and space_description. The width checks skip the
 * projection and set only a shape on a default view. The tests share no state, so they can run in
 * any order.
 */
#include "adapters/space_view.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::adapters {
namespace space_view_test {

using spaces::DType;

// The shape and the bounds go in unchecked against each other, so a test can pair any shape with
// any bounds.
spaces::SpaceSpec box(std::vector<std::int64_t> shape, spaces::BoxBounds bounds, DType dtype = DType::Float32) {
  return spaces::SpaceSpec{std::move(shape), spaces::BoxKind{std::move(bounds)}, dtype};
}

// Builds raw element bytes from integer literals, since std::byte does not convert from them
// implicitly.
spaces::Bytes bytes(std::initializer_list<std::uint8_t> b) {
  spaces::Bytes out;
  for (auto x : b) out.push_back(static_cast<std::byte>(x));
  return out;
}

TEST(SpaceViews, BoxBoundsAndUniformSlices) {
  const SpaceView uniform = space_view_from_space(box({7}, spaces::UniformBounds{-1, 1}));
  EXPECT_EQ(uniform.kind, SpaceKind::Box);
  EXPECT_EQ(uniform.dtype, "float32");
  EXPECT_EQ(uniform.low, std::vector<double>{-1});
  EXPECT_EQ(uniform.high, std::vector<double>{1});
  EXPECT_EQ(uniform_bounds(uniform, 0, 7), (std::pair{-1.0, 1.0}));
  EXPECT_EQ(uniform_bounds(uniform, 9, 3), (std::pair{-1.0, 1.0})) << "a one-element side holds for any slice";

  const SpaceView elementwise =
      space_view_from_space(box({4}, spaces::ElementwiseBounds{{0, 0, 0, -3.14}, {1, 1, 1, 3.14}}));
  // The first three elements share 0 and 1, and the fourth alone is -3.14 to 3.14. Each of those
  // slices is therefore uniform, while a slice over all four is not.
  EXPECT_EQ(uniform_bounds(elementwise, 0, 3), (std::pair{0.0, 1.0}));
  EXPECT_EQ(uniform_bounds(elementwise, 3, 1), (std::pair{-3.14, 3.14}));
  EXPECT_FALSE(uniform_bounds(elementwise, 0, 4));
  EXPECT_FALSE(uniform_bounds(elementwise, 0, 0));
  EXPECT_FALSE(uniform_bounds(elementwise, 3, 2)) << "a slice past the list";

  constexpr double kInf = std::numeric_limits<double>::infinity();
  const SpaceView infinite = space_view_from_space(box({2}, spaces::UniformBounds{-kInf, kInf}));
  // The infinite values stay in the view; only uniform_bounds turns them down.
  EXPECT_TRUE(infinite.low.has_value());
  EXPECT_FALSE(uniform_bounds(infinite, 0, 2));
  const SpaceView unbounded = space_view_from_space(box({2}, spaces::UnboundedBounds{}));
  EXPECT_FALSE(unbounded.low.has_value());
  EXPECT_FALSE(unbounded.high.has_value());
}

TEST(SpaceViews, TypedBoundsDecodedSideBySide) {
  // int16 low [-2, 3]; high of three bytes, not a whole number of elements.
  const SpaceView v = space_view_from_space(
      box({2}, spaces::TypedElementwiseBounds{bytes({0xFE, 0xFF, 3, 0}), bytes({1, 0, 2})}, DType::Int16));
  // The low bytes are little-endian: FE FF is -2 and 03 00 is 3. The bad high side leaves this one
  // intact, yet uniform_bounds needs both and gives nothing.
  EXPECT_EQ(v.low, (std::vector<double>{-2, 3}));
  EXPECT_FALSE(v.high.has_value());
  EXPECT_FALSE(uniform_bounds(v, 0, 2));
  const SpaceView u64 = space_view_from_space(
      box({1}, spaces::TypedUniformBounds{bytes({0, 0, 0, 0, 0, 0, 0, 0}), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
          DType::Uint64));
  // 2^64 - 1 has no exact double. The literal and the decoded value both round to 2^64, so exact
  // equality holds.
  EXPECT_EQ(u64.high, std::vector<double>{18446744073709551615.0}) << "read unsigned";
  const SpaceView flags =
      space_view_from_space(box({1}, spaces::TypedUniformBounds{bytes({0}), bytes({1})}, DType::Bool));
  // Bool elements become 0.0 and 1.0, so flags have usable numeric bounds.
  EXPECT_EQ(uniform_bounds(flags, 0, 1), (std::pair{0.0, 1.0}));
}

TEST(SpaceViews, WidthsKindsAndDescriptions) {
  auto width = [](std::vector<std::int64_t> shape) {
    SpaceView v;
    v.shape = std::move(shape);
    return space_width(v);
  };
  EXPECT_EQ(width({2, 0, 5}), 0u);
  EXPECT_EQ(width({}), 1u);
  EXPECT_EQ(width({-1, 4}), 0u);
  EXPECT_EQ(width({3, 224, 224}), 150528u);
  EXPECT_EQ(width({65536, 65536}), 4294967295u);
  // Each huge dim is caught by its own comparison with the maximum before any multiplication; the
  // final 2 then shows that saturation holds.
  EXPECT_EQ(width({INT64_MAX, INT64_MAX, 2}), 4294967295u);

  const SpaceView discrete = space_view_from_space(spaces::SpaceSpec{{}, spaces::DiscreteKind{5, 0}, DType::Int64});
  EXPECT_EQ(discrete.kind, SpaceKind::Discrete);
  EXPECT_EQ(discrete.dtype, "int64");
  EXPECT_TRUE(discrete.keys.empty());
  EXPECT_TRUE(discrete.children.empty());
  EXPECT_FALSE(discrete.low.has_value());

  // A default-constructed spec must still give a view, with the kind left Unspecified.
  const SpaceView missing = space_view_from_space(spaces::SpaceSpec{});
  EXPECT_EQ(missing.kind, SpaceKind::Unspecified);
  EXPECT_EQ(space_description(missing.kind, 0), "an unspecified space");
  EXPECT_EQ(space_description(SpaceKind::Box, 3), "a 3-D Box");
  EXPECT_EQ(space_description(SpaceKind::Box, 0), "a 0-D Box");
  EXPECT_EQ(space_description(SpaceKind::MultiDiscrete, 1), "a MultiDiscrete space");

  spaces::DictKind dict;
  dict.keys = {"z", "a"};
  dict.spaces = {spaces::SpaceSpec{{}, spaces::TextKind{}, DType::Uint8}, box({1}, spaces::UniformBounds{0, 1})};
  const SpaceView d = space_view_from_space(spaces::SpaceSpec{{}, dict, DType::Unspecified});
  EXPECT_EQ(d.kind, SpaceKind::Dict);
  EXPECT_EQ(d.keys, (std::vector<std::string>{"z", "a"})) << "the description's order, not sorted";
  // ASSERT rather than EXPECT, because the lines below index both children.
  ASSERT_EQ(d.children.size(), 2u);
  EXPECT_EQ(d.children[0].kind, SpaceKind::Text);
  EXPECT_EQ(d.children[1].kind, SpaceKind::Box);
}

}  // namespace space_view_test
}  // namespace tavrel::adapters
