// A reset request held as an operation and run later, also under a deadline.
#include "env/server/internal/box_env_reset_adapter.h"

#include <chrono>

#include <gtest/gtest.h>

#include "env/server/internal/run_with_deadline.h"
#include "env/server/testing/env_service_adapters_test_support.h"

namespace tavrel::env {
namespace box_env_reset_adapter_test {

using namespace adapters_testing;
using testing::run_to_end;
using wire::env_pb::ResetRequest;

// Checks that box_env_reset_adapter yields an operation that can be stored, outlives the request
// it was built from and runs later. The first test builds one operation per ResetAdapter choice,
// confirms that the fake backend has seen no call, then runs both and compares the recorded calls.
// The second gives an operation to run_with_deadline with a deadline far shorter than the scripted
// reset.
TEST(BoxEnvResetAdapter, RunsTheChosenAdapterOnlyWhenAwaited) {
  Served served(2);
  served.fake->support_reset_subset();
  std::optional<asio::awaitable<AdapterResult<wire::env_pb::ResetResponse>>> whole;
  std::optional<asio::awaitable<AdapterResult<wire::env_pb::ResetResponse>>> subset;
  {
    // The requests go out of scope: the operations own their copies.
    ResetRequest request;
    request.seeds = {5};
    whole.emplace(box_env_reset_adapter(*served, request, ResetAdapter::Whole));
    // The whole-vector operation already holds its own copy, so this change reaches only the
    // subset operation; the empty env_indices checked below depends on that.
    request.env_indices = {1};
    subset.emplace(box_env_reset_adapter(*served, request, ResetAdapter::Subset));
  }
  EXPECT_EQ(served.fake->total_calls(), 0) << "nothing runs before the operation is awaited";

  // An awaitable is move-only and can be awaited once, so each is moved out of its optional.
  ASSERT_TRUE(run_to_end(std::move(*whole)).has_value());
  ASSERT_TRUE(run_to_end(std::move(*subset)).has_value());
  const auto resets = served.fake->reset_calls();
  const auto subsets = served.fake->reset_subset_calls();
  ASSERT_EQ(resets.size(), 1u);
  ASSERT_EQ(subsets.size(), 1u);
  EXPECT_EQ(resets[0].seeds, std::vector<std::uint64_t>{5});
  EXPECT_TRUE(resets[0].env_indices.empty());
  EXPECT_EQ(subsets[0].env_indices, std::vector<std::int32_t>{1});
}

TEST(BoxEnvResetAdapter, AnOverrunningResetIsDrainedAndReportedAsTimedOut) {
  Served served(1);
  // The reset takes 400 ms against a deadline of 5 ms, a gap wide enough that the timer wins even
  // on a slow machine.
  served.fake->script_reset(served.fake->default_reset(), std::chrono::milliseconds(400));
  ResetRequest request;
  request.timeout_ms = 5;
  auto outcome = run_to_end(run_with_deadline<wire::env_pb::ResetResponse>(
      kEnvResetOperation, request.timeout_ms,
      box_env_reset_adapter(*served, request, ResetAdapter::Whole)));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, wire::ErrorCode::Timeout);
  // A count of 0 here shows that the answer waited for the backend call, so the environment is
  // free again once the caller sees the time-out.
  EXPECT_EQ(served.fake->in_flight(), 0) << "the late reset ran to its end before the answer";
  EXPECT_EQ(served.fake->reset_calls().size(), 1u);
}

}  // namespace box_env_reset_adapter_test
}  // namespace tavrel::env
