// The telemetry window: a task that, once per period, takes the window
// report of a route's telemetry store, empties the window reservoirs and
// hands a non-empty report to the `on_telemetry` hook.
//
// Ticks: the first at once, then on the grid start + k * period. A tick
// that falls due while the task is busy (a slow hook) fires once when the
// task comes back and the next one falls on the grid again: missed ticks
// are skipped, never made up in a burst.
//
// Threads: the task runs on a strand of the executor it is spawned on; it
// shares the store, the hooks and the clock with its spawner. Its handle is
// owned by the spawner; aborting (or dropping) the handle stops the task at
// its next wait, or after the hook call in progress returns.
#pragma once

#include <chrono>
#include <memory>
#include <variant>

#include <asio.hpp>

#include "base/spawned_task.h"
#include "runtime/hook_events.h"
#include "runtime/runtime_hooks.h"
#include "runtime/telemetry_store.h"

namespace tavrel::runtime {

// Where the window task reads the time and waits for its ticks; the real one
// is the steady clock and an asio timer, tests give their own.
class WindowClock {
 public:
  virtual ~WindowClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Suspends until `when` (at once when it has passed); cancellable.
  virtual asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) = 0;
};

// The steady clock and asio's steady timer; shared, stateless.
std::shared_ptr<WindowClock> steady_window_clock();

// The first grid instant start + k * period strictly after `now` (k >= 1),
// for `now` at or after `start`; start + period for an earlier `now`.
std::chrono::steady_clock::time_point next_window_tick(std::chrono::steady_clock::time_point start,
                                                       std::chrono::nanoseconds period,
                                                       std::chrono::steady_clock::time_point now);

// A period of at most 1 ms (zero included) raised to exactly 1 ms.
std::chrono::nanoseconds window_period_floor(std::chrono::nanoseconds period);

class TelemetryWindowHandle {
 public:
  explicit TelemetryWindowHandle(base::SpawnedTask<std::monostate> task) : task_(std::move(task)) {}

  // Asks the task to stop; it ends at its next wait.
  void abort() const { task_.cancel(); }
  // Waits until the task has ended (after abort()).
  asio::awaitable<void> join();
  bool finished() const { return task_.finished(); }

 private:
  base::SpawnedTask<std::monostate> task_;
};

// Starts the window task on `executor` with the floored period. `context`
// leads every TelemetryEvent the task sends. A failing hook is logged WARN
// "runtime hook on_telemetry (window) failed: {error}" (target
// tavrel_runtime::driver) and the task goes on.
TelemetryWindowHandle spawn_telemetry_window(const asio::any_io_executor& executor,
                                             std::shared_ptr<TelemetryStore> store,
                                             std::shared_ptr<RuntimeHooks> hooks, std::chrono::nanoseconds period,
                                             HookContext context,
                                             std::shared_ptr<WindowClock> clock = steady_window_clock());

}  // namespace tavrel::runtime
