// The stand-ins for Join replies past the encoding limit: what they keep of
// the reply they replace.
#include "wire/oversized_reply.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "wire/proto_message.h"

namespace tavrel::wire {
namespace {

// The 500 and 100 only shape the message text. Trimming goes by the MessageLimits handed to each
// call, so the cases below can use other limits with the same refusal.
const GrpcStatus kRefusal = encoded_message_too_large_status(500, 100);

TEST(OversizedJoinReply, AModelReplyBecomesAnInternalErrorUnderItsIdKeepingWhatTheServerHolds) {
  model_pb::JoinResponse reply;
  reply.kind = model_pb::PredictResponse{};
  reply.request_id = "env:predict:7";
  reply.endpoint_total_ns = 11;
  // Set here but absent from `expected`, so the whole-message comparison also proves that user_ns
  // is dropped.
  reply.user_ns = 12;
  reply.in_flight = 2;
  reply.held_episodes = 3;
  reply.held_state_bytes = 4096;
  model_pb::JoinResponse expected;
  // 10 is the number behind MODEL_ERROR_CODE_INTERNAL, written out so that a changed enum value
  // fails the test.
  expected.kind = model_pb::ModelError{10, kRefusal.message, false, ""};
  expected.request_id = "env:predict:7";
  expected.endpoint_total_ns = 11;
  expected.in_flight = 2;
  expected.held_episodes = 3;
  expected.held_state_bytes = 4096;
  EXPECT_EQ(oversized_join_reply(reply, kRefusal, MessageLimits::system()), expected);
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
  const env_pb::JoinResponse stand_in = oversized_join_reply(reply, kRefusal, MessageLimits::system());
  EXPECT_EQ(stand_in.request_id, "step-9");
  EXPECT_EQ(stand_in.endpoint_total_ns, 5u);
  const auto* error = std::get_if<env_pb::EnvError>(&stand_in.kind);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 10);
  EXPECT_EQ(error->message, kRefusal.message);
  EXPECT_EQ(error->interrupted_episodes, std::vector<env_pb::EpisodeMetadata>{episode});

  // A reply that is not a step has no completed episodes to hand on, so the error's list must be
  // empty.
  env_pb::JoinResponse render;
  render.kind = env_pb::RenderResponse{};
  const env_pb::JoinResponse rendered = oversized_join_reply(render, kRefusal, MessageLimits::system());
  const auto* plain = std::get_if<env_pb::EnvError>(&rendered.kind);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->interrupted_episodes.empty());
}

// A step that ended two episodes whose final infos hold 4 kB each (and
// whose ids take 200 bytes each): the stand-in keeps what fits the limit,
// and says what it left out.
TEST(OversizedJoinReply, AStandInOverTheLimitLeavesOutFinalInfosThenEpisodesAndSaysSo) {
  env_pb::StepResponse step;
  // Different tags give the two episodes different ids, so a swapped or repeated episode would
  // fail the comparison.
  for (const char tag : {'1', '2'}) {
    env_pb::EpisodeMetadata episode;
    episode.episode_id = std::string(200, tag);
    episode.step_count = 7;
    episode.terminated = true;
    spaces_pb::MetaMap info;
    info.entries["blob"] = spaces_pb::MetaValue{std::string(4096, 'i')};
    episode.final_info = std::move(info);
    step.completed_episodes.push_back(std::move(episode));
  }
  env_pb::JoinResponse reply;
  // Copied rather than moved, because `step` is still needed for the expected lists below.
  reply.kind = step;
  reply.request_id = "step-3";
  auto without_final_infos = step.completed_episodes;
  for (auto& episode : without_final_infos) episode.final_info.reset();

  struct Case {
    std::size_t limit;
    std::vector<env_pb::EpisodeMetadata> episodes;
    std::string debug_info;
  };
  // Each limit stops the trimming at a different stage. The two blobs alone take 2 * 4096 = 8192
  // bytes, which fits 1 << 20 but not 4096. Without them the two ids take 2 * 200 = 400 bytes,
  // which leaves room under 4096 but not under 300, so there the episodes go as well.
  const Case cases[] = {
      {1 << 20, step.completed_episodes, ""},
      {4096, without_final_infos, fmt::format(fmt::runtime(kFinalInfoLeftOutText), 2)},
      {300, {}, fmt::format(fmt::runtime(kEpisodesLeftOutText), 2)},
  };
  for (const auto& c : cases) {
    const MessageLimits limits{.max_decoding = std::nullopt, .max_encoding = c.limit};
    const env_pb::JoinResponse stand_in = oversized_join_reply(reply, kRefusal, limits);
    EXPECT_LE(proto::encode_segmented(stand_in).size, c.limit);
    EXPECT_EQ(stand_in.request_id, "step-3");
    const auto* error = std::get_if<env_pb::EnvError>(&stand_in.kind);
    // An ASSERT, since the lines below dereference the pointer. The limit streamed into the later
    // checks tells which case failed.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, kRefusal.message) << c.limit;
    EXPECT_EQ(error->interrupted_episodes, c.episodes) << c.limit;
    EXPECT_EQ(error->debug_info, c.debug_info) << c.limit;
  }
  // The cases build their expected text from the same constant and would pass with any wording, so
  // the literal is pinned here.
  EXPECT_EQ(kFinalInfoLeftOutText,
            std::string("the final_info of {} completed episode(s) was left out to fit the message limit"));
}

}  // namespace
}  // namespace tavrel::wire
