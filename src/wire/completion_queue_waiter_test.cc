// CompletionQueueWaiter under a CallerLoop: completions of the queue run on
// the polling thread, and work posted from elsewhere wakes it through the
// queue.
#include "wire/completion_queue_waiter.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "wire/grpc_library.h"

namespace tavrel::wire {
namespace {

using namespace std::chrono_literals;

class RecordingTag final : public CqTag {
 public:
  void complete(bool ok) override {
    thread = std::this_thread::get_id();
    outcome = ok;
    done.store(true);
  }
  std::thread::id thread;
  bool outcome = false;
  std::atomic<bool> done{false};
};

TEST(CompletionQueueWaiterTest, CompletionsAndForeignPostsAllRunOnThePollingThread) {
  keep_grpc_initialized();
  asio::io_context context;
  CompletionQueueWaiter waiter;
  auto* loop = new base::CallerLoop(context);
  auto executor = base::CallerLoopExecutor::adopt(loop);
  loop->set_waiter(&waiter);
  loop->begin();
  base::CallerLoop::Completion done;
  const auto poller = std::this_thread::get_id();

  // An operation of the queue: an alarm a little ahead.
  RecordingTag alarm_tag;
  grpc::Alarm alarm;
  alarm.Set(&waiter.queue(), gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(5, GPR_TIMESPAN)),
            &alarm_tag);
  // Work from another thread, later: it must wake the poller, which sleeps
  // in the queue.
  std::atomic<int> posts_run_here{0};
  std::thread poster([&] {
    while (!alarm_tag.done.load()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(1ms);
      asio::post(executor, [&, last = i == 49] {
        if (std::this_thread::get_id() == poller) posts_run_here.fetch_add(1);
        if (last) loop->finish(done);
      });
    }
  });
  EXPECT_EQ(loop->drive(done, std::chrono::steady_clock::now() + 30s), base::CallerLoop::DriveEnd::kFinished);
  poster.join();
  loop->release();
  EXPECT_EQ(alarm_tag.thread, poller);
  EXPECT_TRUE(alarm_tag.outcome);
  EXPECT_EQ(posts_run_here.load(), 50);

  // A timed wait with nothing to do gives the thread back.
  base::CallerLoop::Completion never;
  loop->begin();
  EXPECT_EQ(loop->drive(never, std::chrono::steady_clock::now() + 20ms), base::CallerLoop::DriveEnd::kTimedOut);
  loop->release();
  waiter.shutdown();
  waiter.wake();  // after shutdown: nothing is set on the queue
  waiter.drain_after_shutdown();
}

}  // namespace
}  // namespace tavrel::wire
