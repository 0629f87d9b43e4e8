// guard_endpoint_call on a thread that runs its blocking jobs inline (a
// local run's slices): the call's job holds the thread the deadline would
// be noticed on, so the guard only looks once the job is over, and must
// still rule a job that ran past the deadline a timeout; and when the
// caller's in-flight work runs.
#include "runtime/guard_endpoint_call.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/caller_task.h"
#include "base/cancel_signal.h"
#include "base/runtime_test_support.h"

namespace tavrel::runtime {
namespace guard_endpoint_call_test {

using namespace std::chrono_literals;

TEST(GuardEndpointCallTest, AnInlineJobPastTheDeadlineIsATimeoutAndOneWithinItIsTheCallsResult) {
  auto rt = base::runtime_test_support::make_runtime();
  struct Case {
    const char* why;
    std::chrono::milliseconds job;
    Duration timeout;
    bool in_time;
  };
  const Case cases[] = {
      {"job past the deadline", 150ms, Duration{0, 20'000'000}, false},
      {"job well within the deadline", 1ms, Duration{30, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const GuardErrors errors{
        .route = "r", .component = "model", .cancel_reason = "test", .timeout = c.timeout, .operation = RouteOperation::ModelPredict, .step = 1};
    const auto call = [&]() -> EndpointCall<PredictReply> {
      co_await rt->run_blocking([&] { std::this_thread::sleep_for(c.job); });
      co_return PredictReply{};
    };
    base::CallerTask<std::expected<PredictReply, RuntimeError>> task(
        *rt, guard_endpoint_call(call(), c.timeout, base::CancelSignal(), errors));
    task.set_blocking_inline(true);
    ASSERT_TRUE(task.run_until(std::chrono::steady_clock::now() + 30s).value_or(false));
    auto outcome = task.take();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->has_value(), c.in_time);
    if (!c.in_time) EXPECT_TRUE(outcome->error().is<RuntimeError::ComponentTimedOut>()) << outcome->error().message();
  }
}

// The caller's in-flight work runs once, after the call has been started
// and before the guard waits: a call still waiting for its reply has begun,
// one that ends without waiting has ended.
TEST(GuardEndpointCallTest, InFlightWorkRunsOnceTheCallHasStartedAndBeforeItsEndIsAwaited) {
  auto rt = base::runtime_test_support::make_runtime();
  const GuardErrors errors{
        .route = "r", .component = "env", .cancel_reason = "test", .timeout = Duration{30, 0}, .operation = RouteOperation::EnvStep, .step = 1};
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "a call that waits" : "a call that ends at once");
    base::CancelSignal reply;  // the "reply" a waiting call waits for
    bool began = false;
    bool ended = false;
    int ran = 0;
    bool began_when_run = false;
    bool ended_when_run = false;
    const auto call = [&]() -> EndpointCall<PredictReply> {
      began = true;
      if (waits) co_await reply.wait();
      ended = true;
      co_return PredictReply{};
    };
    const auto in_flight = [&] {
      ++ran;
      began_when_run = began;
      ended_when_run = ended;
      reply.trigger();
    };
    base::CallerTask<std::expected<PredictReply, RuntimeError>> task(
        *rt, guard_endpoint_call(call(), Duration{30, 0}, base::CancelSignal(), errors, nullptr, in_flight));
    ASSERT_TRUE(task.run_until(std::chrono::steady_clock::now() + 30s).value_or(false));
    auto outcome = task.take();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value()) << outcome->error().message();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(began_when_run);
    EXPECT_EQ(ended_when_run, !waits);
  }
}

}  // namespace guard_endpoint_call_test
}  // namespace tavrel::runtime
