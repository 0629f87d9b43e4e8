// The idle watcher: requests shutdown ("idle timeout") once a serve call has
// had no open client session for the idle timeout.
//
// One task per lifecycle, on the serve runtime, fed by the unbounded channel
// of SessionActivity events that the services send. It counts open sessions;
// while the count is zero it waits for the next event against a deadline of
// now plus the timeout, so any event received while idle (even an `Ended`
// that leaves the count at zero) restarts the countdown. A closed channel
// (every sending end gone, e.g. the server stopped) ends it like an elapsed
// timer; the request then has an effect only if nobody asked before.
#pragma once

#include <chrono>
#include <optional>

#include <asio.hpp>

#include "wire/lifecycle.h"
#include "wire/session_activity.h"

namespace tavrel::wire {

// The reason the watcher gives when it requests shutdown.
inline constexpr const char* kIdleTimeoutReason = "idle timeout";

// Runs the watcher loop until the idle deadline passes or `events` closes,
// then requests shutdown on `lifecycle` with "idle timeout". The event queue
// is looked at before the timer, so an event already queued when the deadline
// is noticed still counts. A timeout whose deadline lies beyond the steady
// clock's range never fires.
asio::awaitable<void> idle_watcher(std::chrono::nanoseconds idle_timeout,
                                   SessionActivityReceiver events, Lifecycle lifecycle);

// With a timeout: starts `idle_watcher` on `executor` and returns the sending
// end of its activity channel, for the service to clone per session. Without
// one: starts nothing, releases `lifecycle` and returns nullopt (the service
// then reports no activity).
std::optional<SessionActivitySender> spawn_idle_watcher(
    std::optional<std::chrono::nanoseconds> idle_timeout, Lifecycle lifecycle,
    const asio::any_io_executor& executor);

}  // namespace tavrel::wire
