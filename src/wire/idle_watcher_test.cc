// Idle watcher: when it requests shutdown for a script of session events.
#include "wire/idle_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/runtime.h"

namespace tavrel::wire {
namespace idle_watcher_test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A step of a script: at `at` after the watcher starts, send `event`, or
// drop the sending end when `event` is empty.
struct Step {
  milliseconds at;
  std::optional<SessionActivity> event;
};

constexpr auto Started = SessionActivity::Started;
constexpr auto Ended = SessionActivity::Ended;

class IdleWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = base::Runtime::create(base::RuntimeOptions{"idle-test", 2, 1});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
  }

  // Runs `script` against a watcher with `timeout` and returns when shutdown
  // was requested, measured from just before the watcher started (nullopt if
  // not within `give_up`). `last_sent`, when given, receives when the last
  // step was actually carried out: under load this thread can oversleep a
  // step, and the countdown runs from the event, not from the script.
  std::optional<milliseconds> fire_time(std::chrono::nanoseconds timeout,
                                        const std::vector<Step>& script,
                                        milliseconds give_up = milliseconds(3000),
                                        milliseconds* last_sent = nullptr) {
    lifecycle_ = lifecycle_new();
    std::promise<Clock::time_point> fired;
    runtime_->spawn([](Lifecycle l, std::promise<Clock::time_point>& out) -> asio::awaitable<void> {
      co_await lifecycle_shutdown_signal(l);
      out.set_value(Clock::now());
    }(lifecycle_, fired));

    const auto start = Clock::now();
    auto sender = spawn_idle_watcher(timeout, lifecycle_, runtime_->executor());
    EXPECT_TRUE(sender.has_value());
    auto sent_at = milliseconds(0);
    for (const auto& step : script) {
      std::this_thread::sleep_until(start + step.at);
      if (step.event) {
        sender->send(*step.event);
      } else {
        sender.reset();
      }
      sent_at = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }
    if (last_sent != nullptr) {
      *last_sent = sent_at;
    }
    auto when = fired.get_future();
    const bool in_time = when.wait_until(start + give_up) == std::future_status::ready;
    sender.reset();  // ends a watcher that has not fired, so the promise is not left dangling
    if (!in_time) {
      when.wait();
      return std::nullopt;
    }
    return std::chrono::duration_cast<milliseconds>(when.get() - start);
  }

  std::unique_ptr<base::Runtime> runtime_;
  Lifecycle lifecycle_;
};

TEST_F(IdleWatcherTest, FiresOneTimeoutAfterTheLastSessionEnds) {
  struct Row {
    const char* name;
    std::vector<Step> script;  // the countdown starts at its last event
  };
  const std::vector<Row> rows = {
      {"no session ever", {}},
      {"one session, 0..300 ms", {{milliseconds(0), Started}, {milliseconds(300), Ended}}},
      {"overlapping sessions 0..150 and 50..300 ms",
       {{milliseconds(0), Started},
        {milliseconds(50), Started},
        {milliseconds(150), Ended},
        {milliseconds(300), Ended}}},
      {"a stray Ended while idle restarts the countdown", {{milliseconds(60), Ended}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    milliseconds last_sent{0};
    const auto fired = fire_time(milliseconds(100), row.script, milliseconds(3000), &last_sent);
    ASSERT_TRUE(fired.has_value());
    // The last event was sent no later than `last_sent`, and no earlier than
    // its script time: the countdown cannot end before one timeout after the
    // script time, nor long after one timeout past the actual send.
    const auto scripted = row.script.empty() ? milliseconds(0) : row.script.back().at;
    EXPECT_GE(*fired, scripted + milliseconds(100));
    EXPECT_LT(*fired, last_sent + milliseconds(1000)) << "fired late: " << fired->count() << " ms";
    EXPECT_EQ(lifecycle_.shutdown_reason(), "idle timeout");
  }
}

TEST_F(IdleWatcherTest, NeverFiresWhileASessionIsOpen) {
  // Open for 5 idle timeouts; the channel then closes while still open.
  const auto fired = fire_time(milliseconds(100), {{milliseconds(0), Started}}, milliseconds(500));
  EXPECT_EQ(fired, std::nullopt);
  EXPECT_EQ(lifecycle_.shutdown_reason(), "idle timeout") << "the closed channel ends it";
}

TEST_F(IdleWatcherTest, ClosedChannelCountsAsElapsedTimer) {
  const auto fired = fire_time(std::chrono::seconds(30), {{milliseconds(50), std::nullopt}});
  ASSERT_TRUE(fired.has_value());
  EXPECT_LT(*fired, milliseconds(1000));
  EXPECT_EQ(lifecycle_.shutdown_reason(), "idle timeout");
}

TEST_F(IdleWatcherTest, TimeoutBeyondTheClockNeverFires) {
  const auto fired = fire_time(std::chrono::nanoseconds::max(), {}, milliseconds(300));
  EXPECT_EQ(fired, std::nullopt);
}

TEST_F(IdleWatcherTest, TheFirstRequestKeepsItsReason) {
  const Lifecycle lifecycle = lifecycle_new();
  ASSERT_TRUE(lifecycle.request_shutdown("ctrl_c"));
  auto sender = spawn_idle_watcher(milliseconds(1), lifecycle, runtime_->executor());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(lifecycle.shutdown_reason(), "ctrl_c");
}

TEST_F(IdleWatcherTest, NoTimeoutStartsNothing) {
  const Lifecycle lifecycle = lifecycle_new();
  EXPECT_FALSE(spawn_idle_watcher(std::nullopt, lifecycle, runtime_->executor()).has_value());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(lifecycle.shutdown_requested());
}

}  // namespace idle_watcher_test
}  // namespace tavrel::wire
