// Lifecycle: first request wins, its reason is the one kept, the signal fires
// once and reaches waiters with the reason already in place.
#include "wire/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "base/timed.h"

namespace tavrel::wire {
namespace lifecycle_test {

std::unique_ptr<base::Runtime> make_runtime() {
  // The wrapper returned by create holds a move-only unique_ptr, so the pointer has to be moved
  // out of it below.
  auto runtime = base::Runtime::create(base::RuntimeOptions{"lifecycle-test", 2, 1});
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

TEST(Lifecycle, StartsRunning) {
  const Lifecycle lifecycle = lifecycle_new();
  EXPECT_FALSE(lifecycle.shutdown_requested());
  EXPECT_EQ(lifecycle.shutdown_reason(), std::nullopt);
  EXPECT_FALSE(lifecycle.signal().is_triggered());
}

TEST(Lifecycle, LaterRequestsAndClonesChangeNothing) {
  const Lifecycle lifecycle = lifecycle_new();
  // Copying a Lifecycle copies its shared_ptr, so both handles reach one flag, reason and signal.
  // Both can be const because request_shutdown writes through that pointer.
  const Lifecycle clone = lifecycle;
  EXPECT_TRUE(clone.request_shutdown("ctrl_c"));
  EXPECT_FALSE(lifecycle.request_shutdown("local shutdown"));
  EXPECT_FALSE(clone.request_shutdown("drop"));
  EXPECT_TRUE(lifecycle.shutdown_requested());
  EXPECT_EQ(lifecycle.shutdown_reason(), "ctrl_c");
  EXPECT_TRUE(lifecycle.signal().is_triggered());
}

// Repeated so that both orders of the race show up; each round checks that a
// waiter woken by the signal already finds the winner's reason.
TEST(Lifecycle, TwoThreadsRaceExactlyOneWinsAndItsReasonIsKept) {
  auto runtime = make_runtime();
  for (int round = 0; round < 200; ++round) {
    const Lifecycle lifecycle = lifecycle_new();
    std::promise<std::optional<std::string>> seen_by_waiter;
    std::atomic<bool> waiting{false};
    // The lambda captures nothing: its inputs are coroutine parameters, which live in the
    // coroutine frame. The two references point at locals of this round.
    runtime->spawn([](Lifecycle l, std::promise<std::optional<std::string>>& out,
                      std::atomic<bool>& started) -> asio::awaitable<void> {
      // An asio coroutine starts suspended, so this line just builds the wait, which begins at
      // co_await after the flag is set. A request may therefore land before the wait is
      // registered, and the wait must still complete.
      auto wait = lifecycle_shutdown_signal(l);
      started = true;
      co_await std::move(wait);
      out.set_value(l.shutdown_reason());
    }(lifecycle, seen_by_waiter, waiting));
    while (!waiting) std::this_thread::yield();

    // Neither thread gets past the latch until both have arrived, which brings the two flag swaps
    // close together.
    std::latch go(2);
    bool won_a = false;
    bool won_b = false;
    std::thread a([&] {
      go.arrive_and_wait();
      won_a = lifecycle.request_shutdown("a");
    });
    std::thread b([&] {
      go.arrive_and_wait();
      won_b = lifecycle.request_shutdown("b");
    });
    // The two bools are plain because one thread writes each, and the joins order those writes
    // before the reads below.
    a.join();
    b.join();

    // Blocks until the waiter has stored the reason it saw.
    const auto seen = seen_by_waiter.get_future().get();
    ASSERT_NE(won_a, won_b) << "round " << round;
    const std::string winner = won_a ? "a" : "b";
    EXPECT_EQ(lifecycle.shutdown_reason(), winner);
    EXPECT_EQ(seen, winner) << "the woken waiter saw the winner's reason";
  }
}

TEST(Lifecycle, SignalWaitedAfterItFiredCompletesAtOnce) {
  auto runtime = make_runtime();
  const Lifecycle lifecycle = lifecycle_new();
  ASSERT_TRUE(lifecycle.request_shutdown("remote shutdown"));
  const auto waited = runtime->block_on(
      [](Lifecycle l) -> asio::awaitable<bool> {
        // The deadline is the current time, so it has passed by the time it is checked. The
        // outcome has a value if the wait finished and none if the timeout won.
        auto outcome = co_await base::with_timeout(lifecycle_shutdown_signal(l),
                                                   std::chrono::steady_clock::now());
        co_return outcome.has_value();
      }(lifecycle));
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(*waited) << "a fired signal wins even against a deadline already reached";
}

}  // namespace lifecycle_test
}  // namespace tavrel::wire
