// One episode through every per-step operation the model engine calls: a
// lane observation to its map, the stacked model input, the encoded env
// action, and the eviction at episode end.
#include <gtest/gtest.h>

#include "adapters/action_encoding.h"
#include "adapters/episode_state.h"
#include "adapters/observation_map.h"
#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace plan_application_test {

using spaces::DType;
using spaces::SpaceSpec;
using spaces::ValueTree;
using testing::path;

// Env: {"cam": uint8 [2, 2, 1], "proprio": float32 [5] split as joints
// [0, 3) and gripper [3, 5), "unused": float32 [1]}, action Box float32 [3]
// in [0, 10]. Model: {"image": the camera stacked 2 deep, "state": the
// joints}, one 3-wide output in [-1, 1].
AdapterPlan robot_plan() {
  AdapterPlan plan;
  ImagePlan image;
  image.input_path = path({"image"});
  image.source_path = path({"cam"});
  image.stack = 2;
  plan.observations.push_back(image);
  StatePlan state;
  state.input_path = path({"state"});
  StatePiece joints;
  joints.source_path = path({"proprio"});
  joints.field_offset = 0;
  joints.src_dim = 3;
  state.pieces.push_back(joints);
  plan.observations.push_back(state);
  plan.stacked_inputs.push_back(StackedInput{path({"image"}), "image", 2});
  ActuatorPlan arm;
  arm.role = "arm";
  arm.model_end = 3;
  arm.model_range = PlanRange{-1, 1};
  arm.env_range = PlanRange{0, 10};
  plan.action.actuators.push_back(arm);
  plan.action.model_width = 3;
  return plan;
}

SpaceSpec observation_space() {
  return *spaces::dict_spec({
      {"cam", *spaces::box_spec({2, 2, 1}, DType::Uint8, spaces::UniformBounds{0, 255})},
      {"proprio", *spaces::box_spec({5}, DType::Float32, spaces::UnboundedBounds{})},
      {"unused", *spaces::box_spec({1}, DType::Float32, spaces::UnboundedBounds{})},
  });
}

ValueTree lane_observation(std::uint8_t pixel, float joint) {
  spaces::ValueDict members;
  members.emplace("cam", ValueTree::tensor(testing::u8_tensor({pixel, pixel, pixel, pixel}, {2, 2, 1})));
  members.emplace("proprio", ValueTree::tensor(testing::f32_tensor({joint, joint, joint, 9, 9})));
  members.emplace("unused", ValueTree::tensor(testing::f32_tensor({0})));
  return ValueTree::dict(std::move(members));
}

TEST(PlanApplication, OneEpisodeFromObservationToEnvAction) {
  const AdapterPlan plan = robot_plan();
  const SpaceSpec obs_space = observation_space();
  const SpaceSpec action_space = *spaces::box_spec({3}, DType::Float32, spaces::UniformBounds{0, 10});
  const std::set<std::string> keys = collect_referenced_obs_keys(plan);
  ASSERT_EQ(keys, (std::set<std::string>{"cam", "proprio"}));
  EpisodeStateMap map = new_episode_state_map();
  const NoCustomInputProvider provider;
  const UnchangedEncodingHooks hooks;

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
    EXPECT_EQ(image.shape(), (std::vector<std::int64_t>{2, 2, 2, 1}));
    EXPECT_EQ(testing::u8_values(image), expected_frames[step]) << "step " << step;
    const float j = step * 0.5f;
    EXPECT_EQ(tensor_to_f32(*input->as_map()->at("state").as_tensor()), (std::vector<float>{j, j, j}));

    auto action = encode_env_action(plan, testing::f32_value({-1, 0, j}), action_space, hooks);
    ASSERT_TRUE(action.has_value()) << action.error();
    EXPECT_EQ(tensor_to_f32(*action->as_tensor()), (std::vector<float>{0, 5, (j + 1) * 5}));
    EXPECT_EQ(held_state_bytes(map), 2u * 4);
  }
  evict_episode_state(map, "ep-1");
  EXPECT_EQ(map.episode_count(), 0u);
  EXPECT_EQ(held_state_bytes(map), 0u);
}

}  // namespace plan_application_test
}  // namespace tavrel::adapters
