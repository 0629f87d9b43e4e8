// HookCaller: calls a route's hooks under the hook rule.
//
// The rule: when a hook call fails (yields a HookError, or an exception
// escapes the implementation, whose text then stands for the error), one
// WARN event is logged, target `tavrel_runtime::driver`, with the message
// "runtime hook {name} failed: {error}", and the caller goes on as if the
// call had succeeded; except that a failing transform_observation or
// transform_action then ends the route with HookFailed carrying the same
// error text. Nothing a hook does unwinds into the caller.
//
// Threads: a HookCaller may be used by several tasks at once (the driver
// and the telemetry window each hold one over the same hooks object); it
// owns a share of the hooks, which live as long as their last holder.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "runtime/hook_events.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_hooks.h"

namespace tavrel::runtime {

// The hook calls whose failure the rule reports, each with its own name in
// the warning (the two telemetry reports are told apart).
enum class HookCall : std::uint8_t {
  SessionStarted,        // "session_started"
  Log,                   // "log"
  EpisodeStarted,        // "episode_started"
  ObservationEmitted,    // "observation_emitted"
  TransformObservation,  // "transform_observation"
  TransformAction,       // "transform_action"
  ActionReceived,        // "action_received"
  StepCompleted,         // "step_completed"
  EpisodeCompleted,      // "episode_completed"
  SessionEnded,          // "session_ended"
  Telemetry,             // "on_telemetry" (the whole-run report)
  WindowTelemetry,       // "on_telemetry (window)"
  SessionFailed,         // "session_failed"
};

// The name above.
std::string_view hook_call_name(HookCall call);

// "runtime hook {name} failed: {error}".
std::string hook_failure_message(HookCall call, std::string_view error);

// The error text that stands for an escaping exception that is not a
// std::exception (which has a text of its own).
inline constexpr std::string_view kForeignHookExceptionText = "hook raised an exception of unknown type";

class HookCaller {
 public:
  explicit HookCaller(std::shared_ptr<RuntimeHooks> hooks);

  const std::shared_ptr<RuntimeHooks>& hooks() const { return hooks_; }

  // True when the hooks are NoopHooks itself (not a class derived from it):
  // every notification then succeeds without a trace and every transform
  // hands back its field unchanged, so a caller may skip building the
  // records of a round. Fixed at construction.
  bool passes_through() const { return passes_through_; }

  // Notifications: a failure is logged and swallowed.
  asio::awaitable<void> session_started(SessionStartedEvent event);
  asio::awaitable<void> log(LogRecord record);
  asio::awaitable<void> episode_started(EpisodeStartedEvent event);
  asio::awaitable<void> observation_emitted(ObservationEvent event);
  asio::awaitable<void> action_received(ActionEvent event);
  asio::awaitable<void> step_completed(StepCompletedEvent event);
  asio::awaitable<void> episode_completed(EpisodeCompletedEvent event);
  asio::awaitable<void> session_ended(SessionEndedEvent event);
  // The whole-run report.
  asio::awaitable<void> on_telemetry(TelemetryEvent event);
  // A window report; its failure is named "on_telemetry (window)".
  asio::awaitable<void> on_window_telemetry(TelemetryEvent event);
  asio::awaitable<void> session_failed(SessionFailedEvent event);

  // Transforms: the hook's value (present or absent), or, after the
  // warning, HookFailed with the hook's error text.
  asio::awaitable<std::expected<TransformedValue, RuntimeError>> transform_observation(ObservationEvent event);
  asio::awaitable<std::expected<TransformedValue, RuntimeError>> transform_action(ActionEvent event);

 private:
  std::shared_ptr<RuntimeHooks> hooks_;
  bool passes_through_ = false;
};

}  // namespace tavrel::runtime
