// The polling sleep and the alarm wake of CompletionQueueWaiter.
#include "wire/completion_queue_waiter.h"

#include <chrono>
#include <cstdint>

#include <grpc/support/time.h>

namespace tavrel::wire {
namespace {

gpr_timespec deadline_of(std::optional<base::CallerLoopWaiter::Clock::time_point> until) {
  if (!until) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  const auto left = *until - base::CallerLoopWaiter::Clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return gpr_now(GPR_CLOCK_MONOTONIC);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(static_cast<std::int64_t>(nanos), GPR_TIMESPAN));
}

}  // namespace

CompletionQueueWaiter::CompletionQueueWaiter() = default;

void CompletionQueueWaiter::wait(std::optional<Clock::time_point> until) {
  void* tag = nullptr;
  bool ok = false;
  auto status = queue_.AsyncNext(&tag, &ok, deadline_of(until));
  if (status != grpc::CompletionQueue::GOT_EVENT) return;
  run_one(tag, ok);
  // What else has already completed is taken in the same wake.
  while (queue_.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT) {
    run_one(tag, ok);
  }
}

void CompletionQueueWaiter::wake() {
  // An alarm already set wakes the poller anyway; its tag clears the flag
  // only once the poller is awake and about to look at its loop.
  if (alarm_armed_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(wake_mutex_);
  if (shut_down_ || alarm_armed_.exchange(true, std::memory_order_acq_rel)) return;
  // A deadline already past fires at once on this thread; "now" is
  // rounded up to gRPC's next millisecond and would wait for its timer
  // thread.
  alarm_.Set(&queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &wake_tag_);
}

void CompletionQueueWaiter::shutdown() {
  std::lock_guard lock(wake_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  queue_.Shutdown();
}

void CompletionQueueWaiter::drain_after_shutdown() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) run_one(tag, ok);
}

}  // namespace tavrel::wire
