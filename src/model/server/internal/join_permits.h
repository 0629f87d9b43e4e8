// JoinPermits: the counting semaphore that bounds how many requests of one
// model Join stream are in dispatch at once.
//
// A request waiting for a permit holds no thread: waiters are queued and
// served strictly in arrival order, and a returned permit goes straight to
// the oldest waiter, so a stream's requests obtain permits in the order the
// dispatch asked for them. `available` is read by a request to report how
// many of the stream's requests are in dispatch beside it.
//
// Ownership and threads: shared by the stream's dispatch task and its
// request tasks (each permit keeps the semaphore alive); acquire and release
// may happen on any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "base/async_waiter.h"

namespace tavrel::model {

class JoinPermits;

// One held permit; returned to its semaphore when destroyed.
class JoinPermit {
 public:
  JoinPermit(JoinPermit&& other) noexcept = default;
  JoinPermit& operator=(JoinPermit&& other) noexcept;
  JoinPermit(const JoinPermit&) = delete;
  JoinPermit& operator=(const JoinPermit&) = delete;
  ~JoinPermit();

 private:
  friend class JoinPermits;
  explicit JoinPermit(std::shared_ptr<JoinPermits> permits) : permits_(std::move(permits)) {}
  std::shared_ptr<JoinPermits> permits_;  // null once moved from
};

class JoinPermits : public std::enable_shared_from_this<JoinPermits> {
 public:
  static std::shared_ptr<JoinPermits> make(std::size_t permits);

  // Waits for a permit behind everyone who asked before. A cancelled wait
  // throws operation_aborted and takes no permit.
  asio::awaitable<JoinPermit> acquire();

  // Permits nobody holds right now.
  std::size_t available() const;

  explicit JoinPermits(std::size_t permits) : available_(permits) {}

 private:
  friend class JoinPermit;
  // Hands the permit to the oldest live waiter, or puts it back.
  void release();
  void forget(const base::AsyncWaiter* waiter);

  mutable std::mutex mutex_;
  std::size_t available_;  // while waiters_ is non-empty, always 0
  std::deque<std::shared_ptr<base::AsyncWaiter>> waiters_;
};

}  // namespace tavrel::model
