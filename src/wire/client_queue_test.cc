// ClientQueue: who runs the completions of the process's client queue. The
// holder of a turn runs them on its own thread while it drives its loop; a
// second thread asking meanwhile gets no turn; between turns the poller
// thread runs them; and a wake from another thread always reaches the
// holder, also while the poller is still leaving the queue.
#include "wire/client_queue.h"

#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

namespace tavrel::wire {
namespace client_queue_test {

using namespace std::chrono_literals;

class RecordingTag final : public CqTag {
 public:
  void complete(bool ok) override {
    on_poller = ClientQueue::on_poller_thread();
    thread = std::this_thread::get_id();
    outcome = ok;
    done.store(true);
  }
  std::atomic<bool> on_poller{false};
  std::thread::id thread;
  bool outcome = false;
  std::atomic<bool> done{false};
};

gpr_timespec in_millis(int ms) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A CallerLoop of a test's own on a plain io_context nobody runs: whatever
// runs, runs on the driving thread.
struct Loop {
  asio::io_context context;
  base::CallerLoop* loop = new base::CallerLoop(context);
  base::CallerLoopExecutor executor = base::CallerLoopExecutor::adopt(loop);
};

// Drives `loop` until `tag`, set to complete `after_ms` from now on the
// queue, has completed. The tag only records; the loop is told to stop by a
// post from another thread, which must reach the sleeping driver.
base::CallerLoop::DriveEnd drive_until_completed(Loop& loop, ClientQueue& queue, int after_ms, RecordingTag& tag) {
  loop.loop->begin();
  base::CallerLoop::Completion done;
  grpc::Alarm alarm;
  alarm.Set(&queue.queue(), in_millis(after_ms), &tag);
  std::thread watcher([&] {
    wait_for(tag.done, 30s);
    asio::post(loop.executor, [&] { loop.loop->finish(done); });
  });
  const auto end = loop.loop->drive(done, std::chrono::steady_clock::now() + 30s);
  watcher.join();
  loop.loop->release();
  return end;
}

TEST(ClientQueueTest, ATurnsHolderRunsTheCompletionsAndTheQueueGoesBackToThePollerAfterIt) {
  ClientQueue& queue = ClientQueue::instance();
  Loop loop;
  const auto caller = std::this_thread::get_id();

  // With the turn: an operation completing while the caller drives runs on
  // the caller, and another thread asking meanwhile gets no turn.
  RecordingTag during;
  {
    auto turn = queue.take_turn();
    ASSERT_NE(turn.waiter(), nullptr);
    std::atomic<bool> second_got_turn{true};
    std::thread([&] { second_got_turn = queue.take_turn().waiter() != nullptr; }).join();
    EXPECT_FALSE(second_got_turn.load());

    loop.loop->set_waiter(turn.waiter());
    EXPECT_EQ(drive_until_completed(loop, queue, 20, during), base::CallerLoop::DriveEnd::kFinished);
    loop.loop->set_waiter(nullptr);
  }
  ASSERT_TRUE(during.done.load());
  EXPECT_EQ(during.thread, caller);
  EXPECT_FALSE(during.on_poller.load());
  EXPECT_TRUE(during.outcome);

  // Without a turn the poller thread takes the completions.
  RecordingTag after;
  grpc::Alarm after_alarm;
  after_alarm.Set(&queue.queue(), in_millis(5), &after);
  ASSERT_TRUE(wait_for(after.done, 30s));
  EXPECT_TRUE(after.on_poller.load());
}

// The holder of the turn away from the queue (here: blocked on a condition
// until the other thread is done, as a model call waiting on a lock would
// be) does not starve a thread without the turn: the poller polls in its
// place. Once the holder sleeps on the queue again, it sends the poller
// out and its own completions run on it once more.
TEST(ClientQueueTest, AHolderAwayFromTheQueueLeavesItToThePollerForThoseWithoutTheTurn) {
  ClientQueue& queue = ClientQueue::instance();
  std::mutex mutex;
  std::condition_variable changed;
  bool other_done = false;
  bool turn_held = false;
  std::atomic<bool> done_while_held{false};

  Loop loop;
  auto turn = queue.take_turn();
  ASSERT_NE(turn.waiter(), nullptr);

  std::thread other([&] {
    Loop other_loop;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return turn_held; });
    }
    auto none = queue.take_turn();
    EXPECT_EQ(none.waiter(), nullptr);
    RecordingTag tag;
    EXPECT_EQ(drive_until_completed(other_loop, queue, 1, tag), base::CallerLoop::DriveEnd::kFinished);
    EXPECT_TRUE(tag.on_poller.load());
    std::lock_guard lock(mutex);
    done_while_held = turn_held;
    other_done = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    turn_held = true;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return other_done; });
  }
  other.join();
  EXPECT_TRUE(done_while_held.load());

  // Back in the queue: the holder runs its completions again.
  RecordingTag mine;
  loop.loop->set_waiter(turn.waiter());
  // Late enough for the poller to have left on the holder's word.
  EXPECT_EQ(drive_until_completed(loop, queue, 50, mine), base::CallerLoop::DriveEnd::kFinished);
  loop.loop->set_waiter(nullptr);
  EXPECT_TRUE(mine.done.load());
  EXPECT_FALSE(mine.on_poller.load());
}

// Turns taken and given back in quick succession by threads that each wait
// for work posted from another thread, with the queue's own operations
// completing all along: every wake reaches its holder (no drive runs to its
// generous deadline) and every operation completes once.
TEST(ClientQueueTest, WakesReachTheHolderAcrossManyHandOversWithThePoller) {
  ClientQueue& queue = ClientQueue::instance();
  constexpr int kThreads = 3;
  constexpr int kRounds = 150;
  std::atomic<int> late{0};
  std::atomic<int> turns{0};
  std::atomic<int> lost{0};

  class CountingTag final : public CqTag {
   public:
    explicit CountingTag(std::atomic<int>& count) : count_(count) {}
    void complete(bool) override { count_.fetch_add(1); }

   private:
    std::atomic<int>& count_;
  };

  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      Loop loop;
      std::atomic<int> completed{0};
      std::vector<std::unique_ptr<grpc::Alarm>> alarms;
      std::vector<std::unique_ptr<CountingTag>> tags;
      for (int round = 0; round < kRounds; ++round) {
        auto turn = queue.take_turn();
        if (turn.waiter() != nullptr) turns.fetch_add(1);
        loop.loop->set_waiter(turn.waiter());
        loop.loop->begin();
        if (round % 3 == t) {
          tags.push_back(std::make_unique<CountingTag>(completed));
          alarms.push_back(std::make_unique<grpc::Alarm>());
          alarms.back()->Set(&queue.queue(), in_millis(round % 2), tags.back().get());
        }
        base::CallerLoop::Completion done;
        std::thread poster([&] {
          if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
          asio::post(loop.executor, [&] { loop.loop->finish(done); });
        });
        if (loop.loop->drive(done, std::chrono::steady_clock::now() + 20s) != base::CallerLoop::DriveEnd::kFinished) {
          late.fetch_add(1);
        }
        poster.join();
        loop.loop->release();
        loop.loop->set_waiter(nullptr);
      }
      // A tag must outlive its completion.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (completed.load() < static_cast<int>(tags.size()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      if (completed.load() != static_cast<int>(tags.size())) {
        lost.fetch_add(1);
        for (auto& tag : tags) (void)tag.release();  // left to a late completion rather than freed under it
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GT(turns.load(), 0);
}

}  // namespace client_queue_test
}  // namespace tavrel::wire
