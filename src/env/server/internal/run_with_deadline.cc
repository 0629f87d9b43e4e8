// The timeout error and the warnings of an overrunning backend operation.
#include "env/server/internal/run_with_deadline.h"

#include <fmt/format.h>

#include "base/log.h"

namespace tavrel::env {

// For "env.reset" and 1 the text is "env.reset timed out after 1ms". When overran returns this
// error the operation has already ended, so a retry does not meet it still running.
wire::EnvError deadline_timeout_error(std::string_view operation, std::uint64_t timeout_ms) {
  return wire::EnvError{.code = wire::ErrorCode::Timeout,
                        .message = fmt::format("{} timed out after {}ms", operation, timeout_ms),
                        .is_recoverable = true,
                        .debug_info = std::nullopt};
}

namespace detail {

// When the operation is raced, this is logged before the drain starts, so a backend that hangs
// still leaves a trace; when it is awaited in place, the operation has already returned by then.
void warn_deadline_exceeded(std::string_view operation, std::uint64_t timeout_ms) {
  TAVREL_WARN(kServerLogTarget,
              fmt::format("{} exceeded {}ms deadline; draining the in-flight operation to completion before "
                          "serving the next request to avoid concurrent access to the environment",
                          operation, timeout_ms),
              TAVREL_FIELD("operation", operation), TAVREL_FIELD("timeout_ms", timeout_ms));
}

void warn_completed_after_deadline(std::string_view operation) {
  TAVREL_WARN(kServerLogTarget,
              fmt::format("{} completed after its deadline; result discarded (client already received a "
                          "timeout error)",
                          operation),
              TAVREL_FIELD("operation", operation));
}

// The caller gets only the timeout error, so this event is where the operation's own error can
// still be read, in fmt_env_error form.
void warn_failed_after_deadline(std::string_view operation, const wire::EnvError& error) {
  TAVREL_WARN(kServerLogTarget,
              fmt::format("{} failed after its deadline; error discarded (client already received a "
                          "timeout error)",
                          operation),
              TAVREL_FIELD("operation", operation), TAVREL_FIELD("error", wire::fmt_env_error(error)));
}

}  // namespace detail

}  // namespace tavrel::env
