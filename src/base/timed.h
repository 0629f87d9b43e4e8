// Deadlines for coroutines: racing an operation against a steady timer,
// bounding it with a timeout, and sleeping.
//
// Rule shared by every race here: the operation is looked at before the
// timer. An operation that has finished, or finishes without waiting, when
// the deadline is noticed wins; a timer firing together with a ready
// operation loses. "No deadline" (nullopt, see deadline_after_ms) never
// fires.
//
// The two shapes:
//   - race(): the deadline passing does not stop the operation; the caller
//     gets it back still running and decides (drain it with join(), cancel
//     it, or drop the handle, which cancels it in the background);
//   - with_timeout(): the deadline passing cancels the operation (asio
//     terminal cancellation) and waits for it to end, so the operation never
//     outlives the call; if it still produced a value that value is returned
//     rather than lost.
// The operation runs on a strand while raced: the caller's, when the caller
// runs on one, else a strand of the caller's executor.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "base/spawned_task.h"

namespace tavrel::base {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline passed before the operation ended.
struct TimedOut {
  static constexpr std::string_view message() { return "deadline elapsed"; }
};

// Outcome of race(): the operation's value, or the operation still running.
template <class T>
class RaceResult {
 public:
  explicit RaceResult(T value) : value_(std::move(value)) {}
  explicit RaceResult(SpawnedTask<T> late) : late_(std::move(late)) {}

  // The operation ended first (or together with the deadline).
  bool finished() const { return value_.has_value(); }
  // Only when finished().
  T& value() { return *value_; }
  // Only when !finished(): the operation, still running.
  SpawnedTask<T>& late() { return *late_; }

 private:
  std::optional<T> value_;
  std::optional<SpawnedTask<T>> late_;
};

// Runs `operation` against `deadline`. An exception of the operation is
// rethrown here when the operation finishes first.
template <class T>
asio::awaitable<RaceResult<T>> race(asio::awaitable<T> operation, Deadline deadline) {
  if (!deadline) co_return RaceResult<T>(co_await std::move(operation));
  // The caller only waits for the operation: they may share a strand.
  auto task = SpawnedTask<T>::start_beside(co_await asio::this_coro::executor, std::move(operation));
  if (co_await task.wait_until(deadline)) co_return RaceResult<T>(task.take());
  co_return RaceResult<T>(std::move(task));
}

// race() for an operation without a value.
asio::awaitable<RaceResult<std::monostate>> race(asio::awaitable<void> operation, Deadline deadline);

// The operation's value, or TimedOut once the deadline passed and the
// cancelled operation has ended without a value. Exceptions of the operation
// other than its cancellation are rethrown.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(asio::awaitable<T> operation, Deadline deadline) {
  auto raced = co_await race(std::move(operation), deadline);
  if (raced.finished()) co_return std::move(raced.value());
  auto& late = raced.late();
  late.cancel();
  co_await late.wait_until(std::nullopt);
  try {
    co_return late.take();
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return std::unexpected(TimedOut{});
}

// with_timeout() for an operation without a value.
asio::awaitable<std::expected<void, TimedOut>> with_timeout(asio::awaitable<void> operation, Deadline deadline);

// Suspends the coroutine for `duration` (never blocks a thread). Cancellable.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Suspends the coroutine until `when`. Cancellable.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

}  // namespace tavrel::base
