// RemoteEnv::step against a scripted server: what is sent, the reply
// checks, and the episode-id rotation of NEXT_STEP autoreset.
#include <gtest/gtest.h>

#include "env/remote/remote_env.h"
#include "env/remote/testing/remote_env_test_support.h"

namespace tavrel::env {
namespace remote_env_step_test {

using testing::JoinRequest;
using testing::JoinResponse;
using testing::mask_of;
using testing::scripted_handshake;
using testing::ScriptedRemoteFixture;

// Tests compare what the handle returns with what the service recorded, so a call that fails
// before sending can be told from one the server answered.
class RemoteEnvStepTest : public ScriptedRemoteFixture {
 protected:
  // A handle of `lanes` lanes under `autoreset`, reset once so that every
  // lane has an id; well-formed replies unless the test edits them.
  RemoteEnv ready(std::uint32_t lanes, std::int32_t autoreset = wire::kAutoresetNextStep) {
    // Both the handshake and the responder must be set before connected(): the handle takes its
    // lane count and autoreset mode from the handshake once, at connect.
    service_->set_handshake(scripted_handshake(lanes, autoreset));
    answer_with(lanes);
    RemoteEnv remote = connected();
    // This reset is the handle's first request, so request counts in the tests below start from 1.
    auto reset = run(remote.reset(std::nullopt, {}, {}, 0));
    EXPECT_TRUE(reset.has_value());
    return remote;
  }

  // `actions` is how many actions to send, not the lane count, so a test can pass a wrong number
  // on purpose. Each of them is the discrete value `action`.
  std::expected<VectorStep, wire::ServiceError> step(RemoteEnv& remote, std::size_t actions,
                                                     std::int64_t timeout_ms = 0, std::int64_t action = 1) {
    std::vector<spaces::ValueTree> values(actions, spaces::ValueTree::discrete(action));
    return run(remote.step(std::move(values), timeout_ms));
  }

  // Returns a copy of the newest request. When that is not a step the failure is recorded and an
  // empty request returned, so the caller's checks go on without a null dereference.
  wire::env_pb::StepRequest last_step() {
    auto requests = service_->requests_seen();
    const auto* step = requests.empty() ? nullptr : std::get_if<wire::env_pb::StepRequest>(&requests.back().kind);
    EXPECT_NE(step, nullptr);
    return step ? *step : wire::env_pb::StepRequest{};
  }

  // Replies to steps report one completed episode on `lane`.
  void complete_on_lane(std::uint32_t lanes, std::uint32_t lane, std::function<void(wire::env_pb::StepResponse&)> more = {}) {
    // `lane` and `more` are captured by value because the service keeps the responder after this
    // function has returned.
    answer_with(lanes, [lane, more](const JoinRequest& request, JoinResponse& reply) {
      auto* step = std::get_if<wire::env_pb::StepResponse>(&reply.kind);
      // Replies to other requests, such as a reset, stay well-formed.
      if (!step) return;
      wire::env_pb::EpisodeMetadata done;
      done.env_index = lane;
      // The id is taken from the request, so the finished episode is the one the handle itself
      // named for that lane. at() throws for a lane the request has no id for.
      done.episode_id = std::get<wire::env_pb::StepRequest>(request.kind).episode_ids.at(lane);
      step->completed_episodes.push_back(done);
      if (more) more(*step);
    });
  }
};

TEST_F(RemoteEnvStepTest, WrongActionCountSendsNothingAndTakesNoId) {
  RemoteEnv remote = ready(4);
  // Taken after the reset in ready(), so any growth would come from the refused step.
  const auto sent_before = service_->requests_seen().size();
  auto result = step(remote, 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "environment error: [INVALID_ACTION] expected 4 actions, got 3");
  EXPECT_TRUE(result.error().as<wire::ServiceEnvError>()->is_recoverable);
  EXPECT_EQ(service_->requests_seen().size(), sent_before);
  // The refused call returned before reaching the client and used up no request number, so this
  // step is number 2.
  ASSERT_TRUE(step(remote, 4).has_value());
  EXPECT_EQ(service_->requests_seen().back().request_id, "grpc-req-2");  // the reset took 1
}

TEST_F(RemoteEnvStepTest, ActionOfAnotherKindIsAnEncodeErrorBeforeSending) {
  RemoteEnv remote = ready(2);
  // The second lane carries text where the action space is discrete. One bad lane fails the
  // encoding of the whole batch.
  std::vector<spaces::ValueTree> actions = {spaces::ValueTree::discrete(0), spaces::ValueTree::text("left")};
  auto result = run(remote.step(std::move(actions), 0));
  ASSERT_FALSE(result.has_value());
  const auto* internal = result.error().as<wire::ServiceError::Internal>();
  ASSERT_NE(internal, nullptr) << result.error().message();
  EXPECT_TRUE(internal->text.starts_with("encode error: ")) << internal->text;
  // Still 1, the reset's own request: encoding runs before the client hands out a number.
  EXPECT_EQ(remote.client().request_counter(), 1u);
}

TEST_F(RemoteEnvStepTest, RequestStepsEveryLaneWithTheHandlesIds) {
  service_->set_handshake(scripted_handshake(4, wire::kAutoresetNextStep));
  answer_with(4);
  RemoteEnv remote = connected();
  ASSERT_TRUE(step(remote, 4, -5).has_value());  // before any reset
  const auto sent = last_step();
  // The caller's -5 goes out as 0.
  EXPECT_EQ(sent.timeout_ms, 0u);
  EXPECT_TRUE(sent.env_indices.empty());
  // A new handle holds one empty id per lane until a reset fills them, and a step sends them as
  // they are.
  EXPECT_EQ(sent.episode_ids, std::vector<std::string>(4));
  ASSERT_TRUE(sent.action.has_value());
  auto actions = wire::decode_space_value(*sent.action, testing::scripted_action_space(), 4);
  ASSERT_TRUE(actions.has_value());
  // Index 3 is the last of the four lanes, and 1 is the helper's default action.
  EXPECT_EQ(*actions->at(3).as_discrete(), 1);
}

TEST_F(RemoteEnvStepTest, MaskBytesReadAsFlags) {
  RemoteEnv remote = ready(4, wire::kAutoresetDisabled);
  answer_with(4, [](const JoinRequest&, JoinResponse& reply) {
    if (auto* step = std::get_if<wire::env_pb::StepResponse>(&reply.kind)) {
      // Any nonzero byte counts as set: 0, 1, 2, 255 reads as false, true, true, true. Testing
      // only for 1 would lose lanes 2 and 3.
      step->terminated_mask = mask_of({0, 1, 2, 255});
      step->truncated_mask = mask_of({255, 0, 0, 1});
      step->rewards = {1, 2, 3, 4};
    }
  });
  auto result = step(remote, 4);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->terminated, (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(result->truncated, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(result->rewards, (std::vector<double>{1, 2, 3, 4}));
}

TEST_F(RemoteEnvStepTest, NextStepRotatesTheCompletedLaneAfterTheReply) {
  RemoteEnv remote = ready(2);
  // Copied before the step, because the handle's own list changes once the reply is accepted.
  const auto ab = remote.episode_ids();
  complete_on_lane(2, 1);
  auto result = step(remote, 2);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The result names the episodes the step ran in, so it carries the ids from before the rotation,
  // including the one that just ended.
  EXPECT_EQ(result->episode_ids, ab);
  ASSERT_EQ(result->completed_episodes.size(), 1u);
  EXPECT_EQ(result->completed_episodes[0].episode_id, ab[1]);
  const auto ac = remote.episode_ids();
  // Only lane 1 completed, so lane 0 keeps its id while lane 1 gets a new one.
  EXPECT_EQ(ac[0], ab[0]);
  EXPECT_NE(ac[1], ab[1]);
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(ac[1].size(), 36u);
  // Drops the completing responder, so this step ends no episode, and its request must carry the
  // rotated ids.
  answer_with(2);
  ASSERT_TRUE(step(remote, 2).has_value());
  EXPECT_EQ(last_step().episode_ids, ac);
}

TEST_F(RemoteEnvStepTest, IdsStayWhenRotationDoesNotApply) {
  struct Case {
    std::int32_t autoreset;
    std::uint32_t lane;
    // Extra change made after the completed episode is added; empty means none.
    std::function<void(wire::env_pb::StepResponse&)> more;
    bool fails;
    const char* why;
  };
  // Each row breaks one condition for rotation. Lane 7 does not exist in a two-lane handle, two
  // rows use other autoreset modes, and the last removes a reward, leaving 1 for 2 lanes, so step
  // returns before it reaches the rotation.
  const Case cases[] = {
      {wire::kAutoresetNextStep, 7, {}, false, "a lane outside the handle is skipped"},
      {wire::kAutoresetDisabled, 1, {}, false, "no rotation without NEXT_STEP"},
      {wire::kAutoresetSameStep, 1, {}, false, "no rotation without NEXT_STEP"},
      {wire::kAutoresetNextStep, 1, [](auto& s) { s.rewards.pop_back(); }, true, "a failed count check comes first"},
  };
  for (const auto& c : cases) {
    // Each case needs its own handle, since the autoreset mode is fixed at connect.
    RemoteEnv remote = ready(2, c.autoreset);
    const auto before = remote.episode_ids();
    // `c` refers into `cases`, which outlives the step made in this iteration.
    answer_with(2, [&c](const JoinRequest&, JoinResponse& reply) {
      auto* step = std::get_if<wire::env_pb::StepResponse>(&reply.kind);
      if (!step) return;
      wire::env_pb::EpisodeMetadata done;
      done.env_index = c.lane;
      step->completed_episodes.push_back(done);
      if (c.more) c.more(*step);
    });
    auto result = step(remote, 2);
    EXPECT_EQ(result.has_value(), !c.fails) << c.why;
    if (result) {
      // The completed episode is still reported to the caller even when its lane is skipped or the
      // mode does not rotate.
      EXPECT_EQ(result->completed_episodes.size(), 1u) << c.why;
    } else {
      EXPECT_EQ(result.error().message(), "environment error: [INTERNAL] env returned 1 rewards values for 2 envs");
    }
    EXPECT_EQ(remote.episode_ids(), before) << c.why;
  }
}

TEST_F(RemoteEnvStepTest, RepliesOfOtherKindsAndErrors) {
  struct Case {
    std::function<void(JoinResponse&)> edit;
    // Only the start is compared, because the text after "Some(" describes the message that
    // arrived.
    std::string prefix;
  };
  const Case cases[] = {
      {[](JoinResponse& r) { r.kind = std::monostate{}; },
       "internal error: unexpected message: expected StepResponse, got None"},
      {[](JoinResponse& r) { r.kind = wire::env_pb::ResetResponse{}; },
       "internal error: unexpected message: expected StepResponse, got Some("},
      {[](JoinResponse& r) {
         // This code reaches the caller as INTERNAL with the server's text kept, unlike code 2 in
         // the next test, which keeps its meaning.
         wire::env_pb::EnvError error;
         error.code = 5;  // Unsupported
         error.message = "no stepping today";
         r.kind = error;
       },
       "environment error: [INTERNAL] no stepping today"},
      {[](JoinResponse& r) { std::get<wire::env_pb::StepResponse>(r.kind).observation.reset(); },
       "environment error: [INTERNAL] env returned 0 observations for 4 envs"},
  };
  for (const auto& c : cases) {
    RemoteEnv remote = ready(4);
    answer_with(4, [&c](const JoinRequest& request, JoinResponse& reply) {
      // The last case calls std::get on a StepResponse, which throws if the reply is of another
      // kind, so only replies to steps are edited.
      if (std::holds_alternative<wire::env_pb::StepRequest>(request.kind)) c.edit(reply);
    });
    auto result = step(remote, 4);
    ASSERT_FALSE(result.has_value()) << c.prefix;
    EXPECT_TRUE(result.error().message().starts_with(c.prefix)) << result.error().message();
  }
}

TEST_F(RemoteEnvStepTest, RecoverableErrorReplyKeepsItsCodeAndFlag) {
  RemoteEnv remote = ready(2);
  // The reset in ready() was answered before this responder took over, so the step meets the error
  // without a check of the request kind.
  answer_with(2, [](const JoinRequest&, JoinResponse& reply) {
    wire::env_pb::EnvError error;
    error.code = 2;
    error.message = "bad action";
    error.is_recoverable = true;
    reply.kind = error;
  });
  auto result = step(remote, 2);
  ASSERT_FALSE(result.has_value());
  // Equality covers the text, the recoverable flag and the code together, so losing any one of
  // them on the way fails the test.
  EXPECT_EQ(result.error(), wire::ServiceError::environment(wire::ServiceEnvError{
                                .message = "bad action", .is_recoverable = true, .code = wire::ServiceEnvCode::InvalidAction}));
}

}  // namespace remote_env_step_test
}  // namespace tavrel::env
