/*
 * Exercises a coroutine mutex for arrival order, non-blocking acquisition, exclusion across awaits
 * and cancellation of a waiter. Coroutines take the lock, change plain shared data and report
 * through an unbounded channel, whose receiver tells the test body when they have finished. Locals
 * reach those coroutines by pointer, so the body has to drain the channel before it reads results
 * or returns.
 */
#include "base/async_mutex.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "base/timed.h"
#include "base/unbounded_channel.h"

namespace tavrel::base {
namespace async_mutex_test {

using namespace std::chrono_literals;
using AsyncMutexTest = RuntimeFixture;

asio::awaitable<void> record_turn(AsyncMutex* m, int id, std::vector<int>* order, UnboundedSender<int> done) {
  auto guard = co_await m->lock();
  order->push_back(id);  // guarded by the mutex under test
  co_await sleep_for(1ms);
  // Sent while guard is still held; the lock is released just after, when the coroutine ends.
  done.send(id);
}

TEST(AsyncMutexOrderTest, WaitersAreGrantedInArrivalOrder) {
  // One executor thread: spawned tasks start, and so queue on the mutex, in
  // the order they were spawned.
  auto rt = std::move(*Runtime::create({.name_prefix = "mtx", .worker_threads = 1, .blocking_threads = 1}));
  AsyncMutex m;
  std::vector<int> order;
  auto [tx, rx] = make_unbounded_channel<int>();
  auto r = rt->block_on([&]() -> asio::awaitable<void> {
    // Holding the lock first forces the five tasks to queue instead of taking it as they start.
    auto held = co_await m.lock();
    auto ex = co_await asio::this_coro::executor;
    for (int id = 1; id <= 5; ++id) asio::co_spawn(ex, record_turn(&m, id, &order, tx), asio::detached);
    co_await sleep_for(20ms);  // all five are now queued
    EXPECT_FALSE(m.try_lock().has_value()) << "a newcomer must not overtake the line";
    held.unlock();
    // One token per task: after the fifth, no task will touch order again, so it can be read
    // below.
    for (int i = 0; i < 5; ++i) (void)co_await rx.recv();
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.is_locked());
}

TEST_F(AsyncMutexTest, TryLockSucceedsOnlyWhenFree) {
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  first->unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}

// The counter is plain and its read and write are split by a suspension, so a broken lock loses
// updates: two tasks that both read 5 both write 6.
asio::awaitable<void> bump(AsyncMutex* m, int* counter, std::atomic<int>* inside, std::atomic<bool>* overlap,
                           int rounds, UnboundedSender<int> done) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await m->lock();
    // fetch_add returns the previous count, so anything but 0 means another task is inside.
    if (inside->fetch_add(1) != 0) overlap->store(true);
    int seen = *counter;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);  // hold across an await
    *counter = seen + 1;
    // Has to precede the release of guard at the end of the iteration, or the next holder could
    // see 1 and report a false overlap.
    inside->fetch_sub(1);
  }
  done.send(0);
}

TEST_F(AsyncMutexTest, ExcludesAcrossThreadsWhileHeldOverAwaits) {
  AsyncMutex m;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int t = 0; t < 8; ++t) rt_->spawn(bump(&m, &counter, &inside, &overlap, 200, tx));
  { auto gone = std::move(tx); }
  run([&]() -> asio::awaitable<void> {
    // Ends once the last task's sender is gone, which is why the test's own tx is dropped first.
    while (co_await rx.recv()) {
    }
  }());
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 8 * 200);
}

TEST_F(AsyncMutexTest, ACancelledWaiterLeavesTheLineAndNeverHoldsTheLock) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  auto timed = run([&]() -> asio::awaitable<bool> {
    // held is kept throughout, so only the 10 ms deadline can end this wait.
    auto r = co_await with_timeout(m.lock(), std::chrono::steady_clock::now() + 10ms);
    co_return r.has_value();
  }());
  EXPECT_FALSE(timed);
  EXPECT_EQ(m.waiting(), 0u) << "the cancelled waiter must leave the queue";
  held->unlock();
  EXPECT_FALSE(m.is_locked()) << "the lock must not pass to the cancelled waiter";
  EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace async_mutex_test
}  // namespace tavrel::base
