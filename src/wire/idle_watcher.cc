// Idle watcher loop and spawning.
#include "wire/idle_watcher.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "base/task_strand.h"
#include <variant>

#include "base/saturating_time.h"
#include "base/timed.h"

namespace tavrel::wire {
namespace {

std::uint64_t apply(std::uint64_t open_sessions, SessionActivity event) {
  switch (event) {
    case SessionActivity::Started:
      return open_sessions == std::numeric_limits<std::uint64_t>::max() ? open_sessions
                                                                         : open_sessions + 1;
    case SessionActivity::Ended:
      return open_sessions == 0 ? 0 : open_sessions - 1;
  }
  return open_sessions;
}

}  // namespace

asio::awaitable<void> idle_watcher(std::chrono::nanoseconds idle_timeout,
                                   SessionActivityReceiver events, Lifecycle lifecycle) {
  std::uint64_t open_sessions = 0;
  for (;;) {
    if (open_sessions > 0) {
      const auto event = co_await events.recv();
      if (!event) break;
      open_sessions = apply(open_sessions, *event);
      continue;
    }
    const auto deadline = base::deadline_after(idle_timeout);
    // race() looks at the receive before the timer, so an event that is
    // already queued when the deadline is noticed still restarts the count.
    auto raced = co_await base::race(events.recv(), deadline);
    if (!raced.finished()) break;  // the late receive is cancelled with its handle
    const auto& event = raced.value();
    if (!event) break;
    open_sessions = apply(open_sessions, *event);
  }
  lifecycle.request_shutdown(kIdleTimeoutReason);
}

std::optional<SessionActivitySender> spawn_idle_watcher(
    std::optional<std::chrono::nanoseconds> idle_timeout, Lifecycle lifecycle,
    const asio::any_io_executor& executor) {
  if (!idle_timeout) return std::nullopt;
  auto [sender, receiver] = base::make_unbounded_channel<SessionActivity>();
  asio::co_spawn(base::task_strand(executor), idle_watcher(*idle_timeout, std::move(receiver), std::move(lifecycle)),
                 [](std::exception_ptr) {
                   // Only a runtime being torn down interrupts the watcher;
                   // there is nobody left to ask for shutdown then.
                 });
  return std::move(sender);
}

}  // namespace tavrel::wire
