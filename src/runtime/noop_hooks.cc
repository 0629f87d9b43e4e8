// NoopHooks: every slot succeeds at once.
#include "runtime/noop_hooks.h"

#include <utility>

namespace tavrel::runtime {

// The void slots return a default-constructed expected, which holds success rather than an error.
// Arguments arrive by value and are released unread.
HookResult<void> NoopHooks::on_context_text(HookContext, std::string) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::on_context(HookContext) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::session_started(SessionStartedEvent) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::episode_started(EpisodeStartedEvent) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::episode_completed(EpisodeCompletedEvent) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::action_received(ActionEvent) { co_return std::expected<void, HookError>{}; }
// The event belongs to this coroutine, so its action can be moved out instead of copied. The value
// returned is the action field, not raw_action; on an untouched event the caller gets back what it
// passed in.
HookResult<TransformedValue> NoopHooks::transform_action(ActionEvent event) { co_return std::move(event.action); }
HookResult<void> NoopHooks::step_completed(StepCompletedEvent) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::observation_emitted(ObservationEvent) { co_return std::expected<void, HookError>{}; }
HookResult<TransformedValue> NoopHooks::transform_observation(ObservationEvent event) {
  // Moved out for the same reason as in transform_action. Returning the field is essential: the
  // driver sends on what a transform returns, not the event.
  co_return std::move(event.observation);
}
HookResult<void> NoopHooks::session_ended(SessionEndedEvent) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::on_telemetry(TelemetryEvent) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::session_failed(SessionFailedEvent) { co_return std::expected<void, HookError>{}; }
HookResult<void> NoopHooks::log(LogRecord) { co_return std::expected<void, HookError>{}; }

}  // namespace tavrel::runtime
