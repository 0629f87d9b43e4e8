// The copies a served backend makes of spaces and values: a spec copy for
// the contract lives on its own, a value copy shares its tensor's bytes.
#include <optional>

#include <gtest/gtest.h>

#include "spaces/value_test_support.h"

namespace tavrel::python {
namespace space_copies_test {

namespace st = spaces::testing;

TEST(SpaceCopies, ACopiedBoxValueReadsTheSameBytesFromTheSameStorage) {
  const spaces::ValueTree source = spaces::ValueTree::tensor(st::f32_tensor({1.0, 2.0, 3.0}));
  const spaces::ValueTree copy = source;  // NOLINT(performance-unnecessary-copy-initialization)
  const spaces::Storage& original = source.as_tensor()->storage();
  const spaces::Storage& copied = copy.as_tensor()->storage();
  EXPECT_TRUE(copied.shares_buffer_with(original));
  EXPECT_EQ(copied.bytes().data(), original.bytes().data());
  EXPECT_EQ(original.use_count(), 2);
  EXPECT_EQ(st::value_difference(source, copy), std::nullopt);
}

TEST(SpaceCopies, ACopiedDictSpecEqualsItsSourceAndOutlivesIt) {
  auto build = [] {
    return st::dict_record({{"pos", st::box_record({2}, spaces::DType::Float32, spaces::UniformBounds{0.0, 1.0})},
                            {"mode", st::discrete_record(3, 1)},
                            {"tags", st::tuple_record({st::text_record("ab", 0, 4)})}});
  };
  std::optional<spaces::SpaceSpec> source = build();
  const spaces::SpaceSpec copy = *source;
  EXPECT_EQ(copy, *source);
  source.reset();
  EXPECT_EQ(copy, build());
}

}  // namespace space_copies_test
}  // namespace tavrel::python
