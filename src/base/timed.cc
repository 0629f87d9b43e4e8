// The value-less forms of race and with_timeout, and sleeping.
#include "base/timed.h"

namespace tavrel::base {
namespace {

// Turns normal completion into a value, because RaceResult needs something to store. An exception
// leaves at the co_await, so a failed operation yields no monostate.
asio::awaitable<std::monostate> as_unit(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return std::monostate{};
}

}  // namespace

asio::awaitable<RaceResult<std::monostate>> race(asio::awaitable<void> operation, Deadline deadline) {
  // The wrapped argument is an awaitable of monostate, so this picks the header's template instead
  // of calling itself.
  co_return co_await race(as_unit(std::move(operation)), deadline);
}

asio::awaitable<std::expected<void, TimedOut>> with_timeout(asio::awaitable<void> operation, Deadline deadline) {
  auto outcome = co_await with_timeout(as_unit(std::move(operation)), deadline);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::expected<void, TimedOut>{};
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // The timer lives in the coroutine frame and so outlasts the suspended wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavrel::base
