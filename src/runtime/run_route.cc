// The runtime's entry for one route.
#include "runtime/run_route.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/log.h"
#include "base/span_executor.h"
#include "runtime/hook_caller.h"
#include "runtime/route_shutdown.h"
#include "runtime/route_state.h"
#include "runtime/runtime_log_targets.h"
#include "runtime/session_spec.h"
#include "runtime/telemetry_store.h"
#include "runtime/telemetry_window.h"

namespace tavrel::runtime {

namespace {

// Turns the spec's interval into the signed count that chrono uses. The clamp must come before the
// cast, since a larger unsigned value would turn negative: 5 s gives 5'000'000'000, while
// 10'000'000'000 s is 10^19 ns, above the signed limit of about 9.22 * 10^18, and becomes that
// limit.
std::chrono::nanoseconds window_period(Duration interval) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(duration_ns_saturating(interval), kMax)));
}

bool is_zero(Duration d) { return d.seconds == 0 && d.nanos == 0; }

// drive_route with every resumption inside the route's span, when the
// span is enabled.
asio::awaitable<std::expected<RouteRunOutput, RuntimeError>> drive_in_span(RouteContext& context, RouteState& route,
                                                                           TelemetryStore& store,
                                                                           base::CancelSignal cancel) {
  auto span = TAVREL_SPAN(base::log::Level::Info, kDriverLogTarget, "tavrel.route",
                          TAVREL_FIELD("session_id", route.session_id()), TAVREL_FIELD("env_id", context.spec.env_id),
                          TAVREL_FIELD("num_envs", context.spec.num_envs));
  // With the span disabled there is nothing to enter, so the driver runs directly on the current
  // executor, without a wrapper or a second coroutine.
  if (!span) {
    auto driving = drive_route(context, route, store, std::move(cancel));
    co_return co_await std::move(driving);
  }
  auto in_span = base::span_executor(co_await asio::this_coro::executor, span);
  // Awaiting the spawned driver keeps this coroutine, and the caller above it, suspended until the
  // driver ends. The driver holds context, route and store by reference, so it must not be left
  // running detached.
  auto spawned = asio::co_spawn(std::move(in_span), drive_route(context, route, store, std::move(cancel)),
                                asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace

asio::awaitable<std::expected<RouteRunOutput, RuntimeError>> run_route(RouteContext context, base::CancelSignal cancel,
                                                                       std::string cancel_reason) {
  context.cancel_reason = std::move(cancel_reason);
  // A copy, because the token itself is moved into the driver call further down.
  context.cancel = cancel;
  if (auto valid = validate_session_spec(context.spec); !valid) {
    co_return std::unexpected(RuntimeError{RuntimeError::InvalidSessionSpec{std::move(valid.error())}});
  }
  context.action_space = std::make_shared<const wire::spaces_pb::SpaceSpec>(action_space_or_default(context.spec));
  context.observation_space =
      std::make_shared<const wire::spaces_pb::SpaceSpec>(observation_space_or_default(context.spec));

  RouteState route(context.spec);
  // Shared because the window task is given the store too and is aborted without being waited for.
  auto store = std::make_shared<TelemetryStore>();
  std::optional<TelemetryWindowHandle> window;
  if (!is_zero(context.spec.telemetry_window_interval)) {
    window.emplace(spawn_telemetry_window(co_await asio::this_coro::executor, store, context.hooks,
                                          window_period(context.spec.telemetry_window_interval),
                                          route.hook_context()));
  }

  auto driving = drive_in_span(context, route, *store, std::move(cancel));
  auto driven = co_await std::move(driving);
  // Stopped before the whole-run report and on both outcomes, so the periodic task is told to end
  // before the run's last telemetry goes out.
  if (window) window->abort();
  window.reset();

  HookCaller hooks(context.hooks);
  auto reporting = hooks.on_telemetry(TelemetryEvent{.context = route.hook_context(),
                                                     .snapshot = whole_run_snapshot(*store)});
  co_await std::move(reporting);
  // Success ends here: the driver has already released the adapter and shut the route down, and
  // doing either again would repeat it.
  if (driven) co_return std::move(*driven);

  // Taken once, before the error is moved out at the end, so that the release request, the
  // shutdown and session_failed all carry the same text.
  const std::string text = driven.error().message();
  auto release = build_release_adapter_request(route, text);
  auto shutting = shutdown_route(std::move(release), RouteShutdownTargets{context.spec, *context.env, *context.model},
                                 route, text);
  co_await std::move(shutting);
  // Sent after the shutdown has finished, so a hook that sees session_failed knows the attempt to
  // release and close is over.
  auto failing = hooks.session_failed(SessionFailedEvent{.context = route.hook_context(), .error = text});
  co_await std::move(failing);
  co_return std::unexpected(std::move(driven.error()));
}

}  // namespace tavrel::runtime
