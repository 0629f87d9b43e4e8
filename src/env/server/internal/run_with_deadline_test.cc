#include "env/server/internal/run_with_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "base/caller_task.h"
#include "base/log_capture.h"
#include "base/test_runtime_fixture.h"
#include "base/timed.h"
#include "env/testing/poll_until.h"

namespace tavrel::env {
namespace run_with_deadline_test {

using namespace std::chrono_literals;
using base::log::Level;
using Outcome = std::expected<std::string, wire::EnvError>;

constexpr std::string_view kExceeded =
    "env.step exceeded 1ms deadline; draining the in-flight operation to completion before serving the next "
    "request to avoid concurrent access to the environment";
constexpr std::string_view kCompletedAfter =
    "env.step completed after its deadline; result discarded (client already received a timeout error)";
constexpr std::string_view kFailedAfter =
    "env.step failed after its deadline; error discarded (client already received a timeout error)";

wire::EnvError crashed() {
  return wire::EnvError{.code = wire::ErrorCode::Crashed, .message = "boom", .is_recoverable = false,
                        .debug_info = "trace"};
}

// A backend call that takes `duration` and then yields `outcome`, raising
// `ended` as its very last act. With `until`, it also waits after that
// duration until `until()` holds (poll_until). With `blocking`, the
// duration is a blocking job of the runtime's instead of a timer.
//
// A raced overrun lasts until its deadline was reported: both the deadline
// and the call's own wait are timers, and on a loaded machine the
// deadline's can run so late that both are due when the race wakes, which
// makes the call in time.
constexpr std::chrono::milliseconds kOverrun = 200ms;
asio::awaitable<Outcome> backend_call(base::Runtime& rt, std::chrono::milliseconds duration, Outcome outcome,
                                      std::atomic<bool>* ended, std::function<bool()> until, bool blocking) {
  if (duration > 0ms && blocking) {
    co_await rt.run_blocking([duration] { std::this_thread::sleep_for(duration); });
  } else if (duration > 0ms) {
    co_await base::sleep_for(duration);
  }
  if (until) co_await testing::poll_until(std::move(until));
  ended->store(true);
  co_return outcome;
}

// Every case in both forms: raced on the runtime's threads, and awaited in
// place on a thread that runs its blocking jobs inline (a serving call
// loop), where the backend's time is a blocking job on that same thread.
class RunWithDeadlineTest : public base::RuntimeFixture, public ::testing::WithParamInterface<bool> {
 protected:
  struct Timed {
    Outcome outcome;
    std::chrono::steady_clock::duration took;
    bool ended_before_return;
  };

  bool in_place() const { return GetParam(); }

  Timed run_call(std::string_view name, std::uint64_t timeout_ms, std::chrono::milliseconds duration,
                 Outcome outcome) {
    std::atomic<bool> ended{false};
    // A raced call longer than its deadline goes on until the overrun's
    // warning; one awaited in place is only looked at once it returns.
    std::function<bool()> until;
    // Compared as counts: the largest timeouts overflow a duration.
    if (!in_place() && timeout_ms != 0 && timeout_ms < static_cast<std::uint64_t>(duration.count())) {
      until = [this] { return warnings() > 0; };
    }
    const auto start = std::chrono::steady_clock::now();
    auto call = run_with_deadline<std::string>(
        name, timeout_ms, backend_call(*rt_, duration, std::move(outcome), &ended, std::move(until), in_place()));
    Outcome result = in_place() ? run_in_place(std::move(call)) : run(std::move(call));
    return Timed{std::move(result), std::chrono::steady_clock::now() - start, ended.load()};
  }

  Outcome run_in_place(asio::awaitable<Outcome> call) {
    base::CallerTask<Outcome> task(*rt_, std::move(call));
    task.set_blocking_inline(true);
    EXPECT_TRUE(task.run_until(std::chrono::steady_clock::now() + 30s).value_or(false));
    auto taken = task.take();
    EXPECT_TRUE(taken.has_value());
    return taken ? std::move(*taken) : Outcome(std::unexpected(crashed()));
  }

  std::size_t warnings() const { return capture_.at_level(Level::Warn).size(); }

  base::log::LogCapture capture_;
};

INSTANTIATE_TEST_SUITE_P(RacedAndInPlace, RunWithDeadlineTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InPlace" : "Raced";
                         });

TEST_P(RunWithDeadlineTest, OverrunIsDrainedThenReportedAsTimeout) {
  Timed t = run_call(kEnvStepOperation, 1, kOverrun, Outcome("late observation"));

  ASSERT_FALSE(t.outcome.has_value());
  EXPECT_EQ(t.outcome.error(), (wire::EnvError{.code = wire::ErrorCode::Timeout,
                                               .message = "env.step timed out after 1ms",
                                               .is_recoverable = true,
                                               .debug_info = std::nullopt}));
  EXPECT_GE(t.took, kOverrun) << "the timeout leaves only after the late operation ended";
  EXPECT_TRUE(t.ended_before_return);

  auto exceeded = capture_.with_message(kExceeded);
  ASSERT_EQ(exceeded.size(), 1u);
  EXPECT_EQ(exceeded[0].target, kServerLogTarget);
  EXPECT_EQ(exceeded[0].field("operation"), "env.step");
  EXPECT_EQ(exceeded[0].field("timeout_ms"), "1");
  auto completed = capture_.with_message(kCompletedAfter);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].field("operation"), "env.step");
  EXPECT_EQ(warnings(), 2u);
}

TEST_P(RunWithDeadlineTest, LateFailureIsLoggedWithTheErrorAndStillAnsweredAsTimeout) {
  Timed t = run_call(kEnvStepOperation, 1, kOverrun, std::unexpected(crashed()));

  ASSERT_FALSE(t.outcome.has_value());
  EXPECT_EQ(t.outcome.error().code, wire::ErrorCode::Timeout);
  EXPECT_EQ(t.outcome.error().message, "env.step timed out after 1ms");
  EXPECT_GE(t.took, kOverrun);
  auto failed = capture_.with_message(kFailedAfter);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("operation"), "env.step");
  EXPECT_EQ(failed[0].field("error"), "[Crashed] boom");
  EXPECT_TRUE(capture_.with_message(kCompletedAfter).empty());
}

TEST_P(RunWithDeadlineTest, OutcomeWithinTheDeadlinePassesUnchangedAndSilently) {
  struct Case {
    std::uint64_t timeout_ms;
    std::chrono::milliseconds duration;
    Outcome outcome;
    const char* why;
  };
  const Case cases[] = {
      {0, 30ms, Outcome("obs"), "0 means no deadline"},
      {std::numeric_limits<std::uint64_t>::max(), 30ms, Outcome("obs"),
       "2^64-1 ms lies beyond the clock: no deadline"},
      {std::numeric_limits<std::uint64_t>::max() / 1'000'000 + 1, 1ms, Outcome("obs"),
       "the first millisecond count whose nanoseconds overflow"},
      {10'000, 5ms, Outcome("obs"), "finished well in time"},
      {10'000, 5ms, std::unexpected(crashed()), "a backend error before the deadline is its own"},
      {1, 0ms, Outcome("ready"), "ready without waiting beats a 1 ms timer"},
      {0, 0ms, std::unexpected(crashed()), "no deadline, immediate failure"},
  };
  for (const Case& c : cases) {
    Timed t = run_call(kEnvResetOperation, c.timeout_ms, c.duration, c.outcome);
    EXPECT_EQ(t.outcome, c.outcome) << c.why;
    EXPECT_TRUE(t.ended_before_return) << c.why;
  }
  EXPECT_EQ(warnings(), 0u);
}

TEST_P(RunWithDeadlineTest, TheOperationNameIsTheCallers) {
  for (std::string_view name : {kEnvResetOperation, kEnvResetSubsetOperation, kEnvRenderOperation}) {
    Timed t = run_call(name, 2, kOverrun, Outcome("x"));
    ASSERT_FALSE(t.outcome.has_value());
    EXPECT_EQ(t.outcome.error().message, std::string(name) + " timed out after 2ms");
  }
  EXPECT_EQ(capture_.with_message(
                    "env.reset_subset exceeded 2ms deadline; draining the in-flight operation to completion "
                    "before serving the next request to avoid concurrent access to the environment")
                .size(),
            1u);
}

}  // namespace run_with_deadline_test
}  // namespace tavrel::env
