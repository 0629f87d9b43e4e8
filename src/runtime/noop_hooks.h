// NoopHooks: the hooks that accept everything and change nothing; what the
// local run installs.
//
// Every operation drops its record and succeeds at once; the transforms
// succeed with the field they were given, unchanged. Stateless, so any
// number of tasks may call it at once. Test doubles derive from it and
// override the slots they watch.
#pragma once

#include "runtime/runtime_hooks.h"

namespace tavrel::runtime {

class NoopHooks : public RuntimeHooks {
 public:
  HookResult<void> on_context_text(HookContext context, std::string text) override;
  HookResult<void> on_context(HookContext context) override;
  HookResult<void> session_started(SessionStartedEvent event) override;
  HookResult<void> episode_started(EpisodeStartedEvent event) override;
  HookResult<void> episode_completed(EpisodeCompletedEvent event) override;
  HookResult<void> action_received(ActionEvent event) override;
  HookResult<TransformedValue> transform_action(ActionEvent event) override;
  HookResult<void> step_completed(StepCompletedEvent event) override;
  HookResult<void> observation_emitted(ObservationEvent event) override;
  HookResult<TransformedValue> transform_observation(ObservationEvent event) override;
  HookResult<void> session_ended(SessionEndedEvent event) override;
  HookResult<void> on_telemetry(TelemetryEvent event) override;
  HookResult<void> session_failed(SessionFailedEvent event) override;
  HookResult<void> log(LogRecord record) override;
};

}  // namespace tavrel::runtime
