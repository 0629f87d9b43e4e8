/*
 * Checks a coroutine runtime from the outside: where code runs, how failures come back, and what
 * shutdown does. The tests build their runtimes with make_runtime and enter them through block_on,
 * whose result holds either the task's value or a RuntimeError, so it is tested before it is read.
 * Thread names show whether code ran on an executor thread or on the blocking pool. Work started
 * with spawn returns nothing to the test, so it reports through an atomic flag or a channel.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/oneshot.h"
#include "base/timed.h"
#include "base/runtime_test_support.h"
#include "base/unbounded_channel.h"

namespace tavrel::base {
namespace runtime_test {

using namespace std::chrono_literals;

using runtime_test_support::current_thread_name;
using runtime_test_support::make_runtime;

TEST(RuntimeTest, BlockOnReturnsTheTaskValue) {
  auto rt = make_runtime();
  auto r = rt->block_on([]() -> asio::awaitable<int> { co_return 41 + 1; }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(RuntimeTest, TasksRunOnNamedExecutorThreads) {
  // The first 15 bytes are "tavrel-env-serv", which cuts off the worker index, so the check holds
  // whichever of the two workers runs the task.
  auto rt = make_runtime(2, "tavrel-env-server");
  auto name = rt->block_on([]() -> asio::awaitable<std::string> { co_return current_thread_name(); }());
  ASSERT_TRUE(name.has_value());
  // The platform keeps 15 bytes of a thread name.
  EXPECT_EQ(name->substr(0, 15), std::string("tavrel-env-server-0").substr(0, 15));
}

TEST(RuntimeTest, RunBlockingRunsOnThePoolAndResumesOnTheExecutor) {
  auto rt = make_runtime(2, "exec");
  struct Seen {
    std::string job_thread;
    std::string resumed_thread;
    int value = 0;
  };
  auto seen = rt->block_on([&]() -> asio::awaitable<Seen> {
    Seen s;
    // The job writes to `s` in the coroutine's frame; the coroutine is waiting meanwhile, so the
    // two never touch it at once.
    s.value = co_await rt->run_blocking([&] {
      s.job_thread = current_thread_name();
      return 7;
    });
    s.resumed_thread = current_thread_name();
    co_return s;
  }());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->value, 7);
  // Searching from position 0 backwards can match only at the start, so a result of 0 means
  // "begins with".
  EXPECT_EQ(seen->job_thread.rfind("exec-blk-", 0), 0u) << seen->job_thread;
  EXPECT_EQ(seen->resumed_thread.rfind("exec-", 0), 0u);
  // Pool names also begin with "exec-", so the check above would accept them; this one rules the
  // pool out.
  EXPECT_NE(seen->resumed_thread.rfind("exec-blk-", 0), 0u) << seen->resumed_thread;
}

TEST(RuntimeTest, RunBlockingRethrowsInTheCoroutineAndBlockOnReportsIt) {
  auto rt = make_runtime();
  auto r = rt->block_on([&]() -> asio::awaitable<void> {
    co_await rt->run_blocking([]() -> void { throw std::runtime_error("boom"); });
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, RuntimeError::Code::kTaskFailed);
  EXPECT_EQ(r.error().message(), "task failed: boom");
}

TEST(RuntimeTest, BlockOnRefusesAnExecutorThread) {
  auto rt = make_runtime();
  // A second runtime shows that the refusal depends on the calling thread belonging to some
  // runtime, not on it belonging to the one called.
  auto other = make_runtime();
  auto nested = rt->block_on([&]() -> asio::awaitable<std::string> {
    auto inner = other->block_on([]() -> asio::awaitable<int> { co_return 1; }());
    co_return inner ? std::string("ran") : inner.error().message();
  }());
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, "block_on called from a runtime thread");
}

TEST(RuntimeTest, BlockOnFromTheBlockingPoolIsAllowed) {
  auto rt = make_runtime();
  auto r = rt->block_on([&]() -> asio::awaitable<int> {
    co_return co_await rt->run_blocking([&] {
      auto inner = rt->block_on([]() -> asio::awaitable<int> { co_return 5; }());
      // -1 marks a refused or failed inner call, so the 5 below proves that the nested task ran.
      return inner.value_or(-1);
    });
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

asio::awaitable<void> throwing_task(std::atomic<bool>* reached) {
  reached->store(true);
  // The co_return below is never reached, but it makes this function a coroutine. Without it the
  // throw would happen during the call itself, in the test's thread, before spawn got a task.
  throw std::runtime_error("spawned failure");
  co_return;
}

TEST(RuntimeTest, SpawnedExceptionIsContainedAndTheRuntimeGoesOn) {
  auto rt = make_runtime();
  std::atomic<bool> reached{false};
  rt->spawn(throwing_task(&reached));
  // Waits for the spawned task to have run (and thrown) rather than betting on
  // a fixed sleep, which a slow build (ThreadSanitizer) or a loaded machine
  // can lose; then a timer still fires on the same runtime.
  auto r = rt->block_on([](std::atomic<bool>* started) -> asio::awaitable<int> {
    // The cap of 5000 rounds makes a task that never starts fail the check on `reached` instead of
    // hanging the test.
    for (int i = 0; i < 5000 && !started->load(); ++i) co_await sleep_for(1ms);
    // The flag is set before the throw, so seeing it does not yet mean that the exception was
    // raised; this pause leaves time for that.
    co_await sleep_for(5ms);
    co_return 3;
  }(&reached));
  EXPECT_TRUE(reached.load());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3);
}

TEST(RuntimeTest, ShutdownReleasesABlockedBlockOn) {
  auto rt = make_runtime();
  auto [tx, rx] = make_oneshot<int>();
  std::thread stopper([&] {
    // Gives block_on time to start waiting, since the message expected below is the one for a task
    // already under way.
    std::this_thread::sleep_for(20ms);
    rt->shutdown();
  });
  // Never sent: only the shutdown can end this wait.
  auto r = rt->block_on([&]() -> asio::awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  }());
  // After the join, shutdown has returned, so the next block_on meets a runtime that is already
  // shut down.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "runtime shut down before the task finished");
  auto after = rt->block_on([]() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, RuntimeError::Code::kShutDown);
  EXPECT_TRUE(rt->is_shut_down());
}

// `i` and `out` are taken by value, so they live in the coroutine's frame after the spawning loop
// has moved on; `out` goes away with the frame.
asio::awaitable<void> report_square(Runtime* rt, int i, UnboundedSender<int> out) {
  int sq = co_await rt->run_blocking([i] { return i * i; });
  out.send(sq);
}

TEST(RuntimeTest, ManySpawnedTasksAllReportBack) {
  auto rt = make_runtime(4);
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 200; ++i) rt->spawn(report_square(rt.get(), i, tx));
  { auto drop = std::move(tx); }  // the spawned tasks hold the only senders now
  // The loop ends when recv yields no value, which needs every sender gone; a `tx` still held by
  // the test would leave it waiting.
  auto sum = rt->block_on([&]() -> asio::awaitable<long> {
    long total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    co_return total;
  }());
  ASSERT_TRUE(sum.has_value());
  // The sum of squares from 0 to 199 is 2,646,700. Tasks may finish in any order without changing
  // it, while a lost nonzero square would.
  EXPECT_EQ(*sum, 199L * 200 * 399 / 6);
}

}  // namespace runtime_test
}  // namespace tavrel::base
