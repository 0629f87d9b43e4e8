// The local run driven by its calling thread.
#include "python/model/local_run_wait.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/caller_task.h"
#include "python/core/gil.h"
#include "python/core/signal_exception_catch.h"
#include "wire/client_queue.h"

namespace tavrel::python {
namespace {

using RunOutput = runtime::RouteRunOutput;
using RunResult = ServiceResult<RunOutput>;
using Clock = std::chrono::steady_clock;

// Set while this thread drives a local run.
thread_local bool t_driving_local_run = false;

class DrivingLocalRun {
 public:
  DrivingLocalRun() { t_driving_local_run = true; }
  ~DrivingLocalRun() { t_driving_local_run = false; }
  DrivingLocalRun(const DrivingLocalRun&) = delete;
  DrivingLocalRun& operator=(const DrivingLocalRun&) = delete;
};

// What the runtime reports when it could not run the task to its end, as
// the run's own failure.
RunResult run_failure(const base::RuntimeError& error) {
  if (error.code == base::RuntimeError::Code::kTaskFailed) {
    return std::unexpected(wire::ServiceError::internal(error.detail));
  }
  return std::unexpected(wire::ServiceError::internal(error.message()));
}

RunResult taken(base::CallerTask<RunResult>& running) {
  auto result = running.take();
  if (!result) return run_failure(result.error());
  return std::move(*result);
}

// The slices and the signal checks between them, without the lock. A
// signal caught inside one of the run's Python calls has triggered the
// token already: the run is then run out and its outcome left to the
// caller to drop.
WaitOutcome<RunOutput> drive_in_slices(base::Runtime& runtime, asio::awaitable<RunResult> run,
                                       const base::CancelSignal& token, const SignalExceptionCatch* catching) {
  base::CallerTask<RunResult> running(runtime, std::move(run));
  running.set_blocking_inline(true);
  Clock::time_point next_tick = Clock::now() + kSignalCheckTick;
  while (true) {
    // Each slice polls the client queue while it sleeps, so the replies of
    // the run's environment calls complete on this thread (client_queue.h).
    auto ended = wire::run_slice_with_turn(running, next_tick);
    if (!ended) return WaitCompleted<RunOutput>{run_failure(ended.error())};
    if (*ended) return WaitCompleted<RunOutput>{taken(running)};
    const bool caught = catching != nullptr && catching->caught();
    std::optional<PendingPyException> raised;
    if (!caught) raised = blocking_detail::check_signals_briefly();
    if (caught || raised) {
      token.trigger();
      (void)running.run();
      if (raised) return WaitInterrupted{std::move(*raised)};
      return WaitCompleted<RunOutput>{taken(running)};
    }
    const Clock::time_point now = Clock::now();
    next_tick += kSignalCheckTick;
    // A tick that waited long for the lock does not make up the missed ones.
    if (next_tick < now) next_tick = now + kSignalCheckTick;
  }
}

}  // namespace

WaitOutcome<RunOutput> wait_for_local_run(base::Runtime& runtime, asio::awaitable<RunResult> run,
                                          const base::CancelSignal& token) {
  if (t_driving_local_run || base::Runtime::on_executor_thread()) {
    GilRelease released;
    return wait_interruptible_until_stopped<RunOutput>(runtime, std::move(run), [&token] { token.trigger(); });
  }
  // Signal handlers run on the main thread only: elsewhere no model call
  // made here can be interrupted by one.
  std::optional<SignalExceptionCatch> catching;
  if (_PyOS_IsMainThread()) catching.emplace([&token] { token.trigger(); });
  std::optional<WaitOutcome<RunOutput>> outcome;
  {
    const DrivingLocalRun driving;
    GilRelease released;
    outcome.emplace(drive_in_slices(runtime, std::move(run), token, catching ? &*catching : nullptr));
  }
  if (catching) {
    if (auto caught = catching->take()) {
      std::move(*caught).restore();
      return WaitInterrupted{PendingPyException::fetch()};
    }
  }
  return std::move(*outcome);
}

}  // namespace tavrel::python
