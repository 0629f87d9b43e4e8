// ClientQueue: the completion queue of every client call of the process,
// polled by the thread that waits for a call, or by a poller thread of its
// own while no such thread does.
//
// A client call completes where its queue is polled. A thread that drives
// its CallerLoop for a call (a Python client's step) takes a turn at the
// queue: while it sleeps it polls the queue itself, so its request's and
// its reply's completions run on it and the coroutine waiting for them
// goes on there, without a hand-over to another thread. Between turns (a
// call's stale reply, the end of a stream between two requests, and every
// call whose coroutines run on a runtime's executor threads) the poller
// thread polls it and the completions resume their coroutines on their own
// executors.
//
// One turn at a time: the poller steps aside for it (woken out of the queue
// by an alarm when a turn begins, so it never competes with the caller for
// a completion), and a thread that asks while another holds the turn gets
// none and sleeps as a CallerLoop does by default, its completions run by
// whoever polls: the holder whenever it sleeps, or, once the holder has
// been away from the queue 5 ms (a long model call, a lock), the poller,
// until the holder comes back and sends it out. A turn that has begun may have to wait, before its first
// poll, for the poller to leave the queue: it has its request to write
// first, so this overlaps the request's way to the server. After a turn
// the poller waits 2 ms for the next one before it goes back into the
// queue (at once when a thread without the turn waits), so a caller
// stepping in a loop keeps the queue to itself.
//
// Reads held back: a call's read asked for on a thread driving a CallerLoop
// may wait for the call's next write (queued_client_call.h says why); any
// driving thread starts those still waiting before it sleeps, and the
// poller before it goes back into the queue, so none waits on a write that
// does not come.
//
// Made on first use and never destroyed: its poller thread lives until the
// process ends, as gRPC's own polling threads do.
//
// Threads: take_turn() and the Turn from any thread that is not running a
// tag of this queue; a Turn is given back on the thread that took it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/completion_queue.h>

#include "base/caller_loop.h"
#include "wire/completion_queue_waiter.h"

namespace tavrel::wire {

class QueuedClientCall;

class ClientQueue {
 public:
  // The process's queue; starts it (and its poller thread) on first use.
  static ClientQueue& instance();

  ClientQueue(const ClientQueue&) = delete;
  ClientQueue& operator=(const ClientQueue&) = delete;

  // Calls are made on this queue; every tag on it is a CqTag.
  grpc::CompletionQueue& queue() noexcept { return waiter_.queue(); }

  // One thread's turn at polling the queue, held until it is dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), held_(other.held_) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();
    // The waiter to drive a CallerLoop with during the turn; null when
    // another thread holds the turn.
    base::CallerLoopWaiter* waiter() const noexcept;

   private:
    friend class ClientQueue;
    Turn(ClientQueue* queue, bool held) : queue_(queue), held_(held) {}
    ClientQueue* queue_ = nullptr;
    bool held_ = false;  // false: another thread held the turn when asked
  };

  // Takes the turn unless another thread holds it; the poller thread is
  // told to step aside at once.
  Turn take_turn();

  // True on the thread running the poller's loop (for tests).
  static bool on_poller_thread() noexcept;
  // `call` holds a read back until its next write; it is started at the
  // latest before a CallerLoop's driver sleeps or the poller polls.
  void hold_read(std::shared_ptr<QueuedClientCall> call);

 private:
  // The sleep of the thread holding the turn: waits until the poller has
  // left the queue, then polls it; a wake from another thread is seen
  // whichever of the two threads takes its alarm.
  class TurnWaiter final : public base::CallerLoopWaiter {
   public:
    explicit TurnWaiter(ClientQueue& queue) : queue_(queue) {}
    void wait(std::optional<Clock::time_point> until) override;
    void wake() override;

   private:
    ClientQueue& queue_;
  };

  using Clock = std::chrono::steady_clock;

  ClientQueue();
  void poll_loop();
  // Whether the poller may go into the queue (under mutex_).
  bool may_poll_locked() const;
  // The turn's holder is out of the queue from now on (under mutex_).
  void left_queue_locked();
  void give_back(bool held);
  // Starts the reads held back.
  void start_held_reads();

  CompletionQueueWaiter waiter_;
  TurnWaiter turn_waiter_{*this};
  std::atomic<bool> woken_{false};  // a wake for the turn's holder, not yet seen by it
  std::mutex mutex_;
  std::condition_variable changed_;
  bool turn_taken_ = false;          // a caller holds the turn (under mutex_)
  bool poller_in_queue_ = false;     // the poller thread is polling (under mutex_)
  bool poller_parked_ = false;       // the poller thread waits to go back in (under mutex_)
  int without_turn_ = 0;             // threads that asked for a turn while it was held (under mutex_)
  bool holder_wants_queue_ = false;  // the turn's holder polls or waits to (under mutex_)
  Clock::time_point holder_left_;    // when the holder last came out of the queue (under mutex_)
  Clock::time_point given_back_;     // the last turn's end (under mutex_)
  std::mutex held_mutex_;            // guards held_reads_; taken alone
  std::vector<std::shared_ptr<QueuedClientCall>> held_reads_;
  std::thread poller_;
};

// One slice of a caller's own call: runs `task` (a base::CallerTask) on
// this thread until it ends or `until`, polling the queue with the turn
// while it sleeps; what the task's run_until gives.
template <class Task>
auto run_slice_with_turn(Task& task, std::chrono::steady_clock::time_point until) {
  auto turn = ClientQueue::instance().take_turn();
  return task.run_until(until, turn.waiter());
}

}  // namespace tavrel::wire
