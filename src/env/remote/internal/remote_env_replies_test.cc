// The checks RemoteEnv applies to reset and step replies.
#include "env/remote/internal/remote_env_replies.h"

#include <gtest/gtest.h>

#include "env/remote/testing/remote_env_test_support.h"

namespace tavrel::env {
namespace remote_env_replies_test {

using testing::mask_of;
using testing::scripted_observation_space;
using testing::scripted_observations;

// Reply handling is tested without a connection: each test builds a wire reply, passes it to the
// conversion and compares the result or the exact error. The step tests start from one well-formed
// reply and change parts of it, which shows both what is rejected and which check speaks first.
// Mask reading and the rotation of episode ids are tested on their own.
TEST(RemoteEnvMask, EveryNonZeroByteIsTrue) {
  EXPECT_EQ(mask_flags(mask_of({0, 1, 2, 255})), (std::vector<bool>{false, true, true, true}));
  EXPECT_TRUE(mask_flags(mask_of({})).empty());
}

// Builds a reply that passes the checks for the given number of lanes: all mask bytes are 0, and
// infos and completed episodes are left unset.
wire::env_pb::StepResponse full_step(std::uint64_t lanes) {
  wire::env_pb::StepResponse step;
  step.observation = scripted_observations(lanes);
  step.rewards.assign(lanes, 0.5);
  step.terminated_mask = mask_of(std::vector<std::uint8_t>(lanes, 0));
  step.truncated_mask = mask_of(std::vector<std::uint8_t>(lanes, 0));
  return step;
}

TEST(RemoteEnvStepReply, CountsAreCheckedInOrder) {
  struct Case {
    std::function<void(wire::env_pb::StepResponse&)> edit;
    std::string message;
  };
  // The cases follow the order of the checks, and the last one has a value too many instead of too
  // few.
  const Case cases[] = {
      {[](auto& s) { s.observation.reset(); }, "env returned 0 observations for 4 envs"},
      {[](auto& s) { s.terminated_mask = mask_of({}); }, "env returned 0 terminated values for 4 envs"},
      // truncated is reported, the two missing rewards are not
      {[](auto& s) {
         s.truncated_mask = mask_of({0, 0, 0});
         s.rewards.resize(2);
       },
       "env returned 3 truncated values for 4 envs"},
      {[](auto& s) { s.rewards.resize(5); }, "env returned 5 rewards values for 4 envs"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh reply, so no edit carries over into the next case.
    auto step = full_step(4);
    c.edit(step);
    auto result = step_result_from_response(std::move(step), scripted_observation_space(), 4);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), wire::ServiceError::environment(wire::ServiceEnvError{
                                  .message = c.message, .is_recoverable = false, .code = wire::ServiceEnvCode::Internal}));
  }
}

TEST(RemoteEnvStepReply, UndecodableObservationIsInternalBeforeAnyCount) {
  auto step = full_step(4);
  step.observation->leaves.push_back(base::SharedBytes{});
  // Clearing the rewards adds a count mismatch to the extra leaf slab, so getting the codec error
  // proves that decoding comes before counting.
  step.rewards.clear();
  auto result = step_result_from_response(std::move(step), scripted_observation_space(), 4);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), wire::ServiceError::internal("length mismatch: got 2 leaf slabs, spec expects 1"));
}

TEST(RemoteEnvStepReply, WellFormedReplyIsConverted) {
  auto step = full_step(2);
  // The byte 9 stands for any non-zero value and must read as true, not only 1.
  step.terminated_mask = mask_of({0, 9});
  step.infos = wire::spaces_pb::MetaMap{};
  step.env_indices = {5, 6};  // not read
  wire::env_pb::EpisodeMetadata done;
  done.episode_id = "e1";
  done.env_index = 1;
  done.step_count = 3;
  // One episode for two lanes is accepted, because this list is not held against the lane count.
  step.completed_episodes = {done};
  auto result = step_result_from_response(std::move(step), scripted_observation_space(), 2);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->observations.size(), 2u);
  EXPECT_EQ(result->rewards, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(result->terminated, (std::vector<bool>{false, true}));
  ASSERT_TRUE(result->infos.has_value());  // an empty map stays present
  EXPECT_TRUE(result->infos->empty());
  ASSERT_EQ(result->completed_episodes.size(), 1u);
  EXPECT_EQ(result->completed_episodes[0].episode_id, "e1");
  EXPECT_EQ(result->completed_episodes[0].env_index, 1);
}

TEST(RemoteEnvResetReply, EveryLaneMustCarryAnObservation) {
  wire::env_pb::ResetResponse absent;
  auto result = reset_result_from_response(absent, scripted_observation_space(), 4);
  ASSERT_FALSE(result.has_value());
  // The "environment error: [INTERNAL]" prefix shows that the lane count check rejected the reply;
  // a codec failure would start with "internal error: ".
  EXPECT_EQ(result.error().message(), "environment error: [INTERNAL] env returned 0 observations for 4 envs");

  wire::env_pb::ResetResponse two;
  two.observation = scripted_observations(2);
  // The lane count passed is now 2, matching the two observations in the reply.
  result = reset_result_from_response(two, scripted_observation_space(), 2);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->infos.has_value());
  EXPECT_EQ(result->observations.size(), 2u);
}

TEST(RemoteEnvRotation, CompletedLanesGetFreshIds) {
  // Only the lane is set, since rotation reads no other field of a completed episode.
  auto record = [](std::int32_t lane) {
    EpisodeRecord r;
    r.env_index = lane;
    return r;
  };
  std::vector<std::string> ids = {"a", "b"};
  rotate_episode_ids(ids, {record(1)});
  EXPECT_EQ(ids[0], "a");
  // The new id cannot be predicted, so the test checks that it changed and has the 36 characters
  // of a UUID's text form: 32 hex digits and 4 hyphens.
  EXPECT_NE(ids[1], "b");
  EXPECT_EQ(ids[1].size(), 36u);

  std::vector<std::string> untouched = {"a", "b"};
  rotate_episode_ids(untouched, {record(7)});  // outside the list: skipped
  EXPECT_EQ(untouched, (std::vector<std::string>{"a", "b"}));
}

}  // namespace remote_env_replies_test
}  // namespace tavrel::env
