/*
 * Keeps both kinds of access in one word: the top bit marks an exclusive call, the bits below
 * count shared ones. acquire sets the mark atomically and returns a Hold, whose destructor takes
 * the same mark back.
 */
#include "python/core/access_counter.h"

namespace tavrel::python {

AccessCounter::Hold::~Hold() {
  if (counter_ == nullptr) return;
  if (mode_ == AccessMode::Shared) {
    counter_->state_.fetch_sub(1, std::memory_order_acq_rel);
  } else if (mode_ == AccessMode::Exclusive) {
    // Storing zero loses no shared count, since none can be added while the exclusive bit is set.
    counter_->state_.store(0, std::memory_order_release);
  }
}

std::expected<AccessCounter::Hold, std::string_view> AccessCounter::acquire(AccessMode mode) {
  if (mode == AccessMode::Exclusive) {
    std::uint32_t idle = 0;
    // The strong form matters: a spurious failure would refuse an idle object.
    if (!state_.compare_exchange_strong(idle, kExclusiveBit, std::memory_order_acq_rel)) {
      return std::unexpected(kAlreadyBorrowedText);
    }
    return Hold(this, mode);
  }
  if (mode == AccessMode::Shared) {
    std::uint32_t current = state_.load(std::memory_order_acquire);
    // A failed exchange reloads current, so the exclusive bit is tested afresh each round.
    do {
      if ((current & kExclusiveBit) != 0) return std::unexpected(kAlreadyMutablyBorrowedText);
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    return Hold(this, mode);
  }
  return Hold(nullptr, AccessMode::None);
}

}  // namespace tavrel::python
