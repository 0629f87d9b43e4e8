// guard_endpoint_call on a thread that runs its blocking jobs inline (a
// local run's slices): the call's job holds the thread the deadline would
// be noticed on, so the guard only looks once the job is over, and must
// still rule a job that ran past the deadline a timeout; and when the
// caller's in-flight work runs.
#include "runtime/guard_endpoint_call.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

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

// A route's calls through its runners: calls in turn share two runners, a
// call dropped at its deadline is stopped and keeps its runner only until
// it has ended, the calls after it are served as before, and closing ends
// every runner.
TEST(GuardEndpointCallTest, RunnersServeCallsInTurnSurviveADroppedCallAndEndWhenClosed) {
  auto rt = base::runtime_test_support::make_runtime();
  auto runners = GuardCallRunners::make();
  const auto errors_for = [](Duration timeout) {
    return GuardErrors{.route = "r",
                       .component = "env",
                       .cancel_reason = "test",
                       .timeout = timeout,
                       .operation = RouteOperation::EnvStep,
                       .step = 1};
  };
  const Duration long_timeout{30, 0};
  const Duration short_timeout{0, 20'000'000};

  // One call that waits for its reply, which the caller's in-flight work
  // sends; the reply's request id tells the calls apart.
  const auto answered_call = [&](std::string version) -> asio::awaitable<std::expected<PredictReply, RuntimeError>> {
    base::CancelSignal reply;
    const auto call = [&]() -> EndpointCall<PredictReply> {
      co_await reply.wait();
      PredictReply answer;
      answer.response.context.emplace().request_id = version;
      co_return answer;
    };
    auto guarded = guard_endpoint_call(
        call(), long_timeout, base::CancelSignal(), errors_for(long_timeout), nullptr, [&] { reply.trigger(); },
        runners.get());
    co_return co_await std::move(guarded);
  };

  bool dropped_call_ended = false;
  struct OnEnd {
    bool* ended;
    ~OnEnd() { *ended = true; }
  };
  std::vector<std::string> versions;
  std::size_t most_runners = 0;
  // `count` answered calls in turn, their replies named `prefix` and a number.
  const auto answered_calls = [&](std::string prefix, int count) -> asio::awaitable<bool> {
    for (int i = 0; i < count; ++i) {
      auto answered = answered_call(prefix + std::to_string(i));
      auto reply = co_await std::move(answered);
      if (!reply) co_return false;
      versions.push_back(reply->response.context ? reply->response.context->request_id : "");
      most_runners = std::max(most_runners, runners->runner_count());
    }
    co_return true;
  };
  const auto route = [&]() -> asio::awaitable<bool> {
    auto before = answered_calls("a", 10);
    if (!co_await std::move(before)) co_return false;
    base::CancelSignal never;
    const auto unanswered = [&]() -> EndpointCall<PredictReply> {
      OnEnd on_end{&dropped_call_ended};
      co_await never.wait();
      co_return PredictReply{};
    };
    auto dropping = guard_endpoint_call(unanswered(), short_timeout, base::CancelSignal(), errors_for(short_timeout),
                                        nullptr, {}, runners.get());
    auto dropped = co_await std::move(dropping);
    if (dropped || !dropped.error().is<RuntimeError::ComponentTimedOut>()) co_return false;
    auto after = answered_calls("b", 3);
    co_return co_await std::move(after);
  };
  auto strand = asio::make_strand(rt->executor());
  auto driven = rt->block_on(asio::co_spawn(strand, route(), asio::use_awaitable));
  ASSERT_TRUE(driven.has_value());
  EXPECT_TRUE(*driven);
  EXPECT_EQ(versions,
            (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "b0", "b1", "b2"}));
  EXPECT_LE(most_runners, 3u);
  EXPECT_TRUE(dropped_call_ended);

  runners->close();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (runners->runner_count() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runners->runner_count(), 0u);
}

}  // namespace guard_endpoint_call_test
}  // namespace tavrel::runtime
