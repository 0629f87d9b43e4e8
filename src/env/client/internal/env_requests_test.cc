// The typed requests against a scripted server: state checks, the lazy
// stream and the first id, the reply-kind judgement, the timing record, and
// the close flows.
#include <gtest/gtest.h>

#include "env/client/internal/reply_kind_debug.h"
#include "env/client/testing/env_join_test_support.h"

namespace tavrel::env {
namespace env_requests_test {

using testing::JoinAction;
using testing::ReplyItem;
using testing::reply_of;
using testing::reply_with_id;
namespace env_pb = wire::env_pb;

// Client coroutines are run to completion one at a time on the fixture's runtime, so a test can
// change the script or read the recorded requests between two calls.
class EnvRequestsTest : public testing::JoinClientFixture {
 protected:
  // The server answers every request with `reply`, under the request's id.
  void answer_with(env_pb::JoinResponse reply) {
    // The script holds its own copy of `reply`, since it is called after answer_with has returned,
    // and copies it again per request so that one reply can answer several.
    script([reply](const env_pb::JoinRequest& request, std::size_t) {
      auto out = reply;
      // Overwrites the id in the template, which is why the tests can pass "" to reply_of.
      out.request_id = request.request_id;
      return JoinAction{{ReplyItem(std::move(out))}};
    });
  }
};

// The state check comes before the stream is opened and before an id is taken, so a refusal leaves
// no trace on the server or in the counter. close has a check of its own through the same
// state_refusal.
TEST_F(EnvRequestsTest, BeforeTheHandshakeNothingIsSentAndTheFirstIdStaysUnused) {
  auto client = connected();
  const std::string text = "client error: handshake not completed";
  EXPECT_EQ(run(client.reset({})).error().message(), text);
  EXPECT_EQ(run(client.step({})).error().message(), text);
  EXPECT_EQ(run(client.render({})).error().message(), text);
  EXPECT_EQ(run(client.close()).error().message(), text);
  EXPECT_EQ(service_->join_calls.load(), 0);
  EXPECT_EQ(client.request_counter(), 0u);

  ASSERT_TRUE(run(client.handshake()).has_value());
  // Had the four refused calls above used up ids, this step would go out as grpc-req-5 instead of
  // grpc-req-1.
  ASSERT_TRUE(run(client.step({})).has_value());
  auto seen = service_->requests_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_id, "grpc-req-1");
}

// The first request opens the stream and the second finds it open, so two requests make one Join
// call.
TEST_F(EnvRequestsTest, TwoRequestsShareOneCallWithRisingIds) {
  auto client = handshaked();
  env_pb::ResetRequest reset;
  reset.seeds = {42};
  ASSERT_TRUE(run(client.reset(reset)).has_value());
  ASSERT_TRUE(run(client.render({})).has_value());
  EXPECT_EQ(service_->join_calls.load(), 1);
  auto seen = service_->requests_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_id, "grpc-req-1");
  EXPECT_EQ(std::get<env_pb::ResetRequest>(seen[0].kind), reset);  // the body as given
  EXPECT_EQ(seen[1].request_id, "grpc-req-2");
  // Index 3 is the position of RenderRequest in the request's kind, counted from 0; reordering
  // that variant breaks this check.
  EXPECT_EQ(seen[1].kind.index(), 3u);
}

// typed_request waits for the stream before it asks for an id, so an open that is refused costs
// none.
TEST_F(EnvRequestsTest, AFailedOpenKeepsTheFirstIdForTheNextRequest) {
  auto client = handshaked();
  service_->join_refusal = wire::GrpcStatus{wire::GrpcCode::FailedPrecondition, "taken", {}};
  EXPECT_EQ(run(client.step({})).error().message(), "transport error: grpc status FailedPrecondition: taken");
  // Nothing half-open may stay behind, or the next step would not try to open the stream again.
  EXPECT_FALSE(client.has_join_channel());
  service_->join_refusal.reset();
  ASSERT_TRUE(run(client.step({})).has_value());
  EXPECT_EQ(service_->requests_seen().at(0).request_id, "grpc-req-1");
}

// StepResponse is the accepted kind here. The first three cases, a wrong kind, no kind and another
// wrong kind, end as protocol errors; the last two carry an EnvError and end as environment
// errors.
TEST_F(EnvRequestsTest, ReplyKindIsJudged) {
  const env_pb::EnvError internal = testing::env_error(10, "backend broke", true, "trace");
  // Code 7 comes out as Unspecified with its message kept, while code 10 above comes out as
  // Internal.
  const env_pb::EnvError reserved = testing::env_error(7, "odd");
  struct Case {
    env_pb::JoinResponse::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {env_pb::ResetResponse{},
       "protocol error: unexpected message: expected StepResponse, got Some(Reset(ResetResponse { observation: "
       "None, infos: None }))"},
      {std::monostate{}, "protocol error: unexpected message: expected StepResponse, got None"},
      {env_pb::ConfigureEnvResponse{},
       "protocol error: unexpected message: expected StepResponse, got Some(Configure(ConfigureEnvResponse))"},
      {internal, "environment error: [Internal] backend broke"},
      {reserved, "environment error: [Unspecified] odd"},
  };
  // One client serves the whole loop: a reply judged as an error neither closes the stream nor
  // changes the state, so the next step still goes through.
  auto client = handshaked();
  for (const auto& c : cases) {
    answer_with(reply_of(c.kind, ""));
    auto result = run(client.step({}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.text);
  }
  // The record carries the recoverable flag and a non-empty debug text.
  answer_with(reply_of(internal, ""));
  // An EnvError is recognised before the expected name is used, so render reports it just as step
  // does.
  auto result = run(client.render({}));
  ASSERT_TRUE(result.error().is<wire::EnvError>());
  const auto& record = std::get<wire::EnvError>(result.error().value);
  EXPECT_TRUE(record.is_recoverable);
  EXPECT_EQ(record.debug_info, "trace");
}

// The size limit must hold for the payload while the frame around it stays whole, including both
// closing brackets.
TEST_F(EnvRequestsTest, UnexpectedReplyRenderingIsBounded) {
  env_pb::ResetResponse huge;
  huge.infos.emplace();
  huge.infos->entries["blob"].kind = std::string(100'000, 'x');
  answer_with(reply_of(huge, ""));
  auto client = handshaked();
  auto result = run(client.step({}));
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().message();
  EXPECT_TRUE(text.starts_with("protocol error: unexpected message: expected StepResponse, got Some(Reset("));
  EXPECT_TRUE(text.ends_with("))"));
  // The text before the payload takes 74 characters and the closing brackets 2, which leaves 124
  // of the 200 for the size note.
  EXPECT_LT(text.size(), wire::kReplyKindDebugLimit + 200);
}

// The timing is stored before the kind is judged, so a reply that makes the request fail still
// replaces the record.
TEST_F(EnvRequestsTest, TimingIsReplacedWholeByEveryReply) {
  auto full = reply_of(env_pb::StepResponse{}, "");
  full.endpoint_total_ns = 1;
  full.decode_ns = 2;
  full.user_ns = 3;
  full.encode_ns = 4;
  full.lane_skew_ns = 5;
  full.queue_ns = 6;
  auto client = handshaked();
  answer_with(full);
  ASSERT_TRUE(run(client.step({})).has_value());
  EXPECT_EQ(client.last_endpoint_timing().user_ns, 3u);
  EXPECT_EQ(client.last_endpoint_timing().lane_skew_ns, 5u);

  auto partial = reply_of(env_pb::ResetResponse{}, "");  // also a wrong kind: the timing is kept all the same
  partial.endpoint_total_ns = 10;
  partial.decode_ns = 11;
  answer_with(partial);
  ASSERT_FALSE(run(client.step({})).has_value());
  wire::EndpointTiming expected;
  // Only two fields are set and the rest keep their defaults, so a user_ns of 3 left over from the
  // first reply would fail the comparison.
  expected.endpoint_total_ns = 10;
  expected.decode_ns = 11;
  EXPECT_EQ(client.last_endpoint_timing(), expected);
  // Taking the record also clears it, as the next line checks.
  EXPECT_EQ(client.take_endpoint_timing(), expected);
  EXPECT_EQ(client.last_endpoint_timing(), wire::EndpointTiming{});
}

// With no channel, close skips the round trip and goes straight to Closed, giving an empty
// response and taking no id. A second close is then refused by the state check.
TEST_F(EnvRequestsTest, CloseWithoutAStreamSendsNothing) {
  auto client = handshaked();
  auto closed = run(client.close());
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_TRUE(closed->final_episodes.empty());
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_EQ(service_->join_calls.load(), 0);
  EXPECT_EQ(client.request_counter(), 0u);
  EXPECT_EQ(run(client.close()).error().message(), "client error: not connected");
  EXPECT_EQ(run(client.step({})).error().message(), "client error: not connected");
}

TEST_F(EnvRequestsTest, CloseSendsTheReasonAndReturnsTheFinalEpisodes) {
  env_pb::CloseEnvsResponse done;
  done.final_episodes.emplace_back().episode_id = "ep-1";
  auto client = handshaked();
  // This reset opens the stream; without it close would take the path that sends nothing.
  ASSERT_TRUE(run(client.reset({})).has_value());
  answer_with(reply_of(done, ""));
  auto closed = run(client.close());
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(closed->final_episodes.at(0).episode_id, "ep-1");
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_FALSE(client.has_join_channel());
  auto seen = service_->requests_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].request_id, "grpc-req-2");
  EXPECT_EQ(std::get<env_pb::CloseEnvsRequest>(seen[1].kind).reason, "client close");
}

// close drops the channel before it judges the reply, so the caller gets an error and a closed
// client together.
TEST_F(EnvRequestsTest, CloseAnsweredByAnErrorStillClosesTheClient) {
  auto client = handshaked();
  ASSERT_TRUE(run(client.reset({})).has_value());
  answer_with(reply_of(testing::env_error(13, "already closed"), ""));
  auto closed = run(client.close());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "environment error: [Closed] already closed");
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_FALSE(client.has_join_channel());
}

TEST_F(EnvRequestsTest, CloseOnAnEndedStreamFailsAndKeepsTheClientHandshaked) {
  script([](const env_pb::JoinRequest& request, std::size_t) {
    // `true` ends the call after this one reply. The reply has no kind, so the reset fails in
    // judge_reply and not in the round trip.
    return JoinAction{{ReplyItem(reply_with_id(request.request_id))}, true};
  });
  auto client = handshaked();
  ASSERT_FALSE(run(client.reset({})).has_value());  // answered without a kind, then the call ends
  // Two attempts show that a failed close can be repeated with the same outcome.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto closed = run(client.close());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(), "transport error: connection closed");
    EXPECT_EQ(client.state(), ConnectionState::Handshaked);
    // The channel has to stay: without it the second close would take the path for an unopened
    // stream and report success.
    EXPECT_TRUE(client.has_join_channel());
  }
  // One id for the reset and one for each of the two closes, taken before the round trip and not
  // given back when it fails.
  EXPECT_EQ(client.request_counter(), 3u);  // each close took its own id
  // Detaching gets the client out of Handshaked when close keeps failing; render is then refused
  // by the state check.
  close_env_session_detached(client);
  EXPECT_EQ(run(client.render({})).error().message(), "client error: not connected");
}

}  // namespace env_requests_test
}  // namespace tavrel::env
