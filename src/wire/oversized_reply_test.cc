// The stand-ins for Join replies past the encoding limit: what they keep of
// the reply they replace.
#include "wire/oversized_reply.h"

#include <vector>

#include <gtest/gtest.h>

namespace tavrel::wire {
namespace {

const GrpcStatus kRefusal = encoded_message_too_large_status(500, 100);

TEST(OversizedJoinReply, AModelReplyBecomesAnInternalErrorUnderItsIdKeepingWhatTheServerHolds) {
  model_pb::JoinResponse reply;
  reply.kind = model_pb::PredictResponse{};
  reply.request_id = "env:predict:7";
  reply.endpoint_total_ns = 11;
  reply.user_ns = 12;
  reply.in_flight = 2;
  reply.held_episodes = 3;
  reply.held_state_bytes = 4096;
  model_pb::JoinResponse expected;
  expected.kind = model_pb::ModelError{10, kRefusal.message, false, ""};
  expected.request_id = "env:predict:7";
  expected.endpoint_total_ns = 11;
  expected.in_flight = 2;
  expected.held_episodes = 3;
  expected.held_state_bytes = 4096;
  EXPECT_EQ(oversized_join_reply(reply, kRefusal), expected);
}

TEST(OversizedJoinReply, AnEnvStepReplyHandsItsCompletedEpisodesOn) {
  env_pb::EpisodeMetadata episode;
  episode.episode_id = "ep-1";
  episode.step_count = 3;
  env_pb::StepResponse step;
  step.completed_episodes.push_back(episode);
  env_pb::JoinResponse reply;
  reply.kind = std::move(step);
  reply.request_id = "step-9";
  reply.endpoint_total_ns = 5;
  const env_pb::JoinResponse stand_in = oversized_join_reply(reply, kRefusal);
  EXPECT_EQ(stand_in.request_id, "step-9");
  EXPECT_EQ(stand_in.endpoint_total_ns, 5u);
  const auto* error = std::get_if<env_pb::EnvError>(&stand_in.kind);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 10);
  EXPECT_EQ(error->message, kRefusal.message);
  EXPECT_EQ(error->interrupted_episodes, std::vector<env_pb::EpisodeMetadata>{episode});

  env_pb::JoinResponse render;
  render.kind = env_pb::RenderResponse{};
  const env_pb::JoinResponse rendered = oversized_join_reply(render, kRefusal);
  const auto* plain = std::get_if<env_pb::EnvError>(&rendered.kind);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->interrupted_episodes.empty());
}

}  // namespace
}  // namespace tavrel::wire
