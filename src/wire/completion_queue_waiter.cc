// The polling sleep, the alarm wake and the stand-in poll of
// CompletionQueueWaiter.
#include "wire/completion_queue_waiter.h"

#include <chrono>
#include <cstdint>

#include <grpc/support/time.h>

namespace tavrel::wire {
namespace {

using Clock = base::CallerLoopWaiter::Clock;

gpr_timespec deadline_of(std::optional<Clock::time_point> until) {
  if (!until) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  const auto left = *until - Clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return gpr_now(GPR_CLOCK_MONOTONIC);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(static_cast<std::int64_t>(nanos), GPR_TIMESPAN));
}

}  // namespace

CompletionQueueWaiter::CompletionQueueWaiter()
    : owned_(std::make_unique<grpc::CompletionQueue>()), queue_(owned_.get()) {
  owner_left_.store(Clock::now().time_since_epoch().count());
}

CompletionQueueWaiter::CompletionQueueWaiter(grpc::CompletionQueue& queue) : queue_(&queue) {
  owner_left_.store(Clock::now().time_since_epoch().count());
}

void CompletionQueueWaiter::wait(std::optional<Clock::time_point> until) {
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  owner_polling_.store(true);
  // A wake a stand-in took while this thread was not yet polling.
  if (!wake_owed_.exchange(false)) {
    void* tag = nullptr;
    bool ok = false;
    if (queue_->AsyncNext(&tag, &ok, deadline_of(until)) == grpc::CompletionQueue::GOT_EVENT) run_one(tag, ok);
  }
  owner_left_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  owner_polling_.store(false);
}

void CompletionQueueWaiter::arm() {
  std::lock_guard lock(wake_mutex_);
  if (shut_down_) {
    alarm_armed_.store(false);
    return;
  }
  // A deadline already past fires at once on this thread; "now" is rounded
  // up to gRPC's next millisecond and would wait for its timer thread.
  alarm_.Set(queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &wake_tag_);
}

void CompletionQueueWaiter::wake() {
  // An alarm already set wakes the poller anyway; its tag clears the flag
  // only once it has been taken.
  if (alarm_armed_.exchange(true, std::memory_order_acq_rel)) return;
  arm();
}

void CompletionQueueWaiter::woken() {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    alarm_armed_.store(false, std::memory_order_release);
    return;
  }
  // A stand-in took the owner's wake: polling again, the owner gets a new
  // one; not polling yet, it finds it owed when it begins.
  if (owner_polling_.load()) {
    arm();
    return;
  }
  wake_owed_.store(true);
  alarm_armed_.store(false, std::memory_order_release);
  if (owner_polling_.load() && wake_owed_.exchange(false)) {
    // The owner began polling meanwhile without seeing the debt.
    wake();
  }
}

std::optional<Clock::time_point> CompletionQueueWaiter::owner_away_since() const {
  if (owner_polling_.load()) return std::nullopt;
  return Clock::time_point(Clock::duration(owner_left_.load(std::memory_order_relaxed)));
}

void CompletionQueueWaiter::poll_while_away(Clock::time_point until) {
  void* tag = nullptr;
  bool ok = false;
  while (!owner_polling_.load() && Clock::now() < until) {
    const auto slice = std::min(until, Clock::now() + std::chrono::milliseconds(2));
    const auto status = queue_->AsyncNext(&tag, &ok, deadline_of(slice));
    if (status == grpc::CompletionQueue::SHUTDOWN) return;
    if (status == grpc::CompletionQueue::GOT_EVENT) run_one(tag, ok);
  }
}

void CompletionQueueWaiter::shutdown() {
  std::lock_guard lock(wake_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  queue_->Shutdown();
}

void CompletionQueueWaiter::drain_after_shutdown() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) run_one(tag, ok);
}

}  // namespace tavrel::wire
