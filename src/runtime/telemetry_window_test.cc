// The window task on a clock the test moves: the tick grid, skipped ticks,
// empty windows, a failing hook and abort; and once on the real clock.
#include "runtime/telemetry_window.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/test_runtime_fixture.h"
#include "base/timed.h"
#include "runtime/noop_hooks.h"
#include "runtime/runtime_log_targets.h"

namespace tavrel::runtime {
namespace telemetry_window_test {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

const SteadyTime kStart = SteadyTime{} + 1000s;

// Time moves only when the task asks to sleep: a wait returns at once with
// the clock set to its deadline (or left where it is when that has passed).
// Before returning it runs the test's `on_wake` for the tick it ends. After
// `ticks` waits it parks on a real, cancellable timer, so the task stays
// put until the test aborts it.
class SteppedClock final : public WindowClock {
 public:
  explicit SteppedClock(std::size_t ticks) : ticks_(ticks) {}

  std::function<void(std::size_t tick)> on_wake;

  SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  asio::awaitable<void> sleep_until(SteadyTime when) override {
    std::size_t tick = 0;
    {
      std::lock_guard lock(mutex_);
      tick = deadlines_.size();
      deadlines_.push_back(when);
      if (when > now_) now_ = when;
    }
    if (tick >= ticks_) {
      {
        std::lock_guard lock(mutex_);
        parked_ = true;
      }
      parked_cv_.notify_all();
      co_await base::sleep_for(1h);
    }
    if (on_wake) on_wake(tick);
  }

  std::vector<SteadyTime> deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }
  // Blocks the test thread until the task has used up its ticks.
  void wait_parked() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(parked_cv_.wait_for(lock, 10s, [&] { return parked_; }));
  }

 private:
  const std::size_t ticks_;
  mutable std::mutex mutex_;
  std::condition_variable parked_cv_;
  SteadyTime now_ = kStart;
  std::vector<SteadyTime> deadlines_;
  bool parked_ = false;
};

class RecordingHooks final : public NoopHooks {
 public:
  std::function<std::expected<void, HookError>(const TelemetryEvent&)> on_event;

  HookResult<void> on_telemetry(TelemetryEvent event) override {
    std::expected<void, HookError> result;
    if (on_event) result = on_event(event);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    co_return result;
  }
  std::vector<TelemetryEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TelemetryEvent> events_;
};

class TelemetryWindowTest : public base::RuntimeFixture {
 protected:
  std::shared_ptr<TelemetryStore> store_ = std::make_shared<TelemetryStore>();
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  HookContext context_{"s", "e", "ec", "mc"};

  void push_sample(double value) {
    store_->locked([&](TelemetryMap& map) {
      reservoir_push(map, {kOpRunnerRound, kComponentRunner, value, kPhaseRpcTotal});
    });
  }

  // Runs the task on `clock` until it parks, then aborts it and waits for
  // its end.
  void run_until_parked(const std::shared_ptr<SteppedClock>& clock, std::chrono::nanoseconds period,
                        std::shared_ptr<RuntimeHooks> hooks = nullptr) {
    auto handle =
        spawn_telemetry_window(rt_->executor(), store_, hooks ? std::move(hooks) : hooks_, period, context_, clock);
    clock->wait_parked();
    handle.abort();
    run([&]() -> asio::awaitable<void> { co_await handle.join(); }());
    EXPECT_TRUE(handle.finished());
  }
};

TEST_F(TelemetryWindowTest, PeriodsOfAtMostOneMillisecondTickEveryMillisecondFromAnImmediateFirstTick) {
  for (std::chrono::nanoseconds period : {std::chrono::nanoseconds{0}, std::chrono::nanoseconds{1ms},
                                          std::chrono::nanoseconds{999us}}) {
    auto clock = std::make_shared<SteppedClock>(3);
    run_until_parked(clock, period);
    EXPECT_EQ(clock->deadlines(), (std::vector<SteadyTime>{kStart, kStart + 1ms, kStart + 2ms, kStart + 3ms}))
        << period.count();
  }
  EXPECT_EQ(window_period_floor(1001us), 1001us);
}

TEST_F(TelemetryWindowTest, ATickThatFallsDueDuringASlowHookFiresOnceThenTheGridResumes) {
  auto clock = std::make_shared<SteppedClock>(4);
  clock->on_wake = [&](std::size_t) { push_sample(1.0); };
  // The first report takes two and a half periods.
  hooks_->on_event = [&, calls = 0](const TelemetryEvent&) mutable -> std::expected<void, HookError> {
    if (calls++ == 0) clock->advance(25ms);
    return {};
  };
  run_until_parked(clock, 10ms);
  // Tick 1 (due at 10 ms) fires at 25 ms, at once; tick 2 is skipped, and
  // the next wait is 30 ms, on the grid, not 35 ms.
  EXPECT_EQ(clock->deadlines(),
            (std::vector<SteadyTime>{kStart, kStart + 10ms, kStart + 30ms, kStart + 40ms, kStart + 50ms}));
  EXPECT_EQ(hooks_->events().size(), 4u);
}

TEST_F(TelemetryWindowTest, AnEmptyWindowCallsNoHookButEveryWindowIsReset) {
  auto clock = std::make_shared<SteppedClock>(3);
  push_sample(2.0);
  push_sample(4.0);
  clock->on_wake = [&](std::size_t tick) {
    if (tick == 2) push_sample(8.0);
  };
  run_until_parked(clock, 1s);

  const auto events = hooks_->events();
  ASSERT_EQ(events.size(), 2u);  // ticks 0 and 2; tick 1 saw nothing new
  EXPECT_EQ(events[0].context, context_);
  EXPECT_FALSE(events[0].snapshot.whole_run);
  ASSERT_EQ(events[0].snapshot.rows.size(), 1u);
  EXPECT_EQ(events[0].snapshot.rows[0].count, 2u);
  EXPECT_EQ(events[0].snapshot.rows[0].mean, 3.0);
  ASSERT_EQ(events[1].snapshot.rows.size(), 1u);
  EXPECT_EQ(events[1].snapshot.rows[0].count, 1u);
  EXPECT_EQ(events[1].snapshot.rows[0].mean, 8.0);
  // The run reservoir kept all three.
  EXPECT_EQ(whole_run_snapshot(*store_).rows[0].count, 3u);
}

TEST_F(TelemetryWindowTest, UnderPlainNoopHooksEachWindowIsOnlyEmptied) {
  // Nothing can see the reports, so none is made; the windows are still
  // emptied on the grid and the run reservoir keeps every sample.
  auto clock = std::make_shared<SteppedClock>(2);
  std::size_t window_samples_at_second_tick = 99;
  push_sample(2.0);
  clock->on_wake = [&](std::size_t tick) {
    if (tick == 1) {
      store_->locked([&](TelemetryMap& map) { window_samples_at_second_tick = map.begin()->second.window.seen; });
      push_sample(4.0);
    }
  };
  run_until_parked(clock, 1s, std::make_shared<NoopHooks>());
  EXPECT_EQ(window_samples_at_second_tick, 0u);  // tick 0 emptied the window
  store_->locked([](TelemetryMap& map) { EXPECT_EQ(map.begin()->second.window.seen, 0u); });
  EXPECT_EQ(whole_run_snapshot(*store_).rows[0].count, 2u);
  EXPECT_TRUE(hooks_->events().empty());
}

TEST_F(TelemetryWindowTest, AFailingHookIsLoggedAndTheTaskGoesOn) {
  base::log::LogCapture capture;
  auto clock = std::make_shared<SteppedClock>(3);
  clock->on_wake = [&](std::size_t) { push_sample(1.0); };
  hooks_->on_event = [](const TelemetryEvent&) -> std::expected<void, HookError> {
    return std::unexpected(HookError{"x"});
  };
  run_until_parked(clock, 1s);
  EXPECT_EQ(hooks_->events().size(), 3u);
  auto warnings = capture.with_message("runtime hook on_telemetry (window) failed: x");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, kDriverLogTarget);
}

TEST_F(TelemetryWindowTest, AbortStopsTheTaskOnTheRealClock) {
  push_sample(1.0);
  auto handle = spawn_telemetry_window(rt_->executor(), store_, hooks_, 0ns, context_);
  // The first tick is immediate; the rest follow every millisecond.
  for (int i = 0; i < 1000 && hooks_->events().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(hooks_->events().size(), 1u);
  handle.abort();
  run([&]() -> asio::awaitable<void> { co_await handle.join(); }());
  push_sample(1.0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hooks_->events().size(), 1u);
}

}  // namespace telemetry_window_test
}  // namespace tavrel::runtime
