// Waiting for a freshly started sandbox container to answer a handshake.
//
// Each attempt is one readiness probe bounded by kAttemptTimeout; between
// attempts the wait pauses kRetryDelay. The overall deadline is looked at
// only after an attempt has ended, so a wait may outlast its timeout by one
// pause and one attempt. A container that has exited or died ends the wait
// at once, and so does a server that answered but refused the handshake:
// waiting longer cannot change either.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/runtime.h"
#include "sandbox/driver_failure.h"

namespace tavrel::sandbox {

// "sandbox container exited before ready ({state line})".
std::string exited_before_ready_text(std::string_view state_line);

// The deadline a sandbox start gives the wait, counted from the moment the
// published port is known.
inline constexpr std::chrono::seconds kReadinessTimeout{30};
// The limit of one attempt.
inline constexpr std::chrono::seconds kAttemptTimeout{2};
// The pause before the next attempt.
inline constexpr std::chrono::milliseconds kRetryDelay{300};

// Probes `address` until it is ready. Failures, each a message without
// causes: "sandbox container did not respond within {} seconds" (the
// timeout's whole seconds) when the last attempt ran out of time at or
// past the deadline; "sandbox container exited before ready ({state
// line})" when Docker reports the container exited or dead; otherwise the
// text of the probe's final failure (a handshake refusal at once, any
// other failure once the deadline has passed). The container's state is
// read on `runtime`'s blocking pool; the probe and the timers run on the
// caller's executor.
asio::awaitable<std::expected<void, DriverFailure>> wait_until_ready(base::Runtime& runtime, std::string address,
                                                                     std::string container_id,
                                                                     std::chrono::nanoseconds timeout);

}  // namespace tavrel::sandbox
