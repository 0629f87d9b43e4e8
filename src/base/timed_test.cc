/*
 * Exercises race, with_timeout and the sleeps against the real steady clock. Each test passes a
 * coroutine to the fixture's run and checks the result it returns; the lambdas may capture locals
 * by reference because they finish before run hands that result back. Lower time bounds are exact,
 * while upper ones leave wide room for a slow machine.
 */
#include "base/timed.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/oneshot.h"
#include "base/test_runtime_fixture.h"

namespace tavrel::base {
namespace timed_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TimedTest = RuntimeFixture;

asio::awaitable<int> ready_value(int v) { co_return v; }

// `finished` is set only after the sleep ends normally; a cancelled sleep throws at the co_await
// and leaves it false.
asio::awaitable<int> slow_value(std::chrono::milliseconds d, int v, std::atomic<bool>* finished) {
  co_await sleep_for(d);
  finished->store(true);
  co_return v;
}

asio::awaitable<int> failing() {
  throw std::runtime_error("backend failed");
  // Never reached, but it makes the function a coroutine, so the throw happens when the operation
  // is awaited and not at the call.
  co_return 0;
}

TEST_F(TimedTest, AReadyOperationBeatsADeadlineThatHasAlreadyPassed) {
  // Repeated because a wrong order would only show now and then.
  for (int i = 0; i < 200; ++i) {
    auto won = run([]() -> asio::awaitable<bool> {
      auto r = co_await race(ready_value(1), Clock::now() - 1s);
      co_return r.finished() && r.value() == 1;
    }());
    ASSERT_TRUE(won) << "round " << i;
  }
  auto kept = run([]() -> asio::awaitable<std::expected<int, TimedOut>> {
    co_return co_await with_timeout(ready_value(2), Clock::now());
  }());
  EXPECT_EQ(kept.value(), 2);
}

TEST_F(TimedTest, TimeoutFiresOnASlowOperationAndCancelsIt) {
  std::atomic<bool> finished{false};
  auto start = Clock::now();
  auto r = run([&]() -> asio::awaitable<std::expected<int, TimedOut>> {
    // At 20ms the 10s sleep is cancelled, slow_value ends with operation_aborted, and with_timeout
    // turns that into TimedOut.
    co_return co_await with_timeout(slow_value(10s, 1, &finished), Clock::now() + 20ms);
  }());
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(TimedOut::message(), "deadline elapsed");
  EXPECT_FALSE(finished.load()) << "the cancelled sleep must not run to its end";
  // 5s lies far above the 20ms deadline and well below the 10s sleep, so passing means the sleep
  // was cut short.
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 20ms);
}

TEST_F(TimedTest, RaceHandsBackTheLateOperationToDrain) {
  std::atomic<bool> finished{false};
  auto start = Clock::now();
  auto drained = run([&]() -> asio::awaitable<int> {
    auto r = co_await race(slow_value(60ms, 7, &finished), Clock::now() + 5ms);
    // -1 cannot be mistaken for the drained value 7.
    if (r.finished()) co_return -1;
    EXPECT_FALSE(finished.load());
    co_return co_await r.late().join();  // an overrun is still awaited to its end
  }());
  EXPECT_EQ(drained, 7);
  EXPECT_TRUE(finished.load());
  EXPECT_GE(Clock::now() - start, 60ms);
}

TEST_F(TimedTest, DroppingTheLateOperationCancelsIt) {
  auto [tx, rx] = make_oneshot<int>();
  auto left = run([&]() -> asio::awaitable<bool> {
    {
      auto r = co_await race(rx.recv(), Clock::now() + 5ms);
      if (r.finished()) co_return false;
    }  // handle dropped: the pending recv is cancelled in the background
    // Gives the background cancellation time to end the recv before the receiver is used again
    // below.
    co_await sleep_for(20ms);
    co_return true;
  }());
  EXPECT_TRUE(left);
  // The cancelled recv let go of its place; the value stays for a new recv.
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_recv()->value(), 3);
}

TEST_F(TimedTest, NoDeadlineWaitsForTheOperation) {
  std::atomic<bool> finished{false};
  auto r = run([&]() -> asio::awaitable<std::expected<int, TimedOut>> {
    // With nullopt, race awaits the operation directly, without a spawned task or a timer.
    co_return co_await with_timeout(slow_value(20ms, 4, &finished), std::nullopt);
  }());
  EXPECT_EQ(r.value(), 4);
  EXPECT_TRUE(finished.load());
}

TEST_F(TimedTest, AnOperationsExceptionComesThrough) {
  auto r = run([&]() -> asio::awaitable<std::string> {
    try {
      (void)co_await with_timeout(failing(), Clock::now() + 1s);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    // Reached only if with_timeout returns normally, which makes the comparison below fail.
    co_return "no exception";
  }());
  EXPECT_EQ(r, "backend failed");
}

TEST_F(TimedTest, VoidOperationsRaceToo) {
  auto r = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto quick = co_await with_timeout(sleep_for(1ms), Clock::now() + 1s);
    // The deadline comes first here (10ms against 10s), whereas above the sleep does (1ms against
    // 1s), so both outcomes of the void overload are covered.
    auto slow = co_await with_timeout(sleep_for(10s), Clock::now() + 10ms);
    co_return std::pair{quick.has_value(), slow.has_value()};
  }());
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);
}

TEST_F(TimedTest, SleepForWaitsAtLeastTheDuration) {
  auto start = Clock::now();
  run([]() -> asio::awaitable<void> { co_await sleep_for(15ms); }());
  EXPECT_GE(Clock::now() - start, 15ms);
}

}  // namespace timed_test
}  // namespace tavrel::base
