// RemoteEnv::reset against a scripted server: the ids the handle holds, the
// request as it arrives, and the replies it refuses.
#include <gtest/gtest.h>

#include "env/remote/remote_env.h"
#include "env/remote/testing/remote_env_test_support.h"

namespace tavrel::env {
namespace remote_env_reset_test {

using testing::JoinRequest;
using testing::JoinResponse;
using testing::ScriptedRemoteFixture;

// Resets lanes through a handle and compares three views of the episode ids: those in the handle,
// those in the request the server saw, and those in the result. The handle mints and stores ids
// before it sends, so they stay in place when the reply is an error or cannot be decoded, and the
// next step sends them. An invalid lane is caught before minting and changes nothing. Tests script
// the reply with answer_with or set_responder and read the request back with last_reset.
class RemoteEnvResetTest : public ScriptedRemoteFixture {
 protected:
  // Four lanes under NEXT_STEP (the scripted default), well-formed replies.
  void SetUp() override {
    ScriptedRemoteFixture::SetUp();
    answer_with(4);
  }

  // Takes the lanes first, unlike RemoteEnv::reset, because they are what the tests vary most
  // often; an empty list resets all lanes.
  std::expected<VectorReset, wire::ServiceError> reset(RemoteEnv& remote, std::vector<std::int32_t> lanes = {},
                                                       std::optional<wire::InfoMap> options = std::nullopt,
                                                       std::vector<std::uint64_t> seeds = {},
                                                       std::int64_t timeout_ms = 0) {
    return run(remote.reset(std::move(options), std::move(seeds), std::move(lanes), timeout_ms));
  }

  // Needs at least one request to have arrived. ASSERT macros work only in functions returning
  // void, so a last request of another kind is recorded as a failure and an empty request is
  // returned in its place.
  wire::env_pb::ResetRequest last_reset() {
    auto requests = service_->requests_seen();
    EXPECT_FALSE(requests.empty());
    const auto* reset = std::get_if<wire::env_pb::ResetRequest>(&requests.back().kind);
    EXPECT_NE(reset, nullptr);
    return reset ? *reset : wire::env_pb::ResetRequest{};
  }
};

TEST_F(RemoteEnvResetTest, FullResetIdsAreInTheHandleBeforeTheRequestLeaves) {
  RemoteEnv remote = connected();
  std::vector<std::string> at_arrival;
  // Runs while reset is suspended waiting for the reply, so it sees the handle as it stands when
  // the request arrives. Ids stored after the reply would show up here as empty strings.
  service_->set_responder([&](const JoinRequest& request) {
    at_arrival = remote.episode_ids();  // the handle waits for this reply meanwhile
    return testing::well_formed_reply(request, 4);
  });
  auto result = reset(remote);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto sent = last_reset();
  // A full reset travels as an empty index list with one id for each of the four lanes.
  EXPECT_TRUE(sent.env_indices.empty());
  ASSERT_EQ(sent.episode_ids.size(), 4u);
  EXPECT_EQ(std::set<std::string>(sent.episode_ids.begin(), sent.episode_ids.end()).size(), 4u);
  for (const auto& id : sent.episode_ids) EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(at_arrival, sent.episode_ids);
  EXPECT_EQ(remote.episode_ids(), sent.episode_ids);
  EXPECT_EQ(result->episode_ids, sent.episode_ids);
  EXPECT_EQ(result->observations.size(), 4u);
  EXPECT_EQ(service_->requests_seen().back().request_id, "grpc-req-1");
}

TEST_F(RemoteEnvResetTest, PartialResetFillsOnlyTheNamedLanes) {
  RemoteEnv remote = connected();
  // Gives lanes 1 and 3 real ids first, so that the partial reset has something to preserve.
  ASSERT_TRUE(reset(remote).has_value());
  const auto before = remote.episode_ids();
  auto result = reset(remote, {2, 0});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto sent = last_reset();
  EXPECT_EQ(sent.env_indices, (std::vector<std::uint32_t>{2, 0}));
  ASSERT_EQ(sent.episode_ids.size(), 2u);
  // Ids pair with the named lanes by position, not by lane number. For lanes {2, 0} the first id
  // sent goes to lane 2 and the second to lane 0, while lanes 1 and 3 keep what they had.
  const std::vector<std::string> expected = {sent.episode_ids[1], before[1], sent.episode_ids[0], before[3]};
  EXPECT_EQ(remote.episode_ids(), expected);
  EXPECT_EQ(result->episode_ids, expected);  // every lane's id, not only the new ones
}

TEST_F(RemoteEnvResetTest, PartialResetStillNeedsEveryLanesObservation) {
  RemoteEnv remote = connected();
  answer_with(4, [](const JoinRequest&, JoinResponse& reply) {
    std::get<wire::env_pb::ResetResponse>(reply.kind).observation = testing::scripted_observations(1);
  });
  // The reply is decoded against the handle's lane count and not the number of lanes named, so
  // resetting lane 3 alone still calls for 4 * 8 = 32 bytes of observations.
  auto result = reset(remote, {3});
  ASSERT_FALSE(result.has_value());
  // Decoded for all four lanes, so one lane's slab does not even decode.
  EXPECT_EQ(result.error(), wire::ServiceError::internal("length mismatch: slab: got 8 bytes, expected 4 lanes * 8"));
}

TEST_F(RemoteEnvResetTest, NegativeLaneFailsBeforeAnythingChangesOrIsSent) {
  RemoteEnv remote = connected();
  // The error names -3, the first negative lane in the list. Lane 0 is valid and comes earlier,
  // yet it gets no new id, because the whole list is checked before minting starts.
  auto result = reset(remote, {0, -3, -1});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), wire::ServiceError::environment(wire::ServiceEnvError{
                                .message = "partial reset: env_index -3 must be a non-negative lane offset",
                                .is_recoverable = false,
                                .code = wire::ServiceEnvCode::InvalidAction}));
  EXPECT_EQ(remote.episode_ids(), std::vector<std::string>(4));
  EXPECT_EQ(service_->join_calls.load(), 0);
  EXPECT_EQ(remote.client().request_counter(), 0u);
}

TEST_F(RemoteEnvResetTest, RequestCarriesSeedsTimeoutAndOptionsAsGiven) {
  RemoteEnv remote = connected();
  struct Case {
    std::optional<wire::InfoMap> options;
    std::vector<std::uint64_t> seeds;
    std::int64_t timeout_ms;
    std::uint64_t wire_timeout;
    const char* why;
  };
  // The number of seeds is not checked against the lanes: one seed and five seeds both go out for
  // four lanes. Absent options and an empty map stay distinct on the wire.
  const Case cases[] = {
      {std::nullopt, {}, -5, 0, "negative timeout sent as 0; options absent"},
      {wire::InfoMap{}, {7}, 0, 0, "empty options travel; one seed for four lanes"},
      {wire::InfoMap{{"mode", wire::InfoValue(std::string("hard"))}}, {1, 2, 3, 4, 5}, 40, 40, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(reset(remote, {}, c.options, c.seeds, c.timeout_ms).has_value()) << c.why;
    const auto sent = last_reset();
    EXPECT_EQ(sent.timeout_ms, c.wire_timeout) << c.why;
    EXPECT_EQ(sent.seeds.size(), c.seeds.size()) << c.why;
    // Has to stop the test on a mismatch, since the lines below read the options that were sent.
    ASSERT_EQ(sent.options.has_value(), c.options.has_value()) << c.why;
    if (c.options) {
      EXPECT_EQ(wire::infos_from_wire(sent.options->entries), *c.options) << c.why;
    }
  }
}

TEST_F(RemoteEnvResetTest, RefusedRepliesLeaveTheNewIdsInPlace) {
  struct Case {
    std::function<void(JoinResponse&)> edit;
    std::string message;
  };
  // The first reply is of the right kind but holds no observations, the second has no kind, and
  // the third is an error from the server, whose debug_info does not appear in the message.
  const Case cases[] = {
      {[](JoinResponse& r) { r.kind = wire::env_pb::ResetResponse{}; },
       "environment error: [INTERNAL] env returned 0 observations for 4 envs"},
      {[](JoinResponse& r) { r.kind = std::monostate{}; },
       "internal error: unexpected message: expected ResetResponse, got None"},
      {[](JoinResponse& r) {
         wire::env_pb::EnvError error;
         error.code = 3;  // NotReady
         error.message = "warming up";
         error.is_recoverable = true;
         error.debug_info = "trace";
         r.kind = error;
       },
       "environment error: [NOT_READY] warming up"},
  };
  for (const auto& c : cases) {
    // A new handle starts with empty ids, so a match with the request shows that this reset wrote
    // them.
    RemoteEnv remote = connected();
    answer_with(4, [&](const JoinRequest&, JoinResponse& reply) { c.edit(reply); });
    auto result = reset(remote);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    // Holds because the ids were stored before sending and a refusal does not roll them back.
    EXPECT_EQ(remote.episode_ids(), last_reset().episode_ids) << c.message;
  }
}

TEST_F(RemoteEnvResetTest, StepKindReplyNamesWhatArrived) {
  RemoteEnv remote = connected();
  answer_with(4, [](const JoinRequest&, JoinResponse& reply) { reply.kind = wire::env_pb::StepResponse{}; });
  auto result = reset(remote);
  ASSERT_FALSE(result.has_value());
  const auto* internal = result.error().as<wire::ServiceError::Internal>();
  ASSERT_NE(internal, nullptr);
  // Pins the text around the description of the reply that arrived and leaves the description
  // itself open.
  EXPECT_TRUE(internal->text.starts_with("unexpected message: expected ResetResponse, got Some(")) << internal->text;
  EXPECT_TRUE(internal->text.ends_with(")")) << internal->text;
}

TEST_F(RemoteEnvResetTest, ErrorReplyIdsAreWhatTheNextStepSends) {
  RemoteEnv remote = connected();
  answer_with(4, [](const JoinRequest& request, JoinResponse& reply) {
    // Fails resets alone, so the step below still gets a well-formed reply.
    if (std::holds_alternative<wire::env_pb::ResetRequest>(request.kind)) reply.kind = wire::env_pb::EnvError{};
  });
  ASSERT_FALSE(reset(remote).has_value());
  const auto minted = last_reset().episode_ids;
  std::vector<spaces::ValueTree> actions(4, spaces::ValueTree::discrete(1));
  ASSERT_TRUE(run(remote.step(std::move(actions), 0)).has_value());
  const auto requests = service_->requests_seen();
  // After a failed reset the handle steps under the new ids, the ones the server was told of, and
  // does not return to the earlier ones.
  EXPECT_EQ(std::get<wire::env_pb::StepRequest>(requests.back().kind).episode_ids, minted);
}

TEST_F(RemoteEnvResetTest, ClosedHandleRefusesAfterWritingTheIds) {
  RemoteEnv remote = connected();
  remote.client().close_detached();
  auto result = reset(remote);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), wire::ServiceError::connection("not connected"));
  // Minting comes before the client finds that it is closed, so the handle ends up with ids that
  // no server has received. A caller cannot take a filled id as proof that a reset went through.
  for (const auto& id : remote.episode_ids()) EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(service_->join_calls.load(), 0);
}

}  // namespace remote_env_reset_test
}  // namespace tavrel::env
