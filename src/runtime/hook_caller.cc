// The hook rule around every hook call.
#include "runtime/hook_caller.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include "base/log.h"
#include "runtime/noop_hooks.h"
#include "runtime/runtime_log_targets.h"

namespace tavrel::runtime {

// Puts each hook call under one rule: an error a hook returns or an exception it throws becomes a
// text and is logged as a warning. The HookCaller methods pair a RuntimeHooks slot with a HookCall
// and hand both to one of two helpers, which share await_hook. A notification's failure ends at
// that warning, so its caller carries on; a transform's failure is also returned as a HookFailed
// error. The slot decides what runs, while the HookCall only names it in the message, so the two
// must be kept in step by hand.
std::string_view hook_call_name(HookCall call) {
  switch (call) {
    case HookCall::SessionStarted:
      return "session_started";
    case HookCall::Log:
      return "log";
    case HookCall::EpisodeStarted:
      return "episode_started";
    case HookCall::ObservationEmitted:
      return "observation_emitted";
    case HookCall::TransformObservation:
      return "transform_observation";
    case HookCall::TransformAction:
      return "transform_action";
    case HookCall::ActionReceived:
      return "action_received";
    case HookCall::StepCompleted:
      return "step_completed";
    case HookCall::EpisodeCompleted:
      return "episode_completed";
    case HookCall::SessionEnded:
      return "session_ended";
    case HookCall::Telemetry:
      return "on_telemetry";
    // Window telemetry goes to the same on_telemetry slot as plain telemetry; the suffix is what
    // tells the two apart in a warning.
    case HookCall::WindowTelemetry:
      return "on_telemetry (window)";
    case HookCall::SessionFailed:
      return "session_failed";
  }
  // Reached by a value no case lists. Without a default label, compilers that check enum switches
  // can point out an enumerator added but not named here.
  return "unknown";
}

// HookCall::Log with the error "disk full" gives "runtime hook log failed: disk full".
std::string hook_failure_message(HookCall call, std::string_view error) {
  return fmt::format("runtime hook {} failed: {}", hook_call_name(call), error);
}

namespace {

template <class T, class Event>
using HookSlot = HookResult<T> (RuntimeHooks::*)(Event);

// What a call of a slot without a success value comes to when it succeeds.
struct HookDone {};

// std::optional<void> is ill-formed, so a void slot stores an empty HookDone and HookOutcome keeps
// one shape for both kinds of slot.
template <class T>
using HookValue = std::conditional_t<std::is_void_v<T>, HookDone, T>;

// What one hook call came to: its value, or the text of its failure.
template <class T>
struct HookOutcome {
  // Exactly one of the two is set once await_hook returns; transform_under_rule relies on this
  // when it reads the value after checking only the failure.
  std::optional<std::string> failure;
  std::optional<HookValue<T>> value;
};

// Awaits one hook call and catches whatever escapes it. The call is built
// into a named operation before it is awaited, so its by-value record is
// never a temporary of the awaiting expression (a g++ 12 coroutine fault
// destroys those twice). The hooks are shared into the frame: the call
// never outlives them, whoever holds the caller.
template <class T, class Event>
asio::awaitable<HookOutcome<T>> await_hook(std::shared_ptr<RuntimeHooks> hooks, HookSlot<T, Event> slot, Event event) {
  HookOutcome<T> outcome;
  try {
    // Inside the try because a hook that is not itself a coroutine can throw here, before there is
    // anything to await.
    auto operation = ((*hooks).*slot)(std::move(event));
    std::expected<T, HookError> result = co_await std::move(operation);
    if (!result) {
      outcome.failure.emplace(std::move(result.error().message));
    } else if constexpr (std::is_void_v<T>) {
      outcome.value.emplace();
    } else {
      outcome.value.emplace(std::move(*result));
    }
  } catch (const std::exception& e) {
    // The text is copied, as the exception may be gone after the handler. An asio cancellation
    // that escapes a hook as a system_error lands here too and counts as a hook failure.
    outcome.failure.emplace(e.what());
  } catch (...) {
    outcome.failure.emplace(kForeignHookExceptionText);
  }
  co_return outcome;
}

void warn_hook_failure(HookCall call, std::string_view error) {
  TAVREL_WARN(kDriverLogTarget, hook_failure_message(call, error));
}

template <class Event>
asio::awaitable<void> notify_under_rule(std::shared_ptr<RuntimeHooks> hooks, HookCall call, HookSlot<void, Event> slot,
                                        Event event) {
  auto operation = await_hook(std::move(hooks), slot, std::move(event));
  HookOutcome<void> outcome = co_await std::move(operation);
  if (outcome.failure) warn_hook_failure(call, *outcome.failure);
}

template <class Event>
asio::awaitable<std::expected<TransformedValue, RuntimeError>> transform_under_rule(
    std::shared_ptr<RuntimeHooks> hooks, HookCall call, HookSlot<TransformedValue, Event> slot, Event event) {
  auto operation = await_hook(std::move(hooks), slot, std::move(event));
  HookOutcome<TransformedValue> outcome = co_await std::move(operation);
  if (outcome.failure) {
    // Logged before the next line moves the text out into the error.
    warn_hook_failure(call, *outcome.failure);
    co_return std::unexpected(RuntimeError{RuntimeError::HookFailed{HookError{std::move(*outcome.failure)}}});
  }
  co_return std::move(*outcome.value);
}

}  // namespace

// The null check comes first because typeid on a dereferenced null pointer throws std::bad_typeid.
// The comparison is of exact types, so a class derived from NoopHooks does not pass through. The
// second initializer reads the member, not the moved-from parameter, so hooks_ must be declared
// before passes_through_.
HookCaller::HookCaller(std::shared_ptr<RuntimeHooks> hooks)
    : hooks_(std::move(hooks)), passes_through_(hooks_ != nullptr && typeid(*hooks_) == typeid(NoopHooks)) {}

// Not a coroutine itself: it copies the shared hooks into the helper's frame and returns the
// awaitable, which therefore holds no reference to this HookCaller. The hook starts only when the
// awaitable is awaited.
asio::awaitable<void> HookCaller::session_started(SessionStartedEvent event) {
  return notify_under_rule(hooks_, HookCall::SessionStarted, &RuntimeHooks::session_started, std::move(event));
}
asio::awaitable<void> HookCaller::log(LogRecord record) {
  return notify_under_rule(hooks_, HookCall::Log, &RuntimeHooks::log, std::move(record));
}
asio::awaitable<void> HookCaller::episode_started(EpisodeStartedEvent event) {
  return notify_under_rule(hooks_, HookCall::EpisodeStarted, &RuntimeHooks::episode_started, std::move(event));
}
asio::awaitable<void> HookCaller::observation_emitted(ObservationEvent event) {
  return notify_under_rule(hooks_, HookCall::ObservationEmitted, &RuntimeHooks::observation_emitted, std::move(event));
}
asio::awaitable<void> HookCaller::action_received(ActionEvent event) {
  return notify_under_rule(hooks_, HookCall::ActionReceived, &RuntimeHooks::action_received, std::move(event));
}
asio::awaitable<void> HookCaller::step_completed(StepCompletedEvent event) {
  return notify_under_rule(hooks_, HookCall::StepCompleted, &RuntimeHooks::step_completed, std::move(event));
}
asio::awaitable<void> HookCaller::episode_completed(EpisodeCompletedEvent event) {
  return notify_under_rule(hooks_, HookCall::EpisodeCompleted, &RuntimeHooks::episode_completed, std::move(event));
}
asio::awaitable<void> HookCaller::session_ended(SessionEndedEvent event) {
  return notify_under_rule(hooks_, HookCall::SessionEnded, &RuntimeHooks::session_ended, std::move(event));
}
asio::awaitable<void> HookCaller::on_telemetry(TelemetryEvent event) {
  return notify_under_rule(hooks_, HookCall::Telemetry, &RuntimeHooks::on_telemetry, std::move(event));
}
asio::awaitable<void> HookCaller::on_window_telemetry(TelemetryEvent event) {
  return notify_under_rule(hooks_, HookCall::WindowTelemetry, &RuntimeHooks::on_telemetry, std::move(event));
}
asio::awaitable<void> HookCaller::session_failed(SessionFailedEvent event) {
  return notify_under_rule(hooks_, HookCall::SessionFailed, &RuntimeHooks::session_failed, std::move(event));
}

// The event is moved into the hook, so on failure the caller gets only the error and not the
// untransformed observation back.
asio::awaitable<std::expected<TransformedValue, RuntimeError>> HookCaller::transform_observation(
    ObservationEvent event) {
  return transform_under_rule(hooks_, HookCall::TransformObservation, &RuntimeHooks::transform_observation,
                              std::move(event));
}
asio::awaitable<std::expected<TransformedValue, RuntimeError>> HookCaller::transform_action(ActionEvent event) {
  return transform_under_rule(hooks_, HookCall::TransformAction, &RuntimeHooks::transform_action, std::move(event));
}

}  // namespace tavrel::runtime
