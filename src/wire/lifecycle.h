// Lifecycle: the handle through which anything in the process asks a serve
// call to stop, and through which the server learns that it must stop.
//
// A lifecycle goes from running to stopping exactly once, through the first
// `request_shutdown`; its reason is kept and its signal stays fired.
//
// Ownership and threads: copies share one state (flag, reason, signal), and
// every member may be used from any thread or task: Python threads, the
// Ctrl+C watcher, gRPC handlers, the idle watcher. The flag swap is the only
// arbitration between racing requests; the reason is guarded by its own
// mutex and is written before the signal fires, so a task woken by the signal
// always finds the winning reason.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/cancel_signal.h"

namespace tavrel::wire {

class Lifecycle {
 public:
  // A running lifecycle: no request, no reason, signal not fired.
  Lifecycle();

  // Asks for shutdown with `reason`. True for the first request on this
  // lifecycle, which stores its reason and fires the signal; false for every
  // later one, which changes nothing (and may return before the winner has
  // fired the signal).
  bool request_shutdown(std::string reason) const;

  // Whether shutdown has been requested.
  bool shutdown_requested() const;

  // The reason of the first request, or nullopt while running.
  std::optional<std::string> shutdown_reason() const;

  // The one-shot signal fired by the first request.
  const base::CancelSignal& signal() const { return state_->signal; }

 private:
  struct State {
    std::atomic<bool> requested{false};
    mutable std::mutex reason_mutex;
    std::optional<std::string> reason;  // guarded by reason_mutex
    base::CancelSignal signal;
  };
  std::shared_ptr<State> state_;
};

// A fresh, running lifecycle.
Lifecycle lifecycle_new();

// Completes once shutdown has been requested on `lifecycle` (at once if it
// already was). Any number of tasks may wait, each independently; a wait
// honours asio cancellation.
asio::awaitable<void> lifecycle_shutdown_signal(Lifecycle lifecycle);

}  // namespace tavrel::wire
