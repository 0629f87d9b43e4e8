// The typed requests against the real environment service: a session end
// to end, the one-session rule seen from a second client, and a caller that
// abandons a slow request.
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/timed.h"
#include "env/client/internal/env_client_state.h"
#include "env/client/internal/env_join_stream.h"
#include "env/testing/env_client_service_fixture.h"
#include "wire/leaf_codec.h"

namespace tavrel::env {
namespace env_requests_service_test {

namespace env_pb = wire::env_pb;

// Starts the service for each test and builds the step request they share. The clients come from
// the fixture, already connected or handshaked.
class EnvRequestsServiceTest : public testing::EnvClientServiceFixture {
 protected:
  void SetUp() override { start(); }

  static env_pb::StepRequest step_all() {
    // One action for each lane, all of them choice 0 of a discrete space with two choices.
    std::vector<spaces::ValueTree> actions(kLanes, spaces::ValueTree::discrete(0));
    env_pb::StepRequest step;
    step.action = *wire::encode_space_value(actions, spaces::testing::discrete_record(2));
    return step;
  }
};

// Walks one session through reset, step and close on a single Join stream, checking that the
// per-lane results have kLanes entries and that close leaves the client Closed.
TEST_F(EnvRequestsServiceTest, ResetStepRenderCloseEndToEnd) {
  auto client = handshaked();
  auto reset = run(client.reset({}));
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  EXPECT_TRUE(reset->observation.has_value());
  auto step = run(client.step(step_all()));
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(step->rewards.size(), kLanes);
  // The timing record is replaced from each reply, so this value comes from the step just made.
  EXPECT_TRUE(client.last_endpoint_timing().endpoint_total_ns.has_value());
  auto closed = run(client.close());
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(closed->final_episodes.size(), kLanes);
  EXPECT_EQ(client.state(), ConnectionState::Closed);
}

// The handshake is open to both clients; the refusal comes only when the second one tries to open
// its Join session with a reset.
TEST_F(EnvRequestsServiceTest, SecondClientIsRefusedWhileASessionIsActive) {
  auto first = handshaked();
  ASSERT_TRUE(run(first.reset({})).has_value());

  auto second = handshaked();
  auto refused = run(second.reset({}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "transport error: grpc status FailedPrecondition: environment already has an active Join session; "
            "only one client may be connected at a time");
  // A refused open must leave neither half behind, or the later reset would take the dead stream
  // for an open one.
  EXPECT_FALSE(EnvClientState::request_sender(second).has_value());
  EXPECT_FALSE(EnvClientState::response_receiver(second).has_value());

  ASSERT_TRUE(run(first.close()).has_value());
  // The server frees its session slot once it has delivered the close reply.
  std::expected<env_pb::ResetResponse, wire::WireError> opened = std::unexpected(refused.error());
  // The slot may be freed shortly after close has returned, so the reset is repeated up to 100
  // times with 10 ms pauses, about a second of waiting in all. `opened` starts as an error so that
  // the loop is entered.
  for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
    opened = run(second.reset({}));
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(second.has_join_channel());
}

// The backend is slow; the caller gives up after sending (asio cancellation
// through with_timeout). The next call gets its own reply, the late one is
// dropped as stale.
TEST_F(EnvRequestsServiceTest, AbandonedStepLeavesItsReplyToBeDroppedAsStale) {
  // Created before the requests so that it is in place when the warning is written.
  base::log::LogCapture capture;
  auto client = handshaked();
  ASSERT_TRUE(run(client.reset({})).has_value());
  // The 300 ms delay is well beyond the 50 ms deadline below, so the step is sent but its reply
  // can't arrive in time.
  fake_->set_default_delay(std::chrono::milliseconds(300));
  auto abandoned = run(base::with_timeout(client.step(step_all()),
                                          std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  ASSERT_FALSE(abandoned.has_value());  // timed out
  // Only later work is fast again. The abandoned step's reply still arrives first on the shared
  // stream, and the next round trip has to skip it.
  fake_->set_default_delay(std::chrono::milliseconds(0));
  auto next = run(client.step(step_all()));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  auto warns = capture.with_message("discarding stale env response from abandoned request");
  // Ids count up from the first request: the reset took 1, the abandoned step 2 and this step 3.
  // Exactly one reply is stale, the one for 2.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("stale_request_id"), "grpc-req-2");
  EXPECT_EQ(warns[0].field("request_id"), "grpc-req-3");
  EXPECT_EQ(warns[0].field("request_kind"), "step");
  EXPECT_TRUE(warns[0].field("response_kind")->starts_with("Some(Step(StepResponse {"));
}

// A declined shutdown is still a successful call: the answer is in `accepted`, not in the error.
// The client stays Handshaked with its Join stream open.
TEST_F(EnvRequestsServiceTest, ShutdownDeclinedKeepsTheSessionUsable) {
  auto client = handshaked();
  ASSERT_TRUE(run(client.reset({})).has_value());
  auto declined = run(client.shutdown("owner shutdown"));
  ASSERT_TRUE(declined.has_value()) << declined.error().message();
  EXPECT_FALSE(declined->accepted);
  EXPECT_EQ(client.state(), ConnectionState::Handshaked);
  // The step succeeds without another reset, which shows that the session itself survived and not
  // just the client's state.
  EXPECT_TRUE(run(client.step(step_all())).has_value());
}

}  // namespace env_requests_service_test
}  // namespace tavrel::env
