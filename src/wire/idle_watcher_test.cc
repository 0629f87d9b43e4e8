// Idle watcher: when it requests shutdown for a script of session events.
#include "wire/idle_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

// When one step of a script was actually carried out, from the watcher's
// start: under load the sending thread can oversleep a step, and the
// countdown runs from the event, not from the script.
struct Sent {
  Clock::duration before;  // just before the send
  Clock::duration after;   // just after it
};

// Firing times, kept finer than whole milliseconds so that a bound from an
// actual send time is not missed by rounding.
using FiredAt = std::chrono::duration<double, std::milli>;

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
  // not within `give_up`). `sent`, when given, receives when each step was
  // carried out; `starved`, when given, the longest a 10 ms timer on the
  // same runtime was late meanwhile, which the watcher's own timer and
  // hand-offs may have been late too.
  std::optional<FiredAt> fire_time(std::chrono::nanoseconds timeout,
                                        const std::vector<Step>& script,
                                        milliseconds give_up = milliseconds(3000),
                                        std::vector<Sent>* sent = nullptr, Clock::duration* starved = nullptr) {
    lifecycle_ = lifecycle_new();
    auto probing = std::make_shared<std::atomic<bool>>(true);
    auto lateness = std::make_shared<std::atomic<Clock::rep>>(0);
    std::promise<void> probe_done;
    runtime_->spawn([](std::shared_ptr<std::atomic<bool>> on, std::shared_ptr<std::atomic<Clock::rep>> worst,
                       std::promise<void>& done) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (on->load()) {
        const auto due = Clock::now() + milliseconds(10);
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        const Clock::rep late = (Clock::now() - due).count();
        if (late > worst->load()) worst->store(late);
      }
      done.set_value();
    }(probing, lateness, probe_done));
    std::promise<Clock::time_point> fired;
    runtime_->spawn([](Lifecycle l, std::promise<Clock::time_point>& out) -> asio::awaitable<void> {
      co_await lifecycle_shutdown_signal(l);
      out.set_value(Clock::now());
    }(lifecycle_, fired));

    const auto start = Clock::now();
    auto sender = spawn_idle_watcher(timeout, lifecycle_, runtime_->executor());
    EXPECT_TRUE(sender.has_value());
    for (const auto& step : script) {
      std::this_thread::sleep_until(start + step.at);
      const auto before = Clock::now() - start;
      if (step.event) {
        sender->send(*step.event);
      } else {
        sender.reset();
      }
      if (sent != nullptr) sent->push_back({before, Clock::now() - start});
    }
    auto when = fired.get_future();
    const bool in_time = when.wait_until(start + give_up) == std::future_status::ready;
    sender.reset();  // ends a watcher that has not fired, so the promise is not left dangling
    probing->store(false);
    probe_done.get_future().wait();
    if (starved != nullptr) *starved = Clock::duration(lateness->load());
    if (!in_time) {
      when.wait();
      return std::nullopt;
    }
    return FiredAt(when.get() - start);
  }

  std::unique_ptr<base::Runtime> runtime_;
  Lifecycle lifecycle_;
};

// The earliest moment the watcher may fire for `script` as it was actually
// sent: idle from its start, it counts open sessions, and each event that
// leaves none open (a stray Ended too) restarts the countdown, no earlier
// than just before that event was sent. An event sent once an idle countdown
// could have run out may have come too late to stop it, and then that
// countdown's end is the bound. On time, this is the last idle event's
// script time plus one timeout.
Clock::duration earliest_firing(const std::vector<Step>& script, const std::vector<Sent>& sent,
                                milliseconds timeout) {
  Clock::duration idle_since{};
  int open = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (open == 0 && sent[i].after >= idle_since + timeout) return idle_since + timeout;
    if (!script[i].event) return sent[i].before;  // a closed channel ends it at once
    open = *script[i].event == Started ? open + 1 : std::max(open - 1, 0);
    if (open == 0) idle_since = sent[i].before;
  }
  return idle_since + timeout;
}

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
    std::vector<Sent> sent;
    Clock::duration starved{};
    const auto fired = fire_time(milliseconds(100), row.script, milliseconds(3000), &sent, &starved);
    ASSERT_TRUE(fired.has_value());
    const auto earliest = earliest_firing(row.script, sent, milliseconds(100));
    EXPECT_GE(*fired, earliest) << "fired early: " << fired->count() << " ms, bound " << FiredAt(earliest).count();
    // Soon after the last event, give or take how late the runtime ran
    // timers meanwhile: a loaded machine delays the watcher by as much.
    const auto last_sent = sent.empty() ? Clock::duration{} : sent.back().after;
    EXPECT_LT(*fired, last_sent + milliseconds(1000) + starved)
        << "fired late: " << fired->count() << " ms, runtime timers up to "
        << FiredAt(starved).count() << " ms late";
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
