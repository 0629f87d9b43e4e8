// Lifecycle state transitions.
#include "wire/lifecycle.h"

#include <utility>

namespace tavrel::wire {

Lifecycle::Lifecycle() : state_(std::make_shared<State>()) {}

bool Lifecycle::request_shutdown(std::string reason) const {
  if (state_->requested.exchange(true, std::memory_order_seq_cst)) return false;
  {
    std::lock_guard lock(state_->reason_mutex);
    state_->reason = std::move(reason);
  }
  // Fired only after the reason is in place: see the class comment.
  state_->signal.trigger();
  return true;
}

bool Lifecycle::shutdown_requested() const {
  return state_->requested.load(std::memory_order_seq_cst);
}

std::optional<std::string> Lifecycle::shutdown_reason() const {
  std::lock_guard lock(state_->reason_mutex);
  return state_->reason;
}

Lifecycle lifecycle_new() { return Lifecycle(); }

asio::awaitable<void> lifecycle_shutdown_signal(Lifecycle lifecycle) {
  co_await lifecycle.signal().wait();
}

}  // namespace tavrel::wire
