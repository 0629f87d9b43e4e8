// CompletionQueueWaiter: a gRPC completion queue that a thread polls for
// its own calls, and the sleep of that thread's CallerLoop.
//
// gRPC's callback API completes every operation on gRPC's own threads, so a
// coroutine waiting for a read or a write is resumed only after a hand-over
// from such a thread (a wakeup per operation, and more for a write started
// elsewhere). A call started on a queue of its own completes where that
// queue is polled: the thread driving the loop polls it while it sleeps, so
// a completion runs (fulfils the operation's one-shot) on the very thread
// that resumes the coroutine, and the operations that coroutine starts next
// are started there too.
//
// Every operation's tag is a CqTag; its complete() runs on the polling
// thread. A wake from another thread is an alarm on the queue.
//
// Threads: wait() and drain_after_shutdown() on the polling thread only;
// wake() and shutdown() from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "base/caller_loop.h"

namespace tavrel::wire {

// The tag of one operation on a polled completion queue.
class CqTag {
 public:
  virtual ~CqTag() = default;
  // The operation ended; `ok` is gRPC's outcome. Runs on the polling thread
  // and must not block.
  virtual void complete(bool ok) = 0;
};

class CompletionQueueWaiter final : public base::CallerLoopWaiter {
 public:
  CompletionQueueWaiter();
  CompletionQueueWaiter(const CompletionQueueWaiter&) = delete;
  CompletionQueueWaiter& operator=(const CompletionQueueWaiter&) = delete;
  // The queue must have been shut down and drained.
  ~CompletionQueueWaiter() override = default;

  grpc::CompletionQueue& queue() noexcept { return queue_; }

  // Takes the next completion (until `until`) and runs its tag, then every
  // completion already there without sleeping again.
  void wait(std::optional<Clock::time_point> until) override;
  void wake() override;

  // No operation may be started on the queue from now on.
  void shutdown();
  // Runs every remaining completion until the queue has shut down.
  void drain_after_shutdown();

 private:
  class WakeTag final : public CqTag {
   public:
    explicit WakeTag(std::atomic<bool>& armed) : armed_(armed) {}
    void complete(bool) override { armed_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool>& armed_;
  };

  static void run_one(void* tag, bool ok) { static_cast<CqTag*>(tag)->complete(ok); }

  grpc::CompletionQueue queue_;
  grpc::Alarm alarm_;  // destroyed before the queue it may still be set on
  std::atomic<bool> alarm_armed_{false};
  std::mutex wake_mutex_;   // orders a wake's alarm before the queue's shutdown
  bool shut_down_ = false;  // guarded by wake_mutex_
  WakeTag wake_tag_{alarm_armed_};
};

}  // namespace tavrel::wire
