// SpawnedTask: its handle (join, a missed deadline, dropping it), and the
// task waited on from a plain thread: block_on(wait_until(tick)) in a
// loop, the way a blocking caller polls an operation while it checks for
// interrupts between ticks, with the operation ending every which way
// around the tick.
#include "base/spawned_task.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_span.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "base/span_executor.h"
#include "base/timed.h"

namespace tavrel::base {
namespace spawned_task_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How an operation reaches its end: the thread that resumes it is the one
// that later wakes the waiting caller.
enum class Ending {
  Immediately,     // without suspending, often before the first wait
  AfterTimer,      // an executor thread, from the timer queue
  FromPlainThread, // a thread of no runtime sends what it awaits (as gRPC's do)
  FromBlockingPool // run_blocking's pool posts its resumption
};

// The plain threads that end operations, joined before their runtime goes:
// such a thread can still be dropping its copy of the awaiting coroutine's
// executor (a strand) after that coroutine has resumed and finished, and a
// strand must not outlive its io_context.
class PlainSenders {
 public:
  template <class F>
  void start(F&& body) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::forward<F>(body));
  }
  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }
  ~PlainSenders() { join_all(); }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

asio::awaitable<int> operation(Runtime* rt, PlainSenders* senders, Ending ending, std::chrono::microseconds delay,
                               int value) {
  switch (ending) {
    case Ending::Immediately:
      break;
    case Ending::AfterTimer:
      co_await sleep_for(delay);
      break;
    case Ending::FromPlainThread: {
      auto [tx, rx] = make_oneshot<int>();
      senders->start([tx = std::move(tx), delay, value]() mutable {
        std::this_thread::sleep_for(delay);
        tx.send(value);
      });
      auto got = co_await rx.recv();
      if (!got || *got != value) throw std::runtime_error("oneshot lost its value");
      break;
    }
    case Ending::FromBlockingPool:
      co_await rt->run_blocking([delay] { std::this_thread::sleep_for(delay); });
      break;
  }
  co_return value;
}

struct PollCase {
  const char* name;
  Ending ending;
  std::chrono::microseconds tick;  // 0: every deadline has already passed
  std::size_t workers;
  bool in_span = false;  // started on a span-wrapped executor, as the clients' calls are
  std::size_t pollers = 1;  // plain threads polling their own operations at once
};

// One round: start the operation, then poll it from this (plain) thread
// until it has ended.
void poll_one(Runtime& rt, PlainSenders& senders, const PollCase& c, std::chrono::microseconds delay, int value) {
  auto executor = c.in_span ? span_executor(rt.executor(), log::Span::create(log::Level::Info, "tavrel::test", "poll"))
                            : rt.executor();
  auto task = SpawnedTask<int>::start(executor, operation(&rt, &senders, c.ending, delay, value));
  for (;;) {
    auto done = rt.block_on(task.wait_until(Clock::now() + c.tick));
    if (!done) throw std::runtime_error("block_on failed: " + done.error().message());
    if (*done) break;
  }
  if (!task.finished()) throw std::runtime_error("wait_until said finished, the task says not");
  if (task.take() != value) throw std::runtime_error("wrong value");
}

TEST(SpawnedTaskTest, APlainThreadPollingWithATickSeesEveryEnd) {
  const PollCase cases[] = {
      {"immediate end, past deadlines", Ending::Immediately, 0us, 2},
      {"timer end around a 1 ms tick", Ending::AfterTimer, 1000us, 2},
      {"timer end, past deadlines", Ending::AfterTimer, 0us, 4},
      {"plain-thread end around a 1 ms tick", Ending::FromPlainThread, 1000us, 2},
      {"plain-thread end, one executor thread", Ending::FromPlainThread, 500us, 1},
      {"blocking-pool end around a 1 ms tick", Ending::FromBlockingPool, 1000us, 4},
      {"timer end in a span, 1 ms tick", Ending::AfterTimer, 1000us, 2, true},
      {"plain-thread end in a span, past deadlines", Ending::FromPlainThread, 0us, 2, true},
      {"four pollers on one runtime, timer ends", Ending::AfterTimer, 1000us, 2, false, 4},
      {"four pollers on one runtime, plain-thread ends", Ending::FromPlainThread, 500us, 2, true, 4},
  };
  const auto seed = static_cast<std::uint32_t>(std::random_device{}());
  std::printf("SpawnedTaskTest seed %u\n", seed);
  constexpr int kRounds = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    auto created = Runtime::create({.name_prefix = "st-test", .worker_threads = c.workers, .blocking_threads = 2});
    ASSERT_TRUE(created.has_value());
    std::unique_ptr<Runtime> rt = std::move(*created);
    PlainSenders senders;
    // The rounds run on threads of their own, so that a wait that never
    // ends is reported (and released by shutting the runtime down) instead
    // of hanging the suite.
    std::vector<std::promise<std::string>> outcomes(c.pollers);
    std::vector<std::thread> pollers;
    for (std::size_t p = 0; p < c.pollers; ++p) {
      pollers.emplace_back([&, p] {
        std::mt19937 random(seed + static_cast<std::uint32_t>(p));
        std::uniform_int_distribution<int> delay_us(0, 1500);
        try {
          for (int round = 0; round < kRounds; ++round) {
            poll_one(*rt, senders, c, std::chrono::microseconds(delay_us(random)), round);
          }
          outcomes[p].set_value("");
        } catch (const std::exception& e) {
          outcomes[p].set_value(e.what());
        }
      });
    }
    const auto give_up = Clock::now() + 20s;
    bool ended = true;
    std::vector<std::future<std::string>> results;
    for (auto& outcome : outcomes) results.push_back(outcome.get_future());
    for (auto& result : results) ended = ended && result.wait_until(give_up) == std::future_status::ready;
    if (!ended) rt->shutdown();
    for (auto& poller : pollers) poller.join();
    senders.join_all();
    ASSERT_TRUE(ended) << "a wait never returned";
    for (auto& result : results) EXPECT_EQ(result.get(), "");
  }
}

// The handle itself: what join, a deadline and dropping it do.
class SpawnedTaskHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create({.name_prefix = "spawned", .worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(rt.has_value());
    runtime_ = std::move(*rt);
  }
  asio::any_io_executor executor() { return runtime_->context().get_executor(); }

  std::unique_ptr<Runtime> runtime_;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST_F(SpawnedTaskHandleTest, JoinGivesTheValueOrRethrowsWhatTheOperationThrew) {
  struct Case {
    std::string name;
    bool throws;
  };
  for (const auto& c : {Case{"value", false}, Case{"exception", true}}) {
    SCOPED_TRACE(c.name);
    auto outcome = runtime_->block_on([&]() -> asio::awaitable<std::string> {
      auto task = SpawnedTask<int>::start(executor(), [](bool throws) -> asio::awaitable<int> {
        co_await pause(5ms);
        if (throws) throw std::runtime_error("operation failed");
        co_return 7;
      }(c.throws));
      try {
        const int v = co_await task.join();
        co_return std::to_string(v);
      } catch (const std::runtime_error& e) {
        co_return std::string(e.what());
      }
    }());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.throws ? "operation failed" : "7");
  }
}

TEST_F(SpawnedTaskHandleTest, AMissedDeadlineLeavesTheOperationRunningToBeJoinedLater) {
  auto outcome = runtime_->block_on([&]() -> asio::awaitable<std::pair<bool, int>> {
    auto task = SpawnedTask<int>::start(executor(), []() -> asio::awaitable<int> {
      co_await pause(50ms);
      co_return 3;
    }());
    const bool in_time = co_await task.wait_until(std::chrono::steady_clock::now() + 5ms);
    const int v = co_await task.join();
    co_return std::pair{in_time, v};
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->first);
  EXPECT_EQ(outcome->second, 3);
}

TEST_F(SpawnedTaskHandleTest, AnEndedOperationCountsAsFinishedWithoutWaiting) {
  auto outcome = runtime_->block_on([&]() -> asio::awaitable<bool> {
    auto task = SpawnedTask<int>::start(executor(), []() -> asio::awaitable<int> { co_return 1; }());
    co_await pause(10ms);
    co_return co_await task.wait_until(std::chrono::steady_clock::now() - 1s);
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
}

// Dropping the handle cancels the operation; one that ignores the
// cancellation still runs to its end after the handle is gone, and must find
// everything it was started with alive (ASan sees it otherwise).
TEST_F(SpawnedTaskHandleTest, ADroppedHandleCancelsAndAnOperationIgnoringItEndsSafely) {
  struct Result {
    bool cancelled_seen = false;
    bool ran_to_end = false;
  };
  for (const bool ignores : {false, true}) {
    SCOPED_TRACE(ignores ? "ignores cancellation" : "honours cancellation");
    auto ended = std::make_shared<std::promise<Result>>();
    auto dropped = runtime_->block_on([&]() -> asio::awaitable<void> {
      auto task = SpawnedTask<int>::start(executor(), [](bool ignores, std::shared_ptr<std::promise<Result>> ended)
                                                          -> asio::awaitable<int> {
        Result r;
        if (ignores) co_await asio::this_coro::throw_if_cancelled(false);
        try {
          for (int i = 0; i < 3; ++i) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // On a loaded machine the handle may be dropped before the first
            // wait began; that cancellation reached no timer but is kept in
            // the coroutine's state.
            const auto state = co_await asio::this_coro::cancellation_state;
            if (ec == asio::error::operation_aborted || state.cancelled() != asio::cancellation_type::none) {
              r.cancelled_seen = true;
            }
          }
          r.ran_to_end = true;
        } catch (const asio::system_error&) {
          r.cancelled_seen = true;
        }
        ended->set_value(r);
        co_return 0;
      }(ignores, ended));
      co_await pause(5ms);
    }());
    ASSERT_TRUE(dropped.has_value());
    auto future = ended->get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const Result r = future.get();
    EXPECT_TRUE(r.cancelled_seen);
    EXPECT_EQ(r.ran_to_end, ignores);
  }
}

}  // namespace spawned_task_test
}  // namespace tavrel::base
