/*
 * Checks that a claim on the shared session flag belongs to one guard at a time and is given back
 * however that guard ends: explicit release, scope exit, an exception or being assigned over. Each
 * test makes its own flag and reads it directly beside the guards, so a missing or early release
 * shows up as a wrong flag value. Claims come from try_claim or are adopted from a flag that
 * already reads true.
 */
#include "env/server/internal/session_slot_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tavrel::env {
namespace session_slot_guard_test {

TEST(SessionSlotGuard, OneClaimAtATimeAndTheSlotComesBackOnRelease) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<SessionSlotGuard> first = SessionSlotGuard::try_claim(flag);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(SessionSlotGuard::try_claim(flag).has_value()) << "a second session is refused";

  // The move empties the guard but not the optional around it, so `first` still has a value and
  // holds() may be called on it below.
  release_session_slot(std::move(*first));
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(first->holds()) << "moved from";
  first.reset();
  EXPECT_FALSE(flag->load());

  EXPECT_TRUE(SessionSlotGuard::try_claim(flag).has_value()) << "free for the next session";
  EXPECT_FALSE(flag->load()) << "the temporary guard gave it back";
}

TEST(SessionSlotGuard, ReleasedWhenDroppedOrUnwound) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  { auto guard = SessionSlotGuard::try_claim(flag); }
  EXPECT_FALSE(flag->load());

  try {
    auto guard = SessionSlotGuard::try_claim(flag);
    throw std::runtime_error("session task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(flag->load());
}

TEST(SessionSlotGuard, MovingHandsTheClaimOverWithoutReleasing) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto guard = SessionSlotGuard::try_claim(flag);
  SessionSlotGuard moved = std::move(*guard);
  // Destroys the moved-from guard while `moved` keeps the claim; a release by the empty guard
  // would turn the flag false before the next check.
  guard.reset();
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(moved.holds());

  // Assigning over a holding guard releases what it held first.
  auto other_flag = std::make_shared<std::atomic<bool>>(true);
  // The adopting constructor does not touch the flag, so other_flag has to start out true to stand
  // for a claimed slot.
  moved = SessionSlotGuard(other_flag);
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(other_flag->load());
}

// A slot claimed by the caller's own compare-and-swap is adopted as it is.
TEST(SessionSlotGuard, AdoptsAnAlreadyClaimedSlot) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  { SessionSlotGuard guard(flag); }
  EXPECT_FALSE(flag->load());
}

}  // namespace session_slot_guard_test
}  // namespace tavrel::env
