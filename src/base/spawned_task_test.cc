#include "base/spawned_task.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.h"

namespace tavrel::base {
namespace spawned_task_test {

using namespace std::chrono_literals;

class SpawnedTaskTest : public ::testing::Test {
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

TEST_F(SpawnedTaskTest, JoinGivesTheValueOrRethrowsWhatTheOperationThrew) {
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

TEST_F(SpawnedTaskTest, AMissedDeadlineLeavesTheOperationRunningToBeJoinedLater) {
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

TEST_F(SpawnedTaskTest, AnEndedOperationCountsAsFinishedWithoutWaiting) {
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
TEST_F(SpawnedTaskTest, ADroppedHandleCancelsAndAnOperationIgnoringItEndsSafely) {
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
            if (ec == asio::error::operation_aborted) r.cancelled_seen = true;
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
