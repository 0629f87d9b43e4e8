/*
 * Polls a started container until one probe succeeds. Each round runs a probe under its own time
 * limit; a failed round then looks at the container's state and the overall deadline, in an order
 * that depends on whether the probe timed out or returned an error, and sleeps before the next
 * round. Both branches build the exit message through the same helper, so its wording cannot
 * differ between them.
 */
#include "sandbox/readiness_wait.h"

#include <optional>
#include <utility>

#include "base/timed.h"
#include "sandbox/container_state.h"
#include "sandbox/readiness_probe.h"

namespace tavrel::sandbox {
std::string exited_before_ready_text(std::string_view state_line) {
  return "sandbox container exited before ready (" + std::string(state_line) + ")";
}

namespace {

DriverFailure exited_before_ready(const std::string& state_line) { return DriverFailure(exited_before_ready_text(state_line)); }

}  // namespace

asio::awaitable<std::expected<void, DriverFailure>> wait_until_ready(base::Runtime& runtime, std::string address,
                                                                     std::string container_id,
                                                                     std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  // The job owns its copy of the id: a blocking call may outlive its caller.
  auto summary_job = [id = container_id] { return stopped_container_summary(id); };
  for (;;) {
    // The attempt's limit is not cut to the overall deadline: with 30 seconds in total, an attempt
    // begun at 29.9 may run until 31.9.
    const base::Deadline attempt_deadline = Clock::now() + kAttemptTimeout;
    auto attempt = probe_readiness(address);
    auto outcome = co_await base::with_timeout(std::move(attempt), attempt_deadline);
    if (outcome && *outcome) co_return std::expected<void, DriverFailure>{};
    // An empty outer result means the time limit struck; an error inside it means the probe itself
    // ended with a failure.
    if (!outcome) {
      if (Clock::now() >= deadline) {
        // The cast truncates, so a timeout of 1500 milliseconds is reported as 1 second.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        co_return std::unexpected(
            DriverFailure("sandbox container did not respond within " + std::to_string(seconds) + " seconds"));
      }
      const std::optional<std::string> stopped = co_await runtime.run_blocking(summary_job);
      if (stopped) co_return std::unexpected(exited_before_ready(*stopped));
    } else {
      const wire::WireError& failure = outcome->error();
      // A container that is gone explains any failure better than the
      // failure itself, so its state is asked first.
      const std::optional<std::string> stopped = co_await runtime.run_blocking(summary_job);
      if (stopped) co_return std::unexpected(exited_before_ready(*stopped));
      if (is_handshake_refusal(failure) || Clock::now() >= deadline) {
        co_return std::unexpected(DriverFailure(failure.message()));
      }
    }
    co_await base::sleep_for(kRetryDelay);
  }
}

}  // namespace tavrel::sandbox
