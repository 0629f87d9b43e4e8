// A step that overruns its deadline still moved the environment on: its
// late result is accounted, so the episodes it ended are not merged into the
// next ones.
#include <chrono>

#include <gtest/gtest.h>

#include "env/server/testing/join_request_handler_test_support.h"

namespace tavrel::env {
namespace step_overrun_accounting_test {

using namespace std::chrono_literals;

class StepOverrunAccountingTest : public testing::HandlerTest {};

TEST_F(StepOverrunAccountingTest, NextStepTerminalStepThatOverrunsEndsItsEpisodeAndTheNextIsANewRecord) {
  serve(1, wire::kAutoresetNextStep);
  handle(request_of(reset_of({}, {}, {"first"})));
  fake_->script_step(fake_->step_with({1.0}, {false}, {false}));
  handle(request_of(step_of()));
  fake_->script_step(fake_->step_with({2.0}, {true}, {false}), 500ms);  // terminal, far past the deadline
  wire::env_pb::StepRequest overrun = step_of();
  overrun.timeout_ms = 1;
  EXPECT_EQ(error_of(handle(request_of(overrun))).code, 1);

  // The environment autoresets on this step: a fresh observation, reward 0.
  fake_->script_step(fake_->step_with({0.0}, {false}, {false}));
  auto autoreset = handle(request_of(step_of({"second"})));
  auto* fresh = std::get_if<wire::env_pb::StepResponse>(&autoreset.kind);
  ASSERT_NE(fresh, nullptr) << "the autoreset step is no contract violation: " << error_of(autoreset).message;
  ASSERT_EQ(fresh->completed_episodes.size(), 1u) << "the overrun step's episode arrives with the next reply";
  const auto& first = fresh->completed_episodes[0];
  EXPECT_EQ(first.episode_id, "first");
  EXPECT_EQ(first.step_count, 2);
  EXPECT_EQ(first.cumulative_reward, 3.0);
  EXPECT_TRUE(first.terminated);
  EXPECT_FALSE(first.truncated);

  fake_->script_step(fake_->step_with({4.0}, {false}, {false}));
  handle(request_of(step_of({"second"})));
  auto closed = handle(request_of(wire::env_pb::CloseEnvsRequest{.reason = "client close"}));
  auto* close = std::get_if<wire::env_pb::CloseEnvsResponse>(&closed.kind);
  ASSERT_NE(close, nullptr);
  ASSERT_EQ(close->final_episodes.size(), 1u);
  const auto& second = close->final_episodes[0];
  EXPECT_EQ(second.episode_id, "second");
  EXPECT_EQ(second.step_count, 1);
  EXPECT_EQ(second.cumulative_reward, 4.0);
  EXPECT_TRUE(second.truncated);
}

TEST_F(StepOverrunAccountingTest, LateResultBreakingTheContractRecordsNothing) {
  serve(1, wire::kAutoresetNextStep);
  handle(request_of(reset_of({}, {}, {"a"})));
  fake_->script_step(fake_->step_with({1.0}, {true}, {false}));
  handle(request_of(step_of()));  // "a" ends; the lane owes its autoreset observation
  // Terminal again where the fresh observation was due, and late.
  fake_->script_step(fake_->step_with({0.0}, {true}, {false}), 500ms);
  wire::env_pb::StepRequest overrun = step_of({"b"});
  overrun.timeout_ms = 1;
  EXPECT_EQ(error_of(handle(request_of(overrun))).code, 1);
  EXPECT_TRUE(tracker_->value.is_pending_autoreset(0));
  EXPECT_EQ(tracker_->value.active_episode(0), nullptr);
  EXPECT_EQ(tracker_->value.interrupted_count(), 0u);
}

TEST_F(StepOverrunAccountingTest, LateFailureRecordsNothing) {
  serve(1);
  handle(request_of(reset_of({}, {}, {"a"})));
  fake_->script_step(std::unexpected(spaces::SpaceError::runtime("boom")), 500ms);
  wire::env_pb::StepRequest overrun = step_of();
  overrun.timeout_ms = 1;
  EXPECT_EQ(error_of(handle(request_of(overrun))).code, 1);
  EXPECT_EQ(tracker_->value.active_episode(0)->step_count, 0);
  EXPECT_EQ(tracker_->value.interrupted_count(), 0u);
}

}  // namespace step_overrun_accounting_test
}  // namespace tavrel::env
