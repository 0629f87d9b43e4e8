// RuntimeHooks: the extension interface through which a route's life is
// observed and, at two points, changed.
//
// Fourteen asynchronous operations in a fixed slot order. Each takes its
// record by value and yields success or a HookError; the two transforms
// yield the new value of the record's observation or action field (absent
// leaves the request without one). A failure is only logged by the caller,
// except that a failing transform ends the route (hook_caller.h applies
// this rule). No call has a deadline: the caller awaits each to its end.
//
// Threads: the driver calls one operation at a time, but the telemetry
// window calls `on_telemetry` from its own task meanwhile, so an
// implementation must accept calls from several tasks at once. The object is
// shared by reference counting between the driver, the window task and the
// host of the run.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "runtime/hook_error.h"
#include "runtime/hook_events.h"
#include "wire/spaces_pb.h"

namespace tavrel::runtime {

template <class T>
using HookResult = asio::awaitable<std::expected<T, HookError>>;

// A transform's success value: the replacement of the field it was shown.
using TransformedValue = std::optional<wire::spaces_pb::SpaceValue>;

class RuntimeHooks {
 public:
  virtual ~RuntimeHooks() = default;

  // Slots 0 and 1: nothing in this system calls them; they keep the slot
  // order of the interface.
  virtual HookResult<void> on_context_text(HookContext context, std::string text) = 0;
  virtual HookResult<void> on_context(HookContext context) = 0;
  // 2: once, before the first reset.
  virtual HookResult<void> session_started(SessionStartedEvent event) = 0;
  // 3: once per episode opened, by a reset or by a NEXT_STEP step.
  virtual HookResult<void> episode_started(EpisodeStartedEvent event) = 0;
  // 4: once per episode a step completed, after step_completed.
  virtual HookResult<void> episode_completed(EpisodeCompletedEvent event) = 0;
  // 5: with the action record as transform_action left it.
  virtual HookResult<void> action_received(ActionEvent event) = 0;
  // 6: the action to send instead of the record's `action`.
  virtual HookResult<TransformedValue> transform_action(ActionEvent event) = 0;
  // 7: after each environment step.
  virtual HookResult<void> step_completed(StepCompletedEvent event) = 0;
  // 8: with the observation record as transform_observation left it.
  virtual HookResult<void> observation_emitted(ObservationEvent event) = 0;
  // 9: the observation to send instead of the record's `observation`.
  virtual HookResult<TransformedValue> transform_observation(ObservationEvent event) = 0;
  // 10: once, when the requested number of episodes has completed.
  virtual HookResult<void> session_ended(SessionEndedEvent event) = 0;
  // 11: a window report from the window task, the whole-run report at the end.
  virtual HookResult<void> on_telemetry(TelemetryEvent event) = 0;
  // 12: once, after a failed run was shut down.
  virtual HookResult<void> session_failed(SessionFailedEvent event) = 0;
  // 13: the driver's one message, after the first reset.
  virtual HookResult<void> log(LogRecord record) = 0;
};

}  // namespace tavrel::runtime
