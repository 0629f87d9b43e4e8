// Claiming and releasing the one-session slot.
#include "env/server/internal/session_slot_guard.h"

#include <utility>

namespace tavrel::env {

std::optional<SessionSlotGuard> SessionSlotGuard::try_claim(SessionFlag session_active) {
  bool expected = false;
  // Test and set are one atomic step, so of two callers racing on a free slot just one succeeds; a
  // separate load and store could admit both.
  if (!session_active->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  return SessionSlotGuard(std::move(session_active));
}

SessionSlotGuard& SessionSlotGuard::operator=(SessionSlotGuard&& other) noexcept {
  if (this != &other) {
    // The claim held so far goes back first; overwriting flag_ alone would leave that slot taken
    // with no guard left to free it.
    release();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void SessionSlotGuard::release() noexcept {
  // A guard already released or moved from stops here, so its destructor cannot clear a flag that
  // another session has claimed since.
  if (!flag_) return;
  flag_->exchange(false, std::memory_order_acq_rel);
  flag_.reset();
}

void release_session_slot(SessionSlotGuard guard) { guard.release(); }

}  // namespace tavrel::env
