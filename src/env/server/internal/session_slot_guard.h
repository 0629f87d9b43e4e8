// SessionSlotGuard: the one-session slot of an environment service, held by
// the Join session that claimed it.
//
// The service admits one Join session at a time through an atomic flag
// shared between the service and its sessions. The guard owns one claim of
// that flag and gives it back exactly once, whichever way the session ends:
// normal end, drop of the session task at a suspension point, unwinding, or
// a task that never started. Move-only; a moved-from guard holds nothing.
//
// Threads: the flag is touched only by atomic operations, so guards may be
// created, moved and released on any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace tavrel::env {

using SessionFlag = std::shared_ptr<std::atomic<bool>>;

class SessionSlotGuard {
 public:
  // Claims the slot by compare-and-swap (false → true): the guard, or
  // nullopt when another session holds it.
  static std::optional<SessionSlotGuard> try_claim(SessionFlag session_active);

  // Adopts a slot the caller has already claimed on `session_active`.
  explicit SessionSlotGuard(SessionFlag session_active) : flag_(std::move(session_active)) {}

  SessionSlotGuard(SessionSlotGuard&& other) noexcept = default;
  SessionSlotGuard& operator=(SessionSlotGuard&& other) noexcept;
  SessionSlotGuard(const SessionSlotGuard&) = delete;
  SessionSlotGuard& operator=(const SessionSlotGuard&) = delete;
  // Releases the slot if the guard still holds it.
  ~SessionSlotGuard() { release(); }

  // True until the slot has been given back (or the guard moved from).
  bool holds() const { return flag_ != nullptr; }

 private:
  friend void release_session_slot(SessionSlotGuard guard);
  void release() noexcept;

  SessionFlag flag_;  // null once released or moved from
};

// Gives the slot back now: stores false into the flag by an atomic exchange.
// Consumes the guard, so it cannot run twice.
void release_session_slot(SessionSlotGuard guard);

}  // namespace tavrel::env
