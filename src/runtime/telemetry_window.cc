// The telemetry window task.
#include "runtime/telemetry_window.h"

#include <algorithm>
#include <utility>

#include "runtime/hook_caller.h"

namespace tavrel::runtime {

namespace {

class SteadyWindowClock final : public WindowClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

bool window_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<std::monostate> telemetry_window_task(std::shared_ptr<TelemetryStore> store, HookCaller hooks,
                                                      std::chrono::nanoseconds period, HookContext context,
                                                      std::shared_ptr<WindowClock> clock) {
  const auto start = clock->now();
  auto tick = start;
  while (true) {
    co_await clock->sleep_until(tick);
    if (window_cancelled(co_await asio::this_coro::cancellation_state)) break;
    // The next instant is fixed when this tick fires, not after the hook:
    // a tick that falls due during a slow hook then fires once, at once,
    // and only a tick that itself came late moves on to the grid.
    const auto next = next_window_tick(start, period, std::max(clock->now(), tick));
    if (hooks.passes_through()) {
      // Nothing would see the report: the window is only emptied, so its
      // samples are never ranked.
      store->locked([](TelemetryMap& map) { reset_window(map); });
      tick = next;
      continue;
    }
    TelemetrySnapshot snapshot = take_window_snapshot(*store);
    if (!snapshot.rows.empty()) {
      // Named before it is awaited: g++ 12 destroys a by-value temporary of
      // the awaiting expression twice.
      TelemetryEvent event{.context = context, .snapshot = std::move(snapshot)};
      auto report = hooks.on_window_telemetry(std::move(event));
      co_await std::move(report);
      if (window_cancelled(co_await asio::this_coro::cancellation_state)) break;
    }
    tick = next;
  }
  co_return std::monostate{};
}

}  // namespace

std::shared_ptr<WindowClock> steady_window_clock() {
  static const auto clock = std::make_shared<SteadyWindowClock>();
  return clock;
}

std::chrono::steady_clock::time_point next_window_tick(std::chrono::steady_clock::time_point start,
                                                       std::chrono::nanoseconds period,
                                                       std::chrono::steady_clock::time_point now) {
  if (now < start) return start + period;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  return start + period * (since / period + 1);
}

std::chrono::nanoseconds window_period_floor(std::chrono::nanoseconds period) {
  return std::max(period, std::chrono::nanoseconds{std::chrono::milliseconds{1}});
}

asio::awaitable<void> TelemetryWindowHandle::join() { co_await task_.wait_until(std::nullopt); }

TelemetryWindowHandle spawn_telemetry_window(const asio::any_io_executor& executor,
                                             std::shared_ptr<TelemetryStore> store,
                                             std::shared_ptr<RuntimeHooks> hooks, std::chrono::nanoseconds period,
                                             HookContext context, std::shared_ptr<WindowClock> clock) {
  return TelemetryWindowHandle(base::SpawnedTask<std::monostate>::start(
      executor, telemetry_window_task(std::move(store), HookCaller(std::move(hooks)), window_period_floor(period),
                                      std::move(context), std::move(clock))));
}

}  // namespace tavrel::runtime
