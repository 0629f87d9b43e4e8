// The poller thread of ClientQueue and the hand-over of the queue to a
// caller's turn and back.
#include "wire/client_queue.h"

#include "base/thread_name.h"
#include "wire/grpc_library.h"
#include "wire/queued_client_call.h"

namespace tavrel::wire {
namespace {

// How long the poller leaves the queue alone after a turn: a caller stepping
// in a loop takes the next turn within microseconds, so the poller is
// neither woken out of the queue at each turn's start nor woken at each
// turn's end. A completion between two turns waits this long at most.
constexpr std::chrono::milliseconds kPollerGrace{2};

// How long the turn's holder may be away from the queue (running a long
// model call, waiting for a lock) before the poller polls in its place for
// the threads without the turn: their completions would otherwise wait for
// the holder, which may itself be waiting for one of them.
constexpr std::chrono::milliseconds kHolderAway{5};

thread_local bool t_on_poller_thread = false;

}  // namespace

ClientQueue& ClientQueue::instance() {
  // Never destroyed: its poller thread polls until the process ends.
  static ClientQueue* queue = [] {
    keep_grpc_core_initialized();
    return new ClientQueue();
  }();
  return *queue;
}

ClientQueue::ClientQueue() : poller_([this] { poll_loop(); }) {
  poller_.detach();
  base::CallerLoop::set_before_sleep([] { ClientQueue::instance().start_held_reads(); });
}

bool ClientQueue::on_poller_thread() noexcept { return t_on_poller_thread; }

void ClientQueue::hold_read(std::shared_ptr<QueuedClientCall> call) {
  std::lock_guard lock(held_mutex_);
  held_reads_.push_back(std::move(call));
}

void ClientQueue::start_held_reads() {
  std::vector<std::shared_ptr<QueuedClientCall>> held;
  {
    std::lock_guard lock(held_mutex_);
    if (held_reads_.empty()) return;
    held.swap(held_reads_);
  }
  // A call started its held read itself at its write, or gave it up, when
  // this finds nothing to start.
  for (const auto& call : held) call->start_held_read();
}

void ClientQueue::poll_loop() {
  t_on_poller_thread = true;
  base::set_current_thread_name("tavrel-cq-poll");
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      while (!may_poll_locked()) {
        poller_parked_ = true;
        changed_.wait_for(lock, kPollerGrace);
        poller_parked_ = false;
      }
      poller_in_queue_ = true;
    }
    start_held_reads();
    waiter_.wait(std::nullopt);
    bool handed_over = false;
    {
      std::lock_guard lock(mutex_);
      poller_in_queue_ = false;
      handed_over = turn_taken_;
    }
    if (handed_over) changed_.notify_all();
  }
}

bool ClientQueue::may_poll_locked() const {
  if (turn_taken_) return without_turn_ > 0 && !holder_wants_queue_ && Clock::now() >= holder_left_ + kHolderAway;
  return without_turn_ > 0 || Clock::now() >= given_back_ + kPollerGrace;
}

ClientQueue::Turn ClientQueue::take_turn() {
  bool kick = false;
  {
    std::lock_guard lock(mutex_);
    if (turn_taken_) {
      ++without_turn_;
      return Turn(this, false);
    }
    turn_taken_ = true;
    left_queue_locked();
    kick = poller_in_queue_;
  }
  // A wake left over from an earlier turn belongs to nobody now.
  woken_.store(false, std::memory_order_relaxed);
  if (kick) waiter_.wake();
  return Turn(this, true);
}

void ClientQueue::give_back(bool held) {
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (held) {
      turn_taken_ = false;
      given_back_ = Clock::now();
    } else {
      --without_turn_;
    }
    // A thread without the turn waits for completions that only the poller
    // takes now.
    resume = held && without_turn_ > 0 && poller_parked_;
  }
  if (resume) changed_.notify_all();
}

ClientQueue::Turn::~Turn() {
  if (queue_ != nullptr) queue_->give_back(held_);
}

base::CallerLoopWaiter* ClientQueue::Turn::waiter() const noexcept {
  return queue_ == nullptr || !held_ ? nullptr : &queue_->turn_waiter_;
}

void ClientQueue::TurnWaiter::wait(std::optional<Clock::time_point> until) {
  if (queue_.woken_.exchange(false, std::memory_order_acq_rel)) return;
  {
    // The poller was told to leave when the turn began, or polls in the
    // holder's place (kHolderAway) and is told to leave now; until it has,
    // a completion is still its to take, and a wake's alarm may be too, so
    // a wake is looked for in the flag as well.
    std::unique_lock lock(queue_.mutex_);
    queue_.holder_wants_queue_ = true;
    if (queue_.poller_in_queue_) queue_.waiter_.wake();
    while (queue_.poller_in_queue_) {
      bool timed_out = false;
      if (until) {
        timed_out = queue_.changed_.wait_until(lock, *until) == std::cv_status::timeout;
      } else {
        queue_.changed_.wait(lock);
      }
      if (timed_out || queue_.woken_.exchange(false, std::memory_order_acq_rel)) {
        queue_.left_queue_locked();
        return;
      }
    }
  }
  queue_.waiter_.wait(until);
  // Whatever woke it, the loop looks at its queue now: a wake made before
  // this point was for work the loop will find.
  queue_.woken_.store(false, std::memory_order_release);
  std::lock_guard lock(queue_.mutex_);
  queue_.left_queue_locked();
}

void ClientQueue::left_queue_locked() {
  holder_wants_queue_ = false;
  holder_left_ = Clock::now();
}

void ClientQueue::TurnWaiter::wake() {
  queue_.woken_.store(true, std::memory_order_release);
  queue_.waiter_.wake();
}

}  // namespace tavrel::wire
