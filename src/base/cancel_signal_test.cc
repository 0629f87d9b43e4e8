/*
 * Runs a cancel signal through three situations: fired by racing threads while coroutines wait on
 * it, fired before the wait begins, and left alone while a wait times out. The first counts
 * wake-ups through a channel, whose closing tells the test that the waiters are done. The other
 * two bound the wait with a deadline and check whether a result came back in time.
 */
#include "base/cancel_signal.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "base/timed.h"
#include "base/unbounded_channel.h"

namespace tavrel::base {
namespace cancel_signal_test {

using namespace std::chrono_literals;
using CancelSignalTest = RuntimeFixture;

// Arguments are taken by value, so the coroutine frame owns its sender and keeps the channel open
// while it waits.
asio::awaitable<void> wait_and_report(CancelSignal signal, int id, UnboundedSender<int> out) {
  co_await signal.wait();
  out.send(id);
}

TEST_F(CancelSignalTest, TriggerFromAnotherThreadWakesEveryWaiterOnce) {
  CancelSignal signal;
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 10; ++i) rt_->spawn(wait_and_report(signal, i, tx));
  { auto gone = std::move(tx); }
  std::atomic<int> winners{0};
  std::vector<std::thread> triggers;
  for (int t = 0; t < 4; ++t) {
    triggers.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      if (signal.trigger()) ++winners;
    });
  }
  // The loop ends at nullopt, once the last sender is gone, so the test's own tx had to be dropped
  // first.
  auto woken = run([&]() -> asio::awaitable<int> {
    int n = 0;
    while (co_await rx.recv()) ++n;
    co_return n;
  }());
  for (auto& t : triggers) t.join();
  EXPECT_EQ(woken, 10);
  EXPECT_EQ(winners.load(), 1) << "exactly one trigger call fires the signal";
  EXPECT_TRUE(signal.is_triggered());
}

TEST_F(CancelSignalTest, WaitAfterTheSignalFiredCompletesAtOnce) {
  CancelSignal signal;
  EXPECT_FALSE(signal.is_triggered());
  EXPECT_TRUE(signal.trigger());
  EXPECT_FALSE(signal.trigger());
  auto copy = signal;  // copies share the signal
  auto done = run([&]() -> asio::awaitable<bool> {
    // A wait that missed the earlier trigger would yield no value after 1 s instead of hanging.
    auto r = co_await with_timeout(copy.wait(), std::chrono::steady_clock::now() + 1s);
    co_return r.has_value();
  }());
  EXPECT_TRUE(done);
}

TEST_F(CancelSignalTest, ATimedOutWaitDoesNotFireOrLingerInTheSignal) {
  CancelSignal signal;
  auto done = run([&]() -> asio::awaitable<bool> {
    auto r = co_await with_timeout(signal.wait(), std::chrono::steady_clock::now() + 10ms);
    co_return r.has_value();
  }());
  EXPECT_FALSE(done);
  EXPECT_FALSE(signal.is_triggered());
  EXPECT_TRUE(signal.trigger());
}

}  // namespace cancel_signal_test
}  // namespace tavrel::base
