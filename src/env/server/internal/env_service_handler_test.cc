// The environment service front over a real gRPC loopback: Handshake and the
// admission of one Join session at a time.
#include "env/server/internal/env_service_handler.h"

#include <future>

#include <gtest/gtest.h>

#include "env/server/testing/env_service_handler_test_support.h"

namespace tavrel::env {
namespace env_service_handler_test {

using base::log::LogCapture;

// Calls the environment service as a client would and checks what comes back, what is logged and
// who holds the one Join slot. start() must run before the first call, and a LogCapture must exist
// before the call whose events it reads. The Handshake tests also use the environment lock: a
// compatible request needs it, while an incompatible one is answered without it. The Join tests
// follow the slot from admission to release, which comes with the end of the stream or, sooner,
// with the close reply.
class HandshakeCall : public testing::EnvServiceFixture {};

// Padding around the generation is ignored when it is compared but kept when it is logged. The two
// leading spaces and the newline sent here therefore reappear in the expected message, which has
// three spaces after "protocol": one from the format and two from the client.
TEST_F(HandshakeCall, PaddedGenerationIsCompatibleAndCarriesTheContract) {
  start();
  LogCapture capture;
  auto reply = handshake(handshake_of("  tavrel-wire-v1\n"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const auto& base = *reply->message.base;
  EXPECT_TRUE(base.compatible);
  EXPECT_FALSE(base.error_message.has_value());
  EXPECT_EQ(base.supported_workflow_editions, std::vector<std::string>{"2026.06-0.1.0-rc.8"});
  EXPECT_TRUE(base.capabilities.empty());
  ASSERT_TRUE(base.peer_info.has_value());
  EXPECT_EQ(base.peer_info->component, "tavrel-env");
  ASSERT_TRUE(reply->message.env_contract.has_value());
  EXPECT_EQ(reply->message.env_contract->num_envs, kLanes);  // the lanes, not the contract's 7
  ASSERT_TRUE(reply->message.env_contract->spec.has_value());
  EXPECT_TRUE(reply->message.env_contract->spec->action_space.has_value());
  EXPECT_TRUE(reply->message.env_contract->spec->observation_space.has_value());

  auto spans = capture.spans_named("tavrel.grpc.server.handshake");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].field("peer_component"), "tavrel-test-client");
  const std::string expected = "Handshake from tavrel-test-client v" + std::string(wire::kPackageVersion) +
                               " (protocol   tavrel-wire-v1\n, offered editions [2026.06-0.1.0-rc.8])";
  auto event = capture.first_with_message(expected);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, base::log::Level::Info);
  EXPECT_EQ(event->target, "tavrel_grpc::env::server");
  EXPECT_TRUE(event->in_span("tavrel.grpc.server.handshake"));
}

// Under EnvVariant::Single the contract still carries num_envs, with the value 1 instead of
// kLanes.
TEST_F(HandshakeCall, SingleVariantReportsOneLane) {
  start({}, EnvVariant::Single);
  auto reply = handshake(handshake_of("tavrel-wire-v1"));
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->message.env_contract.has_value());
  EXPECT_EQ(reply->message.env_contract->num_envs, 1u);
}

// Letter case counts in the comparison: even without its trailing space, "Tavrel-Wire-V1" is not
// "tavrel-wire-v1". The error text quotes the client's value untrimmed, hence the two spaces
// before "not" in the expected message.
TEST_F(HandshakeCall, OtherGenerationIsIncompatibleWithoutTakingTheLock) {
  start();
  // The environment lock stays held: a Handshake that waited for it would
  // never answer.
  auto held = env_->mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  // The call runs on its own thread so that this one can keep the lock and put a limit of 5
  // seconds on the wait.
  auto answer = std::async(std::launch::async, [&] { return handshake(handshake_of("Tavrel-Wire-V1 ")); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto reply = answer.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_FALSE(reply->message.base->compatible);
  EXPECT_EQ(reply->message.base->error_message,
            std::optional<std::string>("protocol generation Tavrel-Wire-V1  not compatible with server tavrel-wire-v1"));
  EXPECT_FALSE(reply->message.env_contract.has_value());
}

// Counterpart of the test above: with a matching generation the same held lock does delay the
// answer.
TEST_F(HandshakeCall, CompatibleHandshakeWaitsForTheEnvironmentLock) {
  start();
  auto held = env_->mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  auto answer = std::async(std::launch::async, [&] { return handshake(handshake_of("tavrel-wire-v1")); });
  // A timeout is the wanted result here, showing that the call is still blocked after 200 ms.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The lock has to be released before the next wait, since the handshake cannot finish while this
  // test holds it.
  held->unlock();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(answer.get().has_value());
}

// Only the base is mandatory. Without it the call fails with a status, not with an incompatible
// reply; without peer info or editions it still succeeds, and the log shows empty text in their
// place.
TEST_F(HandshakeCall, MissingBaseAndMissingPeerInfo) {
  start();
  auto refused = handshake(wire::env_pb::HandshakeRequest{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, wire::GrpcCode::InvalidArgument);
  EXPECT_EQ(refused.error().message, "handshake request missing base");

  // Created after the refused call, so the single span expected below can only belong to the
  // anonymous handshake.
  LogCapture capture;
  auto anonymous = handshake_of("tavrel-wire-v1");
  anonymous.base->peer_info.reset();
  anonymous.base->supported_workflow_editions.clear();
  auto reply = handshake(anonymous);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->message.base->compatible);
  // The double space is the empty component between "from " and " v"; the version after the "v" is
  // empty too.
  EXPECT_TRUE(capture.first_with_message("Handshake from  v (protocol tavrel-wire-v1, offered editions [])"));
  auto spans = capture.spans_named("tavrel.grpc.server.handshake");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].field("peer_component"), "");
  EXPECT_EQ(spans[0].field("peer_version"), "");
}

// A component of 1 << 20 (1,048,576) characters is accepted, yet the whole log message must stay
// under 2048 characters. The event is found by its prefix because the shortened text is not
// spelled out here.
TEST_F(HandshakeCall, PeerTextsInTheLogAreBounded) {
  start();
  LogCapture capture;
  auto big = handshake_of("tavrel-wire-v1");
  big.base->peer_info->component = std::string(1 << 20, 'c');
  ASSERT_TRUE(handshake(big).has_value());
  auto events = capture.find_if([](const auto& e) { return e.message.starts_with("Handshake from "); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_LT(events[0].message.size(), 2048u);
}

class JoinAdmission : public testing::EnvServiceFixture {};

TEST_F(JoinAdmission, ASecondJoinIsRefusedWhileTheFirstGoesOn) {
  start();
  auto first = join();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  LogCapture capture;
  auto second = join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, wire::GrpcCode::FailedPrecondition);
  EXPECT_EQ(second.error().message,
            "environment already has an active Join session; only one client may be connected at a time");
  auto warnings = capture.with_message("rejecting Join stream: environment already has an active session");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);

  // A request on the first stream after the refusal shows that the rejected Join neither ended nor
  // replaced the running session. The echoed request_id ties the reply to this very request.
  send(*first, testing::empty_request("still-here"));
  auto reply = next_reply(*first);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->request_id, "still-here");
  EXPECT_TRUE(session_active());
}

// Which of the two threads wins is left open, so the test only requires that the outcomes differ:
// two admissions fail it, and so do two refusals. Repeating the race gives different interleavings
// a chance.
TEST_F(JoinAdmission, OfTwoSimultaneousJoinsExactlyOneIsAdmitted) {
  start();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto a = std::async(std::launch::async, [&] { return join(); });
    auto b = std::async(std::launch::async, [&] { return join(); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_NE(ra.has_value(), rb.has_value());
    auto& refused = ra ? rb : ra;
    EXPECT_EQ(refused.error().code, wire::GrpcCode::FailedPrecondition);
    // Ends the winner's session so that the slot is free for the next round; otherwise both of its
    // joins would be refused and the outcome check would fail.
    finish(ra ? *ra : *rb);
  }
}

TEST_F(JoinAdmission, ANewJoinIsAdmittedOnceTheStreamHasEnded) {
  start();
  auto first = join();
  ASSERT_TRUE(first.has_value());
  finish(*first);  // the reply stream ends only after the session has ended
  // Has to be read before the second join, which takes the slot again.
  EXPECT_FALSE(session_active());
  auto second = join();
  EXPECT_TRUE(second.has_value()) << second.error().message;
}

// Each round joins straight after the close reply of the round before, without calling finish().
// If the slot were released only later, the join of round 1 could be refused.
TEST_F(JoinAdmission, ANewJoinIsAdmittedRightAfterTheCloseReply) {
  start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto client = join();
    ASSERT_TRUE(client.has_value()) << client.error().message;
    send(*client, testing::request_with(wire::env_pb::CloseEnvsRequest{"client close"}, "close"));
    auto reply = next_reply(*client);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->request_id, "close");
    EXPECT_TRUE(std::holds_alternative<wire::env_pb::CloseEnvsResponse>(reply->kind));
    // No waiting for the old stream to end: the slot is already free.
    EXPECT_FALSE(session_active());
  }
}

}  // namespace env_service_handler_test
}  // namespace tavrel::env
