// CompletionQueueWaiter: a gRPC completion queue that a thread polls for
// its own calls, and the sleep of that thread's CallerLoop.
//
// gRPC's callback API completes every operation on gRPC's own threads, so a
// coroutine waiting for a read or a write is resumed only after a hand-over
// from such a thread (a wakeup per operation, and more for a write started
// elsewhere). A call started on a queue that the loop's own thread polls
// completes there: the completion runs (fulfils the operation's one-shot)
// on the very thread that resumes the coroutine, and the operations that
// coroutine starts next are started there too. Polling the queue is also
// what moves gRPC's connections on (reads, writes, pings), so a thread that
// stops polling for long (a blocking job run inline) leaves that to a
// stand-in: poll_while_away(), run by another thread.
//
// Every operation's tag is a CqTag; its complete() runs on the polling
// thread. A wake from another thread is an alarm on the queue.
//
// Threads: wait() on the owner's thread only; poll_while_away() on one
// other thread; wake(), shutdown() and owner_away_since() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
  // A queue of its own.
  CompletionQueueWaiter();
  // `queue` (a server's queue), which must outlive the waiter.
  explicit CompletionQueueWaiter(grpc::CompletionQueue& queue);
  CompletionQueueWaiter(const CompletionQueueWaiter&) = delete;
  CompletionQueueWaiter& operator=(const CompletionQueueWaiter&) = delete;
  // The queue must have been shut down and drained.
  ~CompletionQueueWaiter() override = default;

  grpc::CompletionQueue& queue() noexcept { return *queue_; }

  // Takes the next completion (until `until`) and runs its tag. Only one:
  // the loop runs what that tag queued (the next request, as often as not)
  // before it comes back, and a completion already in the queue is then
  // taken without polling; looking for one more here would cost a poll
  // of the sockets (a system call) on every wake.
  void wait(std::optional<Clock::time_point> until) override;
  void wake() override;

  // Since when the owner has not been polling (nullopt: it is polling now).
  std::optional<Clock::time_point> owner_away_since() const;
  // On another thread: polls the queue and runs its tags for as long as
  // the owner is away, `until` at most.
  void poll_while_away(Clock::time_point until);

  // No operation may be started on the queue from now on.
  void shutdown();
  // Runs every remaining completion until the queue has shut down.
  void drain_after_shutdown();

 private:
  class WakeTag final : public CqTag {
   public:
    explicit WakeTag(CompletionQueueWaiter& waiter) : waiter_(waiter) {}
    void complete(bool) override { waiter_.woken(); }

   private:
    CompletionQueueWaiter& waiter_;
  };

  static void run_one(void* tag, bool ok) { static_cast<CqTag*>(tag)->complete(ok); }
  // The alarm's tag came back, on whichever thread polled it.
  void woken();
  void arm();

  std::unique_ptr<grpc::CompletionQueue> owned_;
  grpc::CompletionQueue* queue_;
  grpc::Alarm alarm_;  // destroyed before the queue it may still be set on
  std::atomic<bool> alarm_armed_{false};
  std::mutex wake_mutex_;   // orders a wake's alarm before the queue's shutdown
  bool shut_down_ = false;  // guarded by wake_mutex_
  WakeTag wake_tag_{*this};

  // The owner's polling, as seen by a stand-in: a wake the stand-in took
  // while the owner was not polling is owed to the owner's next wait.
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> owner_polling_{false};
  std::atomic<bool> wake_owed_{false};
  std::atomic<Clock::rep> owner_left_{0};  // Clock ticks when the owner last stopped polling
};

}  // namespace tavrel::wire
