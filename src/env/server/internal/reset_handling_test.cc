// Reset requests: partial-reset checks, the lanes recorded and their order,
// failures and time-outs.
#include "env/server/internal/reset_handling.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "env/server/internal/run_with_deadline.h"
#include "env/server/testing/join_request_handler_test_support.h"

namespace tavrel::env {
namespace reset_handling_test {

using namespace std::chrono_literals;

// Adds nothing to HandlerTest except a suite name. Each test calls serve(n) first, then sends
// requests through handle and inspects fake_ and tracker_.
class ResetHandlingTest : public testing::HandlerTest {};

// With no lanes named, the list lengths need not match the lane count: two seeds reach lanes 0 and
// 1, lane 2 gets none, and the fifth id "e" has no lane and is dropped. A partial reset with such
// a mismatch in its seeds is refused instead.
TEST_F(ResetHandlingTest, FullResetGivesSeedsToTheFirstLanesOnly) {
  serve(4);
  auto reply = handle(request_of(reset_of({}, {7, 8}, {"a", "b", "c", "d", "e"})));
  ASSERT_TRUE(std::holds_alternative<wire::env_pb::ResetResponse>(reply.kind));
  EXPECT_EQ(reply.request_id, "req-1");
  const EpisodeTracker& t = tracker_->value;
  ASSERT_EQ(t.active_count(), 4u);
  EXPECT_EQ(t.active_episode(0)->seed, 7);
  EXPECT_EQ(t.active_episode(1)->seed, 8);
  EXPECT_EQ(t.active_episode(2)->seed, std::nullopt);
  EXPECT_EQ(t.active_episode(3)->episode_id, "d");
  EXPECT_EQ(fake_->reset_calls().size(), 1u);
}

TEST_F(ResetHandlingTest, PartialResetRecordsLanesInRequestOrder) {
  serve(4);
  fake_->support_reset_subset();
  // Gives every lane a running episode, so that the partial reset has something to interrupt.
  handle(request_of(reset_of({}, {}, {"old0", "old1", "old2", "old3"})));
  // Seeds and ids are matched by position in the request, not by lane number: position 0 names
  // lane 2, which gets 5 and "x", and position 1 names lane 0, which gets 6 and "y".
  auto reply = handle(request_of(reset_of({2, 0}, {5, 6}, {"x", "y"})));
  ASSERT_TRUE(std::holds_alternative<wire::env_pb::ResetResponse>(reply.kind));
  EXPECT_EQ(fake_->reset_subset_calls().size(), 1u);
  EpisodeTracker& t = tracker_->value;
  EXPECT_EQ(t.active_episode(2)->episode_id, "x");
  EXPECT_EQ(t.active_episode(2)->seed, 5);
  EXPECT_EQ(t.active_episode(0)->episode_id, "y");
  EXPECT_EQ(t.active_episode(0)->seed, 6);
  // The interrupted episodes show the order in which lanes were recorded.
  EXPECT_EQ(ids_of(t.take_interrupted()), (std::vector<std::string>{"old2", "old0"}));
}

// Naming a lane is what selects the subset form, even with a single environment, where lane 0 is
// the only valid index.
TEST_F(ResetHandlingTest, SingleVariantTakesTheSubsetFormForLaneZeroOnly) {
  serve(1);
  fake_->support_reset_subset();
  auto ok = handle(request_of(reset_of({0}, {})), EnvVariant::Single);
  EXPECT_TRUE(std::holds_alternative<wire::env_pb::ResetResponse>(ok.kind));
  EXPECT_EQ(fake_->reset_subset_calls().size(), 1u);
  EXPECT_EQ(fake_->reset_calls().size(), 0u);

  auto refused = handle(request_of(reset_of({1}, {})), EnvVariant::Single);
  // Code 2 is InvalidAction on the wire, the code of every partial-reset refusal.
  EXPECT_EQ(error_of(refused).code, 2);
  EXPECT_EQ(error_of(refused).message, "partial reset: env_index 1 out of range for num_envs 1");
  EXPECT_EQ(fake_->total_calls(), 1) << "no backend call for a refused check";
}

// Each case is built to fail one check: {1, 1} comes with two seeds so that its lengths agree, and
// {4} is just past the last valid lane, 3.
TEST_F(ResetHandlingTest, PartialResetChecksRefuseBeforeAnyBackendCall) {
  struct Case {
    std::vector<std::uint32_t> indices;
    std::vector<std::int64_t> seeds;
    std::string message;
  };
  const Case cases[] = {
      {{1, 1}, {1, 2}, "partial reset: duplicate env_index 1"},
      // The seeds length is looked at before any index.
      {{1, 2}, {1, 2, 3},
       "partial reset: seeds length 3 does not match env_indices length 2 (provide one seed per reset lane, or "
       "none)"},
      {{4}, {}, "partial reset: env_index 4 out of range for num_envs 4"},
  };
  for (const Case& c : cases) {
    serve(4);
    // Needed for the call count below to mean something: without subset support, a request that
    // slipped past the check would be refused by the default reset_subset and still leave
    // total_calls at 0.
    fake_->support_reset_subset();
    auto reply = handle(request_of(reset_of(c.indices, c.seeds)));
    const auto& error = error_of(reply);
    EXPECT_EQ(error.code, 2) << c.message;
    EXPECT_TRUE(error.is_recoverable);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(fake_->total_calls(), 0) << c.message;
    EXPECT_TRUE(tracker_->value.is_empty());
  }
}

// The test holds the environment lock so that the request has to queue, then checks that even a
// refused request reports its wait and logs the error.
TEST_F(ResetHandlingTest, FailedCheckLogsAndReportsTheLockWait) {
  serve(4);
  base::log::LogCapture capture;
  auto held = env_->mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  // handle blocks until the reply is there, so it needs its own thread while this one keeps the
  // lock.
  auto pending = std::async(std::launch::async, [&] { return handle(request_of(reset_of({4}, {}))); });
  // The wait is measured from the moment the request queues for the lock.
  const auto queued_by = std::chrono::steady_clock::now() + 5s;
  while (env_->mutex.waiting() == 0 && std::chrono::steady_clock::now() < queued_by) std::this_thread::sleep_for(1ms);
  const bool queued = env_->mutex.waiting() == 1;
  // The request is already waiting when this sleep starts, so its queue time covers the whole 30
  // ms; the 20 ms asserted below leaves a margin.
  if (queued) std::this_thread::sleep_for(30ms);
  // Unlock before any assertion on `queued`: a failed ASSERT returns from the test, and the
  // future's destructor would then wait for a request that is itself waiting for this lock.
  held->unlock();
  auto reply = pending.get();
  ASSERT_TRUE(queued) << "the request never queued for the environment lock";
  EXPECT_EQ(error_of(reply).code, 2);
  ASSERT_TRUE(reply.queue_ns.has_value());
  EXPECT_GE(*reply.queue_ns, std::uint64_t{20'000'000});
  auto failed = capture.first_with_message("env reset failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, base::log::Level::Error);
  EXPECT_EQ(failed->target, kServerLogTarget);
  EXPECT_EQ(failed->field("error"), "[InvalidAction] partial reset: env_index 4 out of range for num_envs 4");
}

// The late reset does succeed after about 200 ms, but handle_reset sees only the timeout error and
// returns before record_reset_lanes. So "never" is not started and "kept" is not interrupted.
TEST_F(ResetHandlingTest, TimedOutResetLeavesTheAccountAsItWas) {
  serve(1);
  handle(request_of(reset_of({}, {}, {"kept"})));
  fake_->script_reset(fake_->default_reset(), 200ms);  // far past the deadline, even on a loaded machine
  wire::env_pb::ResetRequest late = reset_of({}, {}, {"never"});
  late.timeout_ms = 1;
  auto reply = handle(request_of(late));
  // Code 1 is Timeout on the wire.
  EXPECT_EQ(error_of(reply).code, 1);
  EXPECT_EQ(error_of(reply).message, "env.reset timed out after 1ms");
  EXPECT_EQ(tracker_->value.active_episode(0)->episode_id, "kept");
  EXPECT_EQ(tracker_->value.interrupted_count(), 0u);
}

// Absent infos count as 0 bytes without being measured. Both lanes still start an episode although
// the request gives neither seeds nor ids, hence the count of 2.
TEST_F(ResetHandlingTest, CompletedEventCountsNoInfoBytesWithoutInfos) {
  serve(2);
  base::log::LogCapture capture;
  handle(request_of(reset_of({}, {})));
  auto done = capture.first_with_message("env reset completed");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->field("info_bytes"), "0");
  EXPECT_EQ(done->field("episode_count"), "2");
}

}  // namespace reset_handling_test
}  // namespace tavrel::env
