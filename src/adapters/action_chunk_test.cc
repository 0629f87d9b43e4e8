/*
 * Exercises split_action_chunk on tensors, single values, lists and maps. The larger tensors hold
 * 0, 1, 2 and so on, so a step's content tells which part of the chunk it was cut from. Success is
 * asserted before the steps are read, because a failed result holds only an error text.
 */
#include "adapters/action_chunk.h"

#include <gtest/gtest.h>

#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace action_chunk_test {

using testing::f32_tensor;

std::vector<float> iota(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(ActionChunk, ATensorSplitsAlongItsFirstAxis) {
  // The 35 values fill 5 rows of 7, so step i starts at 7 * i: step 3 begins with 21.
  const spaces::Tensor chunk = f32_tensor(iota(35), {5, 7});
  auto steps = split_action_chunk(Value::tensor(chunk));
  ASSERT_TRUE(steps.has_value()) << steps.error();
  ASSERT_EQ(steps->size(), 5u);
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const spaces::Tensor& step = *(*steps)[i].as_tensor();
    EXPECT_EQ(step.shape(), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(tensor_to_f32(step).front(), 7.0f * i);
    // A shared buffer shows that the step is a view into the chunk, with no elements copied.
    EXPECT_TRUE(step.storage().shares_buffer_with(chunk.storage()));
  }
}

TEST(ActionChunk, OneStepForScalarsAndLeaves) {
  const Value singles[] = {Value::tensor(f32_tensor({3}, {})), Value::text("t"), Value::number(2),
                           Value::bytes({std::byte{1}})};
  for (const Value& single : singles) {
    auto steps = split_action_chunk(single);
    ASSERT_TRUE(steps.has_value()) << steps.error();
    ASSERT_EQ(steps->size(), 1u);
    EXPECT_EQ(value_debug_text(steps->front()), value_debug_text(single));
  }
  auto listed = split_action_chunk(Value::list({Value::number(1), Value::text("b")}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  // An empty list is a valid chunk of zero steps, not a failure.
  auto none = split_action_chunk(Value::list({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ActionChunk, AMapSplitsEveryMemberOnOneHorizon) {
  ValueMap members;
  members.emplace("arm", Value::tensor(f32_tensor(iota(24), {4, 6})));
  members.emplace("grip", Value::tensor(f32_tensor(iota(4), {4})));
  auto steps = split_action_chunk(Value::map(members));
  ASSERT_TRUE(steps.has_value()) << steps.error();
  ASSERT_EQ(steps->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const ValueMap& step = *(*steps)[i].as_map();
    EXPECT_EQ(step.at("arm").as_tensor()->shape(), (std::vector<std::int64_t>{6}));
    // Cutting a rank 1 tensor leaves rank 0, so step 2 of this member is the scalar 2.
    EXPECT_EQ(step.at("grip").as_tensor()->rank(), 0u);
    EXPECT_EQ(tensor_to_f32(*step.at("grip").as_tensor()), (std::vector<float>{static_cast<float>(i)}));
  }

  // The arm member still has 4 steps and comes first in key order, so 4 is the earlier count in
  // the message.
  members.insert_or_assign("grip", Value::tensor(f32_tensor(iota(3), {3})));
  auto disagree = split_action_chunk(Value::map(members));
  ASSERT_FALSE(disagree.has_value());
  EXPECT_EQ(disagree.error(), "action chunk fields disagree on horizon: 4 vs 3");

  auto empty = split_action_chunk(Value::map({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace action_chunk_test
}  // namespace tavrel::adapters
