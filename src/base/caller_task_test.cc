// CallerTask, block_on_caller and the CallerLoop under them: the caller's
// thread runs its task, completions from other threads reach it, tasks
// spawned from it outlive the call, a task run in slices goes on between
// them, and shutdown still ends every wait.
#include "base/caller_task.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_span.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "base/runtime_test_support.h"
#include "base/task_strand.h"
#include "base/timed.h"
#include "base/unbounded_channel.h"

namespace tavrel::base {
namespace caller_task_test {

using namespace std::chrono_literals;

using runtime_test_support::current_thread_name;
using runtime_test_support::make_runtime;

TEST(BlockOnCallerTest, TheCallingThreadRunsTheTaskAndItsResumptions) {
  auto rt = make_runtime();
  const auto caller = std::this_thread::get_id();
  struct Seen {
    bool started_here = false;
    std::string job_thread;
    bool resumed_here = false;  // after run_blocking
    bool after_timer_here = false;
    bool after_foreign_send_here = false;
    int value = 0;
  };
  auto [tx, rx] = make_oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(9);
  });
  auto seen = block_on_caller(*rt, [&]() -> asio::awaitable<Seen> {
    Seen s;
    s.started_here = std::this_thread::get_id() == caller;
    s.value = co_await rt->run_blocking([&] {
      s.job_thread = current_thread_name();
      return 7;
    });
    s.resumed_here = std::this_thread::get_id() == caller;
    co_await sleep_for(1ms);
    s.after_timer_here = std::this_thread::get_id() == caller;
    auto sent = co_await rx.recv();
    s.after_foreign_send_here = std::this_thread::get_id() == caller;
    s.value += sent.value_or(-100);
    co_return s;
  }());
  sender.join();
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_TRUE(seen->started_here);
  EXPECT_EQ(seen->job_thread.rfind("rt-test-blk-", 0), 0u) << seen->job_thread;
  EXPECT_TRUE(seen->resumed_here);
  EXPECT_TRUE(seen->after_timer_here);
  EXPECT_TRUE(seen->after_foreign_send_here);
  EXPECT_EQ(seen->value, 16);

  auto failed = block_on_caller(*rt, []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "task failed: boom");
  auto unit = block_on_caller(*rt, []() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(unit.has_value());
}

TEST(BlockOnCallerTest, RefusedWhereWaitingWouldStallATaskAndAllowedOnTheBlockingPool) {
  auto rt = make_runtime();
  const std::string refused = "block_on called from a runtime thread";
  // On an executor thread, and inside a task the caller itself runs: the
  // thread would wait for handlers only it can run.
  auto on_executor = rt->block_on([&]() -> asio::awaitable<std::string> {
    auto inner = block_on_caller(*rt, []() -> asio::awaitable<int> { co_return 1; }());
    co_return inner ? std::string("ran") : inner.error().message();
  }());
  ASSERT_TRUE(on_executor.has_value());
  EXPECT_EQ(*on_executor, refused);
  auto nested = block_on_caller(*rt, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto caller = block_on_caller(*rt, []() -> asio::awaitable<int> { co_return 1; }());
    auto plain = rt->block_on([]() -> asio::awaitable<int> { co_return 1; }());
    co_return std::vector<std::string>{caller ? "ran" : caller.error().message(),
                                       plain ? "ran" : plain.error().message()};
  }());
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, (std::vector<std::string>{refused, refused}));
  auto from_pool = block_on_caller(*rt, [&]() -> asio::awaitable<int> {
    co_return co_await rt->run_blocking([&] {
      auto inner = block_on_caller(*rt, []() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 5;
      }());
      return inner.value_or(-1);
    });
  }());
  ASSERT_TRUE(from_pool.has_value());
  EXPECT_EQ(*from_pool, 5);
}

TEST(BlockOnCallerTest, ADeadlineCancelsAWaitTheCallerRuns) {
  auto rt = make_runtime();
  auto [tx, rx] = make_oneshot<int>();
  auto timed = block_on_caller(*rt, [&]() -> asio::awaitable<std::string> {
    auto wait = rx.recv();
    auto outcome = co_await with_timeout(std::move(wait), std::chrono::steady_clock::now() + 5ms);
    co_return outcome ? std::string("value") : std::string(TimedOut::message());
  }());
  ASSERT_TRUE(timed.has_value()) << timed.error().message();
  EXPECT_EQ(*timed, "deadline elapsed");
  // The cancelled wait left the one-shot and took nothing: a value sent
  // now is the next wait's.
  EXPECT_TRUE(tx.send(1));
  auto later = block_on_caller(*rt, [&]() -> asio::awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  }());
  EXPECT_EQ(later.value_or(-2), 1);
}

// Answers each request with the request plus one and the name of the thread
// that handled it, until the requests end.
asio::awaitable<void> echo_pump(UnboundedReceiver<int> requests,
                                UnboundedSender<std::pair<int, std::string>> replies) {
  while (auto request = co_await requests.recv()) replies.send({*request + 1, current_thread_name()});
}

TEST(BlockOnCallerTest, ATaskSpawnedFromTheCallOutlivesItAndRunsWhereItsCallerWaits) {
  auto rt = make_runtime();
  auto [request_tx, request_rx] = make_unbounded_channel<int>();
  auto [reply_tx, reply_rx] = make_unbounded_channel<std::pair<int, std::string>>();
  // Spawned as a stream's reply pump is: on a strand of the call's executor.
  auto spawned = block_on_caller(*rt, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(task_strand(executor), echo_pump(std::move(request_rx), std::move(reply_tx)), asio::detached);
  }());
  ASSERT_TRUE(spawned.has_value());

  // No call runs now: the pump is served by the executor threads.
  request_tx.send(1);
  auto between = rt->block_on([&]() -> asio::awaitable<std::pair<int, std::string>> {
    auto reply = co_await reply_rx.recv();
    co_return reply.value_or(std::pair<int, std::string>{-1, ""});
  }());
  ASSERT_TRUE(between.has_value());
  EXPECT_EQ(between->first, 2);
  EXPECT_EQ(between->second.rfind("rt-test-", 0), 0u) << between->second;

  // During the next call from the same thread, the caller runs it.
  const std::string caller_name = current_thread_name();
  auto during = block_on_caller(*rt, [&]() -> asio::awaitable<std::pair<int, std::string>> {
    request_tx.send(10);
    auto reply = co_await reply_rx.recv();
    co_return reply.value_or(std::pair<int, std::string>{-1, ""});
  }());
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->first, 11);
  EXPECT_EQ(during->second, caller_name);

  // From another thread the pump still answers (through the executor).
  std::thread other([&] {
    auto reply = block_on_caller(*rt, [&]() -> asio::awaitable<int> {
      request_tx.send(20);
      auto r = co_await reply_rx.recv();
      co_return r ? r->first : -1;
    }());
    EXPECT_EQ(reply.value_or(-2), 21);
  });
  other.join();
  { auto ended = std::move(request_tx); }
}

TEST(BlockOnCallerTest, CallsFromSeveralThreadsAtOnce) {
  auto rt = make_runtime(2);
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  // One server task on the executor; each thread's calls hand it a request
  // with a one-shot for the answer, as clients of a shared service do.
  auto [request_tx, request_rx] = make_unbounded_channel<std::pair<int, OneshotSender<int>>>();
  rt->spawn([](UnboundedReceiver<std::pair<int, OneshotSender<int>>> requests) -> asio::awaitable<void> {
    while (auto request = co_await requests.recv()) request->second.send(request->first * 2);
  }(std::move(request_rx)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int n = t * 1000 + i;
        auto doubled = block_on_caller(*rt, [&]() -> asio::awaitable<int> {
          auto [tx, rx] = make_oneshot<int>();
          request_tx.send({n, std::move(tx)});
          auto answer = co_await rx.recv();
          co_return answer.value_or(-1);
        }());
        if (!doubled || *doubled != 2 * n) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  { auto ended = std::move(request_tx); }
}

TEST(BlockOnCallerTest, ShutdownReleasesABlockedCallerAndLaterCallsAreRefused) {
  auto rt = make_runtime();
  auto [tx, rx] = make_oneshot<int>();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    rt->shutdown();
  });
  // Never sent: only the shutdown can end this wait. The abandoned task is
  // released with the runtime.
  auto r = block_on_caller(*rt, [&]() -> asio::awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  }());
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "runtime shut down before the task finished");
  auto after = block_on_caller(*rt, []() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, RuntimeError::Code::kShutDown);
}

TEST(BlockOnCallerTest, AThreadMovingToAnotherRuntimeLeavesTheFirstOnesTasksRunning) {
  auto first = make_runtime();
  auto second = make_runtime();
  auto [request_tx, request_rx] = make_unbounded_channel<int>();
  auto [reply_tx, reply_rx] = make_unbounded_channel<std::pair<int, std::string>>();
  auto spawned = block_on_caller(*first, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(task_strand(executor), echo_pump(std::move(request_rx), std::move(reply_tx)), asio::detached);
  }());
  ASSERT_TRUE(spawned.has_value());
  // This thread now waits on the second runtime; the first one's pump is
  // served by the first one's executor threads meanwhile.
  auto on_second = block_on_caller(*second, [&]() -> asio::awaitable<int> {
    request_tx.send(3);
    auto reply = co_await reply_rx.recv();
    co_return reply ? reply->first : -1;
  }());
  EXPECT_EQ(on_second.value_or(-2), 4);
  { auto ended = std::move(request_tx); }
  // The first runtime goes first: its thread that answered may still hold
  // a copy of the second one's executor for a moment after handing the
  // reply over, and an executor must not outlive its context.
  first.reset();
  second.reset();
}

// ---- slices: the thread gives the task back at a deadline and resumes it

// A waiter standing in for a completion queue: counts what the loop asks.
class CountingWaiter final : public CallerLoopWaiter {
 public:
  void wait(std::optional<Clock::time_point> until) override {
    std::unique_lock lock(mutex_);
    ++waits_;
    if (until) {
      woken_cv_.wait_until(lock, *until, [this] { return woken_; });
    } else {
      woken_cv_.wait(lock, [this] { return woken_; });
    }
    woken_ = false;
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    ++wakes_;
    woken_ = true;
    woken_cv_.notify_one();
  }
  int wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_cv_;
  bool woken_ = false;
  int waits_ = 0;
  int wakes_ = 0;
};

TEST(CallerLoopTest, AWaiterSleepsForTheLoopAndBlockingJobsRunInlineOnlyWhereAsked) {
  auto rt = make_runtime();
  asio::io_context context;
  for (bool inline_jobs : {false, true}) {
    SCOPED_TRACE(inline_jobs ? "inline" : "pool");
    CountingWaiter waiter;
    auto* loop = new CallerLoop(context);
    auto executor = CallerLoopExecutor::adopt(loop);
    loop->set_waiter(&waiter);
    loop->set_blocking_inline(inline_jobs);
    loop->begin();
    CallerLoop::Completion done;
    const auto driver = std::this_thread::get_id();
    std::thread::id job_thread;
    bool job_counted_as_executor = true;
    bool resumed_on_driver = false;
    int received = 0;
    auto [tx, rx] = make_oneshot<int>();
    asio::co_spawn(
        task_strand(asio::any_io_executor(executor)),
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          auto value = co_await rx.recv();
          received = value ? *value : -1;
          co_await rt->run_blocking([&] {
            job_thread = std::this_thread::get_id();
            job_counted_as_executor = Runtime::on_executor_thread();
          });
          resumed_on_driver = std::this_thread::get_id() == driver;
          loop->finish(done);
        },
        asio::detached);
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      tx.send(5);
    });
    EXPECT_EQ(loop->drive(done), CallerLoop::DriveEnd::kFinished);
    loop->release();
    sender.join();
    EXPECT_EQ(received, 5);
    // The send from the other thread woke the driver through the waiter.
    EXPECT_GE(waiter.wakes(), 1);
    EXPECT_EQ(job_thread == driver, inline_jobs);
    // An inline job is not a handler of the loop: it may block_on.
    EXPECT_FALSE(job_counted_as_executor);
    EXPECT_TRUE(resumed_on_driver);
  }
}

TEST(CallerTaskTest, ATaskRunInSlicesGoesOnBetweenThemAndMayEndThere) {
  auto rt = make_runtime();
  const std::string caller_name = current_thread_name();
  struct Seen {
    std::string first_resumed_on;
    std::string second_resumed_on;
    int total = 0;
  };
  auto [first_tx, first_rx] = make_oneshot<int>();
  auto [second_tx, second_rx] = make_oneshot<int>();
  // The coroutine's lambda outlives the task: a CallerTask keeps running it
  // after the statement that made it.
  const auto body = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    seen.total = (co_await first_rx.recv()).value_or(-100);
    seen.first_resumed_on = current_thread_name();
    seen.total += (co_await second_rx.recv()).value_or(-1000);
    seen.second_resumed_on = current_thread_name();
    co_return seen;
  };
  CallerTask<Seen> task(*rt, body());
  auto slice = task.run_until(std::chrono::steady_clock::now() + 5ms);
  ASSERT_TRUE(slice.has_value()) << slice.error().message();
  EXPECT_FALSE(*slice);
  // Sent while nobody drives: the task resumes on an executor thread.
  first_tx.send(1);
  std::this_thread::sleep_for(20ms);
  // Sent from another thread while the caller drives: the caller resumes it.
  std::thread sender([tx = std::move(second_tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(2);
  });
  slice = task.run_until(std::chrono::steady_clock::now() + 10s);
  sender.join();
  ASSERT_TRUE(slice.has_value()) << slice.error().message();
  EXPECT_TRUE(*slice);
  EXPECT_TRUE(task.ended());
  auto seen = task.take();
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_EQ(seen->total, 3);
  EXPECT_EQ(seen->first_resumed_on.rfind("rt-test-", 0), 0u) << seen->first_resumed_on;
  EXPECT_EQ(seen->second_resumed_on, caller_name);

  // A task that ends entirely between two slices, with nobody driving:
  // the next slice sees its end at once.
  auto [late_tx, late_rx] = make_oneshot<int>();
  const auto ends_alone_body = [&]() -> asio::awaitable<int> { co_return (co_await late_rx.recv()).value_or(-1); };
  CallerTask<int> ends_alone(*rt, ends_alone_body());
  ASSERT_FALSE(ends_alone.run_until(std::chrono::steady_clock::now() + 1ms).value_or(true));
  late_tx.send(5);
  std::this_thread::sleep_for(20ms);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ends_alone.run_until(before + 10s).value_or(false));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(ends_alone.take().value_or(-2), 5);
}

TEST(CallerTaskTest, BlockingJobsRunOnTheCallerOnlyInTheSlicesOfATaskThatAsks) {
  auto rt = make_runtime();
  const std::string caller_name = current_thread_name();
  // Where the task's two jobs ran: the first in its slice, the second after
  // a resumption that came while nobody drove.
  struct Seen {
    std::string in_slice, between_slices;
  };
  auto [tx, rx] = make_oneshot<int>();
  const auto body = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    seen.in_slice = co_await rt->run_blocking([] { return current_thread_name(); });
    (void)co_await rx.recv();
    seen.between_slices = co_await rt->run_blocking([] { return current_thread_name(); });
    co_return seen;
  };
  CallerTask<Seen> task(*rt, body());
  task.set_blocking_inline(true);
  ASSERT_FALSE(task.run_until(std::chrono::steady_clock::now() + 20ms).value_or(true));
  tx.send(1);
  ASSERT_TRUE(task.run_until(std::chrono::steady_clock::now() + 10s).value_or(false));
  auto seen = task.take();
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_EQ(seen->in_slice, caller_name);
  EXPECT_EQ(seen->between_slices.rfind("rt-test-blk", 0), 0u) << seen->between_slices;

  // The setting was the task's: the next task this thread runs on the same
  // runtime hands its jobs to the pool again.
  auto plain = block_on_caller(*rt, [&]() -> asio::awaitable<std::string> {
    co_return co_await rt->run_blocking([] { return current_thread_name(); });
  }());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->rfind("rt-test-blk", 0), 0u) << *plain;
}

// A job run inline holds the thread its deadline would be noticed on, so
// the wait only sees it once the job is over; a job that ran past the
// deadline still loses, as it does on the pool, and one within it wins.
TEST(CallerTaskTest, AnInlineJobPastItsRacesDeadlineLosesTheRace) {
  auto rt = make_runtime();
  struct Case {
    const char* why;
    std::chrono::milliseconds job, timeout;
    bool in_time;
  };
  const Case cases[] = {
      {"job past the deadline", 150ms, 20ms, false},
      {"job well within the deadline", 1ms, 10s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto body = [&]() -> asio::awaitable<std::pair<bool, int>> {
      auto raced = co_await race(rt->run_blocking([&] {
                                   std::this_thread::sleep_for(c.job);
                                   return 7;
                                 }),
                                 std::chrono::steady_clock::now() + c.timeout);
      if (raced.finished()) co_return std::pair{true, raced.value()};
      // The late operation has ended; its value is still there to drain.
      co_return std::pair{false, co_await raced.late().join()};
    };
    CallerTask<std::pair<bool, int>> task(*rt, body());
    task.set_blocking_inline(true);
    ASSERT_TRUE(task.run_until(std::chrono::steady_clock::now() + 10s).value_or(false));
    auto outcome = task.take();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->first, c.in_time);
    EXPECT_EQ(outcome->second, 7);
  }
}

TEST(CallerTaskTest, ACancelledTaskUnwindsOnTheCaller) {
  auto rt = make_runtime();
  const std::string caller_name = current_thread_name();
  // Cases: cancelled after a slice that left it waiting, and before any run.
  for (const bool run_first : {true, false}) {
    SCOPED_TRACE(run_first ? "cancelled mid-wait" : "cancelled before the first run");
    std::string unwound_on;
    auto [tx, rx] = make_oneshot<int>();
    const auto body = [&]() -> asio::awaitable<std::string> {
      try {
        auto never = co_await rx.recv();
        co_return never ? std::string("value") : std::string("closed");
      } catch (const std::system_error& e) {
        unwound_on = current_thread_name();
        co_return std::string(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
      }
    };
    CallerTask<std::string> task(*rt, body());
    if (run_first) {
      ASSERT_FALSE(task.run_until(std::chrono::steady_clock::now() + 5ms).value_or(true));
    }
    task.cancel();
    ASSERT_TRUE(task.run().has_value());
    auto outcome = task.take();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, "aborted");
    EXPECT_EQ(unwound_on, caller_name);
  }
}

TEST(CallerTaskTest, ADeadlineEndsASliceEvenWhileHandlersNeverRunOut) {
  auto rt = make_runtime();
  // Re-queues itself at once, forever, until cancelled.
  const auto body = []() -> asio::awaitable<int> {
    int rounds = 0;
    co_await asio::this_coro::throw_if_cancelled(false);
    auto state = co_await asio::this_coro::cancellation_state;
    while (state.cancelled() == asio::cancellation_type::none) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++rounds;
    }
    co_return rounds;
  };
  CallerTask<int> busy(*rt, body());
  const auto started = std::chrono::steady_clock::now();
  auto slice = busy.run_until(started + 20ms);
  ASSERT_TRUE(slice.has_value());
  EXPECT_FALSE(*slice);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  busy.cancel();
  ASSERT_TRUE(busy.run().has_value());
  EXPECT_GT(busy.take().value_or(0), 0);
}

TEST(CallerTaskTest, ShutdownBetweenSlicesEndsTheTaskAsShutDown) {
  auto rt = make_runtime();
  auto [tx, rx] = make_oneshot<int>();
  const auto body = [&]() -> asio::awaitable<int> { co_return (co_await rx.recv()).value_or(-1); };
  CallerTask<int> task(*rt, body());
  ASSERT_FALSE(task.run_until(std::chrono::steady_clock::now() + 1ms).value_or(true));
  rt->shutdown();
  auto slice = task.run_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(slice.has_value());
  EXPECT_EQ(slice.error().code, RuntimeError::Code::kShutDown);
  auto taken = task.take();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, RuntimeError::Code::kShutDown);
}

TEST(CallerTaskTest, ARuntimeDestroyedAfterACallReleasesTheTasksStillBoundToTheCaller) {
  // A task spawned by a call, still waiting on the runtime's timer when the
  // runtime goes: its frame, and the caller loop it is bound to, go with the
  // runtime, and the thread's next runtime works as usual.
  for (int round = 0; round < 2; ++round) {
    auto rt = make_runtime();
    auto spawned = block_on_caller(*rt, [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(task_strand(executor), sleep_for(std::chrono::hours(1)), asio::detached);
    }());
    ASSERT_TRUE(spawned.has_value());
    auto answered = block_on_caller(*rt, [&]() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      co_return round + 1;
    }());
    EXPECT_EQ(answered.value_or(-2), round + 1);
    rt.reset();
  }
}

TEST(CallerTaskTest, AThreadAlternatingBetweenTwoRuntimesStillRunsBothOnesPumps) {
  auto env_side = make_runtime();
  auto model_side = make_runtime();
  const std::string caller_name = current_thread_name();
  auto [request_tx, request_rx] = make_unbounded_channel<int>();
  auto [reply_tx, reply_rx] = make_unbounded_channel<std::pair<int, std::string>>();
  auto spawned = block_on_caller(*env_side, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(task_strand(executor), echo_pump(std::move(request_rx), std::move(reply_tx)), asio::detached);
  }());
  ASSERT_TRUE(spawned.has_value());
  for (int i = 0; i < 3; ++i) {
    auto other = block_on_caller(*model_side, []() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      co_return 1;
    }());
    ASSERT_TRUE(other.has_value());
    auto reply = block_on_caller(*env_side, [&]() -> asio::awaitable<std::pair<int, std::string>> {
      request_tx.send(i);
      auto r = co_await reply_rx.recv();
      co_return r.value_or(std::pair<int, std::string>{-1, ""});
    }());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, i + 1);
    EXPECT_EQ(reply->second, caller_name) << "call " << i;
  }
  { auto ended = std::move(request_tx); }
  env_side.reset();
  model_side.reset();
}

TEST(CallerTaskTest, TheCallersEnteredSpansAreSetAsideWhileItRunsTasks) {
  auto rt = make_runtime();
  log::ScopedSpan outer(log::Span::create(log::Level::Info, "caller_task_test", "outer"));
  auto seen = block_on_caller(*rt, []() -> asio::awaitable<std::string> {
    co_await sleep_for(1ms);
    co_return std::string(log::Span::current().name());
  }());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "");
  EXPECT_EQ(log::Span::current().name(), "outer");
}

}  // namespace caller_task_test
}  // namespace tavrel::base
