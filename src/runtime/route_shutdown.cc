// The route shutdown.
#include "runtime/route_shutdown.h"

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/spawned_task.h"
#include "base/timed.h"
#include "runtime/runtime_log_targets.h"

namespace tavrel::runtime {

namespace {

using CloseTask = base::SpawnedTask<std::expected<void, std::string>>;

// What one side of the shutdown came to.
struct SideOutcome {
  // At most one of the two fields is set: a timeout leaves error empty, since the close has not
  // ended and has no result to give. Both unset means the side closed without trouble.
  bool timed_out = false;
  std::optional<std::string> error;
};

// An endpoint's exception is that side's failure, never the shutdown's.
asio::awaitable<std::expected<void, std::string>> guarded_close(EndpointCloseResult operation) {
  // The await stands inside the try, so an exception thrown while the close runs ends here and
  // becomes an ordinary error value.
  try {
    co_return co_await std::move(operation);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("endpoint close raised an exception of unknown type"));
  }
}

// Takes the result only after the wait reports the task finished. On a timeout the task stays
// untouched in the caller's hands, and the caller decides when its handle is dropped.
asio::awaitable<SideOutcome> await_side(CloseTask& task, base::Deadline deadline) {
  if (!co_await task.wait_until(deadline)) co_return SideOutcome{.timed_out = true, .error = std::nullopt};
  auto result = task.take();
  if (!result) co_return SideOutcome{.timed_out = false, .error = std::move(result.error())};
  co_return SideOutcome{};
}

// The log field timeout_ms: the duration's milliseconds as given, unclamped.
template <class Emit>
void with_timeout_ms(Duration timeout, Emit emit) {
  // The value goes out as a number while it fits 64 bits and as decimal text beyond that, so emit
  // must accept both types; the callers pass generic lambdas for this.
  const unsigned __int128 ms = timeout_ms_unclamped(timeout);
  if (ms <= std::numeric_limits<std::uint64_t>::max()) {
    emit(static_cast<std::uint64_t>(ms));
    return;
  }
  std::string digits;
  // Remainders come lowest digit first, so each goes in at the front. The text cannot come out
  // empty, because zero has already left through the numeric branch.
  for (unsigned __int128 rest = ms; rest != 0; rest /= 10) digits.insert(digits.begin(), char('0' + rest % 10));
  emit(std::move(digits));
}

void report_env_close(const SideOutcome& outcome, Duration timeout) {
  if (outcome.timed_out) {
    with_timeout_ms(timeout, [](auto ms) {
      TAVREL_WARN(kDriverLogTarget, "environment close timed out during route shutdown; abandoning close",
                  TAVREL_FIELD("timeout_ms", ms));
    });
  } else if (outcome.error) {
    TAVREL_WARN(kDriverLogTarget, "environment close failed during route shutdown",
                TAVREL_FIELD("error", *outcome.error));
  }
}

// The lambda can capture reason by reference because with_timeout_ms calls it before returning. A
// release that ended well logs nothing.
void report_model_release(const SideOutcome& outcome, Duration timeout, const std::string& reason) {
  if (outcome.timed_out) {
    with_timeout_ms(timeout, [&](auto ms) {
      TAVREL_WARN(kDriverLogTarget, "model route close timed out during route shutdown; relying on owner shutdown",
                  TAVREL_FIELD("timeout_ms", ms), TAVREL_FIELD("reason", reason));
    });
  } else if (outcome.error) {
    TAVREL_WARN(kDriverLogTarget, "model route close failed during route shutdown; relying on owner shutdown",
                TAVREL_FIELD("error", *outcome.error), TAVREL_FIELD("reason", reason));
  }
}

}  // namespace

// Taking the id advances the route's counter, so a second call builds a request with a different
// id.
wire::model_pb::ReleaseAdapterRequest build_release_adapter_request(RouteState& route, std::string reason) {
  wire::model_pb::ReleaseAdapterRequest request;
  request.reason = std::move(reason);
  request.context = wire::model_pb::AdapterContext{
      .session_id = route.session_id(),
      .env_id = route.env_id(),
      .request_id = route.next_route_request_id(RouteRequestKind::ReleaseAdapter),
  };
  return request;
}

asio::awaitable<void> shutdown_route(wire::model_pb::ReleaseAdapterRequest request, RouteShutdownTargets targets,
                                     const RouteState& route, std::string reason) {
  const Duration timeout = targets.spec.route_shutdown_timeout;
  const auto executor = co_await asio::this_coro::executor;

  // Both sides run as soon as they are started, so the environment close
  // never waits behind a slow model release; each is then awaited only up
  // to its own deadline, which bounds the whole shutdown by about T.
  const base::Deadline model_deadline = deadline_after(std::chrono::steady_clock::now(), timeout);
  CloseTask model_task = CloseTask::start(executor, guarded_close(targets.model.release_adapter(std::move(request))));

  std::optional<CloseTask> env_task;
  // Given a value only together with env_task, and read only when env_task is set.
  base::Deadline env_deadline;
  if (targets.spec.close_env) {
    env_deadline = deadline_after(std::chrono::steady_clock::now(), timeout);
    env_task.emplace(CloseTask::start(executor, guarded_close(targets.env.close(timeout))));
  } else {
    TAVREL_DEBUG(kDriverLogTarget, "skipping environment close for adapter; endpoint remains owned by the run",
                 TAVREL_FIELD("env_id", route.env_id()), TAVREL_FIELD("reason", reason));
  }

  std::optional<SideOutcome> env_outcome;
  if (env_task) {
    // The deadlines are points in time, so waiting in turn does not add up: with T at 400 ms and
    // both sides hanging, the environment wait ends near 400 ms and the model's deadline falls at
    // almost the same moment.
    auto env_wait = await_side(*env_task, env_deadline);
    env_outcome = co_await std::move(env_wait);
  }
  auto model_wait = await_side(model_task, model_deadline);
  const SideOutcome model_outcome = co_await std::move(model_wait);

  // Both outcomes are collected before either is logged, which keeps the environment's event first
  // even when the model side ended earlier.
  if (env_outcome) report_env_close(*env_outcome, timeout);
  report_model_release(model_outcome, timeout, reason);
  // Tasks still running are dropped with their handles here: asked to stop,
  // and not waited for.
}

}  // namespace tavrel::runtime
