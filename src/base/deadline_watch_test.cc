#include "base/deadline_watch.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::base {
namespace deadline_watch_test {

using namespace std::chrono_literals;
using Clock = DeadlineWatch::Clock;

// Deadlines registered in any order are claimed in deadline order, none
// before its time, and a forgotten one never: each waiter's coroutine
// records when it resumed. One thread runs the context, so resumptions
// come in claim order.
TEST(DeadlineWatchTest, ClaimsInDeadlineOrderAtTheirTimeAndNeverAForgottenOne) {
  struct Case {
    std::string name;
    std::vector<int> offsets_ms;  // registration order
    std::optional<std::size_t> forgotten;
  };
  for (const auto& c :
       {Case{"ascending", {10, 30, 60}, std::nullopt}, Case{"descending, the earliest forgotten", {70, 40, 25, 10}, 3},
        Case{"mixed, a middle one forgotten", {50, 10, 80, 30}, 0}}) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto& watch = DeadlineWatch::of(context);
    const auto start = Clock::now();
    std::vector<std::shared_ptr<AsyncWaiter>> waiters;
    std::vector<DeadlineWatch::Ticket> tickets;
    std::vector<std::pair<int, Clock::time_point>> resumed;
    for (std::size_t i = 0; i < c.offsets_ms.size(); ++i) {
      auto waiter = AsyncWaiter::make();
      const int offset = c.offsets_ms[i];
      tickets.push_back(watch.watch(start + std::chrono::milliseconds(offset), waiter));
      if (c.forgotten != i) {
        asio::co_spawn(
            context,
            [waiter, offset, &resumed]() -> asio::awaitable<void> {
              const bool woken = co_await waiter->wait();
              EXPECT_TRUE(woken);
              resumed.emplace_back(offset, Clock::now());
            },
            asio::detached);
      }
      waiters.push_back(std::move(waiter));
    }
    if (c.forgotten) watch.forget(tickets[*c.forgotten]);
    // Runs until every claim is made and nothing is armed any more.
    context.run();

    std::vector<int> expected;
    for (std::size_t i = 0; i < c.offsets_ms.size(); ++i) {
      if (c.forgotten != i) expected.push_back(c.offsets_ms[i]);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(resumed.size(), expected.size());
    for (std::size_t i = 0; i < resumed.size(); ++i) {
      EXPECT_EQ(resumed[i].first, expected[i]);
      EXPECT_GE(resumed[i].second, start + std::chrono::milliseconds(resumed[i].first));
    }
    if (c.forgotten) EXPECT_FALSE(waiters[*c.forgotten]->claimed());
    EXPECT_EQ(watch.pending(), 0u);
    EXPECT_FALSE(watch.armed());
  }
}

// The cost the watch exists to save: a later deadline leaves the timer
// alone, forgetting one never cancels it (no handler comes back for it),
// and only an earlier deadline re-arms.
TEST(DeadlineWatchTest, OnlyAnEarlierDeadlineReArmsAndForgettingPostsNothing) {
  asio::io_context context;
  auto& watch = DeadlineWatch::of(context);
  const auto base = Clock::now() + 1h;
  auto waiter = AsyncWaiter::make();

  const auto first = watch.watch(base + 10s, waiter);
  EXPECT_EQ(watch.armed(), base + 10s);
  for (int i = 1; i <= 3; ++i) {
    watch.forget(watch.watch(base + 10s + std::chrono::seconds(i), waiter));
    EXPECT_EQ(watch.armed(), base + 10s);
  }
  watch.forget(first);
  EXPECT_EQ(watch.armed(), base + 10s);  // stale: left to fire, then re-arm
  EXPECT_EQ(context.poll(), 0u);

  const auto earlier = watch.watch(base, waiter);
  EXPECT_EQ(watch.armed(), base);
  // Re-arming cancelled the wait for the later time: that one comes back,
  // claims nothing and leaves the new arming in place.
  EXPECT_EQ(context.poll(), 1u);
  EXPECT_EQ(watch.armed(), base);
  EXPECT_FALSE(waiter->claimed());
  watch.forget(earlier);
  EXPECT_EQ(watch.pending(), 0u);
}

// A context that stops with deadlines pending claims nothing, even once
// they have passed, and destroying it drops the watch's hold on every
// waiter.
TEST(DeadlineWatchTest, AStoppedOrDestroyedContextClaimsNothing) {
  auto waiter = AsyncWaiter::make();
  {
    asio::io_context context;
    auto& watch = DeadlineWatch::of(context);
    watch.watch(Clock::now() + 5ms, waiter);
    watch.watch(Clock::now() + 1h, waiter);
    context.stop();
    context.run_for(20ms);  // returns at once: the context is stopped
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiter->claimed());
    EXPECT_EQ(waiter.use_count(), 3);
  }
  EXPECT_FALSE(waiter->claimed());
  EXPECT_EQ(waiter.use_count(), 1);
}

// Threads watching and forgetting short deadlines while others run the
// context race the firing and its re-arming: every deadline left watched
// is still claimed, and none stays pending.
TEST(DeadlineWatchTest, ConcurrentWatchersAllGetClaimed) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  auto& watch = DeadlineWatch::of(context);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { context.run(); });

  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::vector<std::shared_ptr<AsyncWaiter>>> kept(kThreads);
  std::vector<std::thread> watchers;
  for (int t = 0; t < kThreads; ++t) {
    watchers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto waiter = AsyncWaiter::make();
        // Deadlines from the past to 3 ms ahead, in no order.
        const auto at = Clock::now() + std::chrono::microseconds(((i * 7 + t * 13) % 8) * 500 - 500);
        const auto ticket = watch.watch(at, waiter);
        if (i % 3 == 0) {
          watch.forget(ticket);
        } else {
          kept[t].push_back(std::move(waiter));
        }
      }
    });
  }
  for (auto& w : watchers) w.join();
  const auto give_up = Clock::now() + 20s;
  auto all_claimed = [&] {
    for (const auto& list : kept) {
      for (const auto& waiter : list) {
        if (!waiter->claimed()) return false;
      }
    }
    return true;
  };
  while (!all_claimed() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(all_claimed());
  EXPECT_EQ(watch.pending(), 0u);
  work.reset();
  context.stop();
  for (auto& r : runners) r.join();
}

}  // namespace deadline_watch_test
}  // namespace tavrel::base
