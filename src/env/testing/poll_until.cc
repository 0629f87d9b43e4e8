/*
 * Runs a caller's predicate from a coroutine, checking the deadline after a false answer, so a
 * condition that already holds returns true without sleeping.
 */
#include "env/testing/poll_until.h"

#include <chrono>
#include <utility>

#include "base/timed.h"

namespace tavrel::env::testing {

asio::awaitable<bool> poll_until(std::function<bool()> holds) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    co_await base::sleep_for(5ms);
  }
  co_return true;
}

}  // namespace tavrel::env::testing
