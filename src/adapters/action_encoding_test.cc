/*
 * Exercises encode_env_action from model value to environment value. Most cases go through
 * encoded(), which pairs a plan that changes nothing with hooks that change nothing, so the
 * outcome depends on the space's encoding alone. The last test supplies its own hooks and plans to
 * check the order of the stages and that their errors arrive unaltered.
 */
#include "adapters/action_encoding.h"

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/testing/recording_fakes.h"
#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace action_encoding_test {

using spaces::DType;
using spaces::SpaceSpec;
using testing::f32_value;

// A plan that passes `width` model values through unchanged.
AdapterPlan pass_through(std::uint32_t width) {
  AdapterPlan plan;
  ActuatorPlan a;
  a.role = "x";
  // One actuator takes the values up to the given width, and no scale, range or threshold is set.
  a.model_end = width;
  plan.action.actuators.push_back(a);
  // Must match the length of the action, since the plan refuses any other: width 2 with one value
  // fails in the last test.
  plan.action.model_width = width;
  return plan;
}

std::expected<spaces::ValueTree, std::string> encoded(const std::vector<float>& action, const SpaceSpec& space) {
  // The plan's width is taken from the action itself, so a wrong element count gets past the plan
  // and is met by the encoding.
  return encode_env_action(pass_through(static_cast<std::uint32_t>(action.size())), f32_value(action), space,
                           UnchangedEncodingHooks{});
}

const SpaceSpec kDiscrete = *spaces::discrete_spec(9, 0, DType::Int64);
// With counts of 5, the values -1 and 12 in the cases below lie outside the space and still come
// through unchanged.
const SpaceSpec kMultiDiscrete = *spaces::multi_discrete_spec({3}, {5, 5, 5}, DType::Int64);

TEST(ActionEncoding, IntegerSpacesTakeWholeValues) {
  struct Case {
    std::vector<float> action;
    const SpaceSpec* space;
    std::expected<std::vector<std::int64_t>, std::string> expected;
  };
  const auto fails = [](const char* t) { return std::unexpected(std::string(t)); };
  // 1e30 is far beyond 2^63, about 9.2e18, so both signs land on the int64 limits. The lowest
  // value is written as a subtraction because 9223372036854775808 does not fit a signed 64-bit
  // literal.
  const Case cases[] = {
      {{2, 7}, &kDiscrete, std::vector<std::int64_t>{2}},
      {{}, &kDiscrete, fails("Discrete action produced an empty vector")},
      {{1.5f}, &kDiscrete, fails("Discrete action must be an integer, got 1.5")},
      // Every element is checked, not only the one sent.
      {{1, 0.5f}, &kDiscrete, fails("Discrete action must be an integer, got 0.5")},
      {{NAN}, &kDiscrete, fails("Discrete action must be an integer, got NaN")},
      {{-1, 4, 12}, &kMultiDiscrete, std::vector<std::int64_t>{-1, 4, 12}},
      {{INFINITY}, &kMultiDiscrete, fails("MultiDiscrete action must be an integer, got inf")},
      {{1e30f, -1e30f}, &kMultiDiscrete,
       std::vector<std::int64_t>{9223372036854775807, -9223372036854775807 - 1}},
  };
  for (const auto& c : cases) {
    auto v = encoded(c.action, *c.space);
    // Starts as an error and is overwritten only when the value is of an integer kind. A value of
    // another kind leaves an empty error text, which matches no case.
    std::expected<std::vector<std::int64_t>, std::string> got = std::unexpected(v ? "" : v.error());
    if (v && v->as_discrete()) got = std::vector<std::int64_t>{*v->as_discrete()};
    if (v && v->as_multi_discrete()) got = *v->as_multi_discrete();
    EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.action);
  }
}

TEST(ActionEncoding, MultiBinaryFlagsWhatIsNotZero) {
  // Negative zero compares equal to zero and gives 0, while NaN compares unequal to everything and
  // gives 1.
  auto v = encoded({0, -0.0f, NAN, 3}, *spaces::multi_binary_spec({4}, DType::Uint8));
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v->as_multi_binary(), (std::vector<std::uint8_t>{0, 0, 1, 1}));
}

TEST(ActionEncoding, BoxTakesTheSpacesTypeAndShape) {
  const SpaceSpec grid = *spaces::box_spec({2, 3}, DType::Int32, spaces::UniformBounds{-10, 10});
  auto v = encoded({1, 2, 3, 4, 5, 6}, grid);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->as_tensor()->dtype(), DType::Int32);
  EXPECT_EQ(v->as_tensor()->shape(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(tensor_to_f64(*v->as_tensor()), (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // The element count is right here, so only the cast to int32 can fail.
  auto fractional = encoded({1, 2, 3, 4, 5, 0.5f}, grid);
  ASSERT_FALSE(fractional.has_value());
  EXPECT_EQ(fractional.error(), "cannot cast non-integral value 0.5 to int32");

  // Five whole values pass the cast, and the shape {2, 3} then asks for 2 * 3 = 6.
  auto short_action = encoded({1, 2, 3, 4, 5}, grid);
  ASSERT_FALSE(short_action.has_value());
  EXPECT_EQ(short_action.error(), "action reshape: cannot reshape 5 elements into 6");
}

TEST(ActionEncoding, SpacesWithoutAnEncodingAreRefused) {
  const SpaceSpec text = *spaces::text_spec("", 1, 4);
  const SpaceSpec dict = *spaces::dict_spec({{"a", kDiscrete}});
  const SpaceSpec tuple = *spaces::tuple_spec({kDiscrete});
  for (const SpaceSpec* space : {&text, &dict, &tuple}) {
    auto v = encoded({1}, *space);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "a resolved adapter cannot produce a text/dict/tuple action");
  }
  // A default SpaceSpec has no kind, which has a message of its own.
  auto missing = encoded({1}, SpaceSpec{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "action space spec is missing");
}

TEST(ActionEncoding, TheHookRunsFirstThenAlwaysThePlan) {
  testing::CallLog log;
  testing::RecordingHooks hooks(log);
  const SpaceSpec* seen = nullptr;
  // The hook turns a text command into numbers the plan can read.
  hooks.on_action = [&](Value& action, const SpaceSpec& space) -> std::expected<void, std::string> {
    // Keeping the address lets the test prove that the hook received the caller's own space object
    // and not a copy.
    seen = &space;
    if (action.as_text()) action = Value::list({Value::number(4)});
    return {};
  };
  // The plan has width 1 and needs numbers; the hook replaces the text with a list holding 4,
  // which becomes the discrete value.
  auto v = encode_env_action(pass_through(1), Value::text("left"), kDiscrete, hooks);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v->as_discrete(), 4);
  EXPECT_EQ(seen, &kDiscrete) << "the hook is given the action space";
  // The entry says text, the kind of the value before the hook replaced it, and there is one entry
  // for one call.
  EXPECT_EQ(log, (testing::CallLog{"action_encodings text"}));

  // The plan runs over the hook's result: a plan that doubles the value.
  AdapterPlan doubling = pass_through(1);
  // The hook installed above is still active but leaves a tensor alone, so 3 reaches the plan and
  // becomes 3 * 2 = 6.
  doubling.action.actuators[0].model_scale = 2;
  auto doubled = encode_env_action(doubling, f32_value({3}), kDiscrete, hooks);
  ASSERT_TRUE(doubled.has_value()) << doubled.error();
  EXPECT_EQ(*doubled->as_discrete(), 6);

  hooks.on_action = [](Value&, const SpaceSpec&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("ValueError: bad action"));
  };
  auto failed = encode_env_action(pass_through(1), f32_value({1}), kDiscrete, hooks);
  ASSERT_FALSE(failed.has_value());
  // The hook's text comes back with no prefix, and the plan's result is not used.
  EXPECT_EQ(failed.error(), "ValueError: bad action");

  // Hooks that change nothing are passed here, as the recording ones would now fail before the
  // plan could.
  auto plan_error = encode_env_action(pass_through(2), f32_value({1}), kDiscrete, UnchangedEncodingHooks{});
  ASSERT_FALSE(plan_error.has_value());
  EXPECT_EQ(plan_error.error(), "expected 2-dim model action, got shape (1,)");
}

}  // namespace action_encoding_test
}  // namespace tavrel::adapters
