// One episode through every per-step operation the model engine calls, on
// a plan resolved from documents: a lane observation to its map, the stacked
// model input, the encoded env action, and the eviction at episode end.
#include <gtest/gtest.h>

#include "adapters/action_encoding.h"
#include "adapters/episode_state.h"
#include "adapters/observation_map.h"
#include "adapters/plan_resolution.h"
#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace plan_application_test {

using spaces::DType;
using spaces::SpaceSpec;
using spaces::ValueTree;
using testing::path;

// Env: a uint8 camera [2, 2, 1], a 5-wide proprio vector split as joints
// [0, 3) and gripper [3, 5), an untagged float32 [1] it never reads, and a
// Box float32 [3] action in [0, 10]. Model: the camera stacked 2 deep, the
// joints as its state, one 3-wide output in [-1, 1].
AdapterPlan robot_plan(const SpaceSpec& observation, const SpaceSpec& action) {
  // The split gives the joints the first three elements of "proprio" and the gripper the next two.
  // The model asks only for the joints, so the gripper values must not reach its state.
  auto env = decode_env_tags(R"({
      "observation": {
        "cam": {"type": "image", "role": "image/primary"},
        "proprio": {"type": "split", "fields": [{"role": "proprio/joint_pos", "dim": 3},
                                                {"role": "proprio/gripper", "dim": 2}]}},
      "action": {"components": [{"role": "action/delta_eef_pos", "dim": 3, "range": [0, 10]}]}})");
  // Fatal gtest assertions need a function that returns void, so failures are recorded here and an
  // empty plan is returned. The caller's check of the stacked inputs then stops the test.
  EXPECT_TRUE(env.has_value()) << env.error().message;
  auto model = decode_model_spec(R"({
      "input": {"image": {"type": "image", "role": "image/primary", "stack": 2},
                "state": {"type": "state", "components": ["proprio/joint_pos"]}},
      "output": {"components": [{"role": "action/delta_eef_pos", "dim": 3, "range": [-1, 1]}]}})");
  EXPECT_TRUE(model.has_value()) << model.error().message;
  if (!env || !model) return {};
  auto plan = resolve_plan(*env, space_view_from_space(observation), space_view_from_space(action), *model, false);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan ? *plan : AdapterPlan{};
}

// Lists "unused" although no tag mentions it, so the test can show that an observation member the
// plan does not read is left out of the map.
SpaceSpec observation_space() {
  return *spaces::dict_spec({
      {"cam", *spaces::box_spec({2, 2, 1}, DType::Uint8, spaces::UniformBounds{0, 255})},
      {"proprio", *spaces::box_spec({5}, DType::Float32, spaces::UnboundedBounds{})},
      {"unused", *spaces::box_spec({1}, DType::Float32, spaces::UnboundedBounds{})},
  });
}

// All pixels of a frame share one value, which makes each frame recognizable inside a stack. The
// two 9s sit in the gripper slice and would show up in the state if the joints were cut wrongly.
ValueTree lane_observation(std::uint8_t pixel, float joint) {
  spaces::ValueDict members;
  members.emplace("cam", ValueTree::tensor(testing::u8_tensor({pixel, pixel, pixel, pixel}, {2, 2, 1})));
  members.emplace("proprio", ValueTree::tensor(testing::f32_tensor({joint, joint, joint, 9, 9})));
  members.emplace("unused", ValueTree::tensor(testing::f32_tensor({0})));
  return ValueTree::dict(std::move(members));
}

TEST(PlanApplication, OneEpisodeFromObservationToEnvAction) {
  const SpaceSpec obs_space = observation_space();
  const SpaceSpec action_space = *spaces::box_spec({3}, DType::Float32, spaces::UniformBounds{0, 10});
  const AdapterPlan plan = robot_plan(obs_space, action_space);
  ASSERT_EQ(plan.stacked_inputs, (std::vector<StackedInput>{{path({"image"}), "image", 2}}));
  const std::set<std::string> keys = collect_referenced_obs_keys(plan);
  ASSERT_EQ(keys, (std::set<std::string>{"cam", "proprio"}));
  // Lives across all steps: the frame history of "ep-1" is kept here between calls, so creating it
  // inside the loop would lose the earlier frames.
  EpisodeStateMap map = new_episode_state_map();
  const NoCustomInputProvider provider;
  const UnchangedEncodingHooks hooks;

  // One row per step, each the flattened stack with the older frame first. At step 0 there is no
  // earlier frame, so the first one fills both slots; at step 2 frame 1 has dropped out and frames
  // 2 and 3 remain.
  const std::vector<std::uint8_t> expected_frames[] = {{1, 1, 1, 1, 1, 1, 1, 1},
                                                       {1, 1, 1, 1, 2, 2, 2, 2},
                                                       {2, 2, 2, 2, 3, 3, 3, 3}};
  for (int step = 0; step < 3; ++step) {
    auto obs = observation_map_from_value(lane_observation(static_cast<std::uint8_t>(step + 1), step * 0.5f),
                                          obs_space, keys);
    ASSERT_TRUE(obs.has_value()) << obs.error();
    EXPECT_FALSE(obs->contains("unused"));
    auto input = assemble_stacked_input(plan, *obs, "ep-1", map, provider, hooks);
    ASSERT_TRUE(input.has_value()) << input.error();
    const spaces::Tensor& image = *input->as_map()->at("image").as_tensor();
    // The stack depth becomes a new leading axis in front of the [2, 2, 1] camera shape.
    EXPECT_EQ(image.shape(), (std::vector<std::int64_t>{2, 2, 2, 1}));
    EXPECT_EQ(testing::u8_values(image), expected_frames[step]) << "step " << step;
    // The joint values are multiples of 0.5, which floats hold exactly, so comparing for equality
    // is sound.
    const float j = step * 0.5f;
    EXPECT_EQ(tensor_to_f32(*input->as_map()->at("state").as_tensor()), (std::vector<float>{j, j, j}));

    // The model range [-1, 1] maps onto the env range [0, 10] as (x + 1) * 5: -1 gives 0, 0 gives
    // 5, and the third value gives 5, 7.5 and 10 over the three steps.
    auto action = encode_env_action(plan, testing::f32_value({-1, 0, j}), action_space, hooks);
    ASSERT_TRUE(action.has_value()) << action.error();
    EXPECT_EQ(tensor_to_f32(*action->as_tensor()), (std::vector<float>{0, 5, (j + 1) * 5}));
    // Two frames of four one-byte pixels. The figure is the same at every step, so the history is
    // full from the first call and does not grow with the episode.
    EXPECT_EQ(held_state_bytes(map), 2u * 4);
  }
  // Eviction must remove the episode's entry as well as its bytes, hence the two checks that
  // follow.
  evict_episode_state(map, "ep-1");
  EXPECT_EQ(map.episode_count(), 0u);
  EXPECT_EQ(held_state_bytes(map), 0u);
}

}  // namespace plan_application_test
}  // namespace tavrel::adapters
