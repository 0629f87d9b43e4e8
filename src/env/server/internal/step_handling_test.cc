// Step requests: the subset refusal, the order of completed episodes,
// time-outs and the per-lane contract checks.
#include "env/server/internal/step_handling.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "env/server/testing/join_request_handler_test_support.h"

namespace tavrel::env {
namespace step_handling_test {

using namespace std::chrono_literals;

// Sends whole requests through the handler to a scripted fake backend and checks both the reply
// and the tracker's account behind it. A test first calls serve, then opens episodes with resets,
// scripts a backend result and sends the step that consumes it. Episode ids given to the resets
// make it possible to follow an episode from its start to the reply that reports it. The
// short-rewards test instead calls account_step_response directly on a tracker of its own.
class StepHandlingTest : public testing::HandlerTest {
 protected:
  // A reply of another kind fails the test without stopping it, and the empty static response
  // spares callers a null check. Otherwise the reference points into the reply, so it must not be
  // kept after the reply is gone.
  const wire::env_pb::StepResponse& step_ok(const wire::env_pb::JoinResponse& reply) {
    static const wire::env_pb::StepResponse none{};
    auto* step = std::get_if<wire::env_pb::StepResponse>(&reply.kind);
    EXPECT_NE(step, nullptr) << "reply kind index " << reply.kind.index();
    return step ? *step : none;
  }
};

TEST_F(StepHandlingTest, SingleVariantRefusesEnvIndicesEvenForItsOnlyLane) {
  serve(1);
  base::log::LogCapture capture;
  wire::env_pb::StepRequest step = step_of();
  // Lane 0 is the only lane, so this asks for the same work as a full step. It is refused all the
  // same, because handle_step looks only at whether the list is empty.
  step.env_indices = {0};
  auto reply = handle(request_of(step), EnvVariant::Single);
  EXPECT_EQ(error_of(reply), (wire::env_pb::EnvError{
                                 .code = 5,
                                 .message = "subset stepping (StepRequest.env_indices) is not supported",
                                 .is_recoverable = true,
                                 .debug_info = "",
                                 .interrupted_episodes = {}}));
  // The refusal carries an all-zero timing, so no queue time is sent even though the request did
  // wait for the lock.
  EXPECT_FALSE(reply.queue_ns.has_value());
  EXPECT_EQ(fake_->total_calls(), 0);
  EXPECT_EQ(capture.with_message("StepRequest.env_indices set but subset stepping is unsupported").size(), 1u);
}

// The first reset opens "a" on lane 0 and "b" on lane 1; the second replaces "a" with "a2". The
// step then terminates lane 1, which ends "b". The reply lists "a", interrupted earlier, before
// "b", while "a2" is still running and is not listed.
TEST_F(StepHandlingTest, InterruptedEpisodesComeBeforeTheStepsOwnCompletions) {
  serve(2);
  fake_->support_reset_subset();
  handle(request_of(reset_of({}, {}, {"a", "b"})));
  handle(request_of(reset_of({0}, {}, {"a2"})));  // interrupts "a"
  fake_->script_step(fake_->step_with({1.0, 2.0}, {false, true}, {false, false}));
  auto reply = handle(request_of(step_of()));
  const auto& step = step_ok(reply);
  EXPECT_EQ(ids_of(step.completed_episodes), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(step.completed_episodes.size(), 2u);
  // An interrupted episode is reported as truncated, although the backend never flagged its lane.
  EXPECT_TRUE(step.completed_episodes[0].truncated);
  EXPECT_TRUE(step.completed_episodes[1].terminated);
  EXPECT_EQ(step.completed_episodes[1].cumulative_reward, 2.0);
}

// The adapter itself passes the backend's records on; it is account_step_response that replaces
// them with the tracker's list. No episode ended in this step, so that list is empty.
TEST_F(StepHandlingTest, EpisodesListedByTheBackendNeverReachTheClient) {
  serve(1);
  handle(request_of(reset_of({}, {})));
  VectorStep scripted = fake_->default_step();
  EpisodeRecord ghost;
  ghost.episode_id = "ghost";
  scripted.completed_episodes.push_back(ghost);
  fake_->script_step(std::move(scripted));
  auto reply = handle(request_of(step_of()));
  EXPECT_TRUE(step_ok(reply).completed_episodes.empty());
}

TEST_F(StepHandlingTest, TimedOutStepIsStillAccountedAndItsEpisodesWaitForTheNextReply) {
  serve(1);
  handle(request_of(reset_of({}, {}, {"first"})));
  handle(request_of(reset_of({}, {}, {"second"})));  // "first" now waits to be reported
  // The 200 ms delay against a 1 ms timeout makes the overrun certain, and the result still
  // arrives while the handler drains the step.
  fake_->script_step(fake_->step_with({1.0}, {true}, {false}), 200ms);  // far past the deadline
  wire::env_pb::StepRequest late = step_of();
  late.timeout_ms = 1;
  auto reply = handle(request_of(late));
  EXPECT_EQ(error_of(reply).code, 1);
  EXPECT_EQ(error_of(reply).message, "env.step timed out after 1ms");
  // Unlike the subset refusal, a timed-out step reports its queue time.
  EXPECT_TRUE(reply.queue_ns.has_value());
  // The environment did step and end "second": the account says so too.
  EXPECT_EQ(tracker_->value.active_episode(0), nullptr);
  // These are "first", taken out by the accounting and put back, and "second", ended by the late
  // step.
  EXPECT_EQ(tracker_->value.interrupted_count(), 2u);

  // Lane 0 has no active episode by now, so this reset interrupts nothing and adds no third record
  // to the next reply.
  handle(request_of(reset_of({}, {}, {"third"})));
  auto next = handle(request_of(step_of()));
  const auto& completed = step_ok(next).completed_episodes;
  EXPECT_EQ(ids_of(completed), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_TRUE(completed[1].terminated);
  // The late step is counted exactly once.
  EXPECT_EQ(completed[1].step_count, 1);
  EXPECT_EQ(completed[1].cumulative_reward, 1.0);
}

// Calls the accounting directly because step_service would already refuse 3 rewards for 4 lanes,
// with a different message. Both the rewards and the mask have a wrong length, and the rewards are
// the ones reported, whereas the adapter checks rewards last.
TEST_F(StepHandlingTest, ShortRewardsVectorIsAContractViolation) {
  base::log::LogCapture capture;
  EpisodeTracker tracker;
  for (std::uint32_t lane = 0; lane < 4; ++lane) tracker.record_reset(lane, std::nullopt, "e");
  wire::env_pb::StepResponse response;
  response.rewards = {0.0, 0.0, 0.0};
  response.terminated_mask = base::SharedBytes::copy_of(std::string_view("\x00\x00", 2));  // wrong too
  auto outcome = account_step_response(response, tracker, {}, 4, false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, wire::ErrorCode::Internal);
  EXPECT_FALSE(outcome.error().is_recoverable);
  EXPECT_EQ(outcome.error().message,
            "StepResponse.rewards has length 3, which is neither empty nor the env's lane count 4; a partial "
            "per-lane vector would silently mask lanes");
  // The check runs before any lane is recorded, so even lane 0, which has a reward, has not
  // advanced.
  EXPECT_EQ(tracker.active_episode(0)->step_count, 0);
  auto violation = capture.first_with_message("env step contract violation");
  ASSERT_TRUE(violation.has_value());
  EXPECT_EQ(violation->level, base::log::Level::Error);
}

// The first step terminates lane 2, which then owes a fresh observation with reward 0. The second
// step brings 0.5 on that lane and is refused as a whole, so the lane still waits for its
// autoreset. The reward of 1.0 on the terminal step itself is allowed.
TEST_F(StepHandlingTest, NextStepRewardOnAnAutoresetLaneIsRefused) {
  serve(4, wire::kAutoresetNextStep);
  handle(request_of(reset_of({}, {})));
  fake_->script_step(fake_->step_with({0, 0, 1.0, 0}, {false, false, true, false}, {false, false, false, false}));
  ASSERT_EQ(step_ok(handle(request_of(step_of()))).completed_episodes.size(), 1u);
  fake_->script_step(fake_->step_with({0, 0, 0.5, 0}, {false, false, false, false}, {false, false, false, false}));
  auto reply = handle(request_of(step_of()));
  EXPECT_EQ(error_of(reply).code, 10);
  EXPECT_FALSE(error_of(reply).is_recoverable);
  EXPECT_EQ(error_of(reply).message,
            "NEXT_STEP lane 2 carried a non-zero reward (0.5) on its autoreset observation; the fresh observation "
            "after a completion must carry reward 0");
  EXPECT_TRUE(tracker_->value.is_pending_autoreset(2)) << "a refused step records nothing";
}

}  // namespace step_handling_test
}  // namespace tavrel::env
