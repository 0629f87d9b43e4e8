// CallerLoop: the driving thread's queue and its hand-back to the io_context.
#include "base/caller_loop.h"

#include <cstddef>
#include <exception>

#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

#include "base/log_span.h"

namespace tavrel::base {
namespace {

// After the awaited task has ended, the handlers already queued (its
// frame's release, a reply pump's next read) are still run here rather than
// waking an executor thread for them; this bounds how many.
constexpr std::size_t kCallerLoopRunAfterFinish = 64;

thread_local const CallerLoop* t_running_loop = nullptr;

// A key of asio's per-thread call stack that no io_context matches: pushed
// while a loop runs handlers, it gives the driving thread the recycling
// caches (coroutine frames, handlers) an executor thread has, without
// making any io_context believe it runs on this thread.
struct CallerLoopThreadKey : asio::detail::thread_context {};
CallerLoopThreadKey g_caller_loop_key;

using CallerLoopCallStack = asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;

// The thread's recycling caches, kept across calls.
asio::detail::thread_info_base& caller_loop_thread_info() {
  thread_local asio::detail::thread_info_base info;
  return info;
}

class CallerLoopRunningScope {
 public:
  explicit CallerLoopRunningScope(const CallerLoop* loop)
      : previous_(t_running_loop), context_(&g_caller_loop_key, caller_loop_thread_info()) {
    t_running_loop = loop;
  }
  ~CallerLoopRunningScope() { t_running_loop = previous_; }
  CallerLoopRunningScope(const CallerLoopRunningScope&) = delete;
  CallerLoopRunningScope& operator=(const CallerLoopRunningScope&) = delete;

 private:
  const CallerLoop* previous_;
  CallerLoopCallStack::context context_;
};

// A queued handler on its way to the io_context: run there, or destroyed
// unrun with the io_context.
class CallerLoopForwardedOp {
 public:
  using Complete = void (*)(void* op, bool invoke);
  CallerLoopForwardedOp(void* op, Complete complete) : op_(op), complete_(complete) {}
  CallerLoopForwardedOp(CallerLoopForwardedOp&& other) noexcept : op_(std::exchange(other.op_, nullptr)), complete_(other.complete_) {}
  CallerLoopForwardedOp& operator=(CallerLoopForwardedOp&&) = delete;
  ~CallerLoopForwardedOp() {
    if (op_ != nullptr) complete_(op_, false);
  }
  void operator()() {
    void* op = std::exchange(op_, nullptr);
    complete_(op, true);
  }

 private:
  void* op_;
  Complete complete_;
};

}  // namespace

CallerLoop::~CallerLoop() {
  Op* op = take_all();
  while (op != nullptr) {
    Op* next = op->next;
    op->complete(op, false);
    op = next;
  }
}

bool CallerLoop::running_here() const noexcept { return t_running_loop == this; }

bool CallerLoop::running_on_caller_loop() noexcept { return t_running_loop != nullptr; }

namespace {
std::atomic<void (*)()> g_before_sleep{nullptr};
}  // namespace

void CallerLoop::set_before_sleep(void (*hook)()) noexcept { g_before_sleep.store(hook, std::memory_order_release); }

bool CallerLoop::runs_blocking_inline() noexcept {
  return t_running_loop != nullptr && t_running_loop->blocking_inline_.load(std::memory_order_relaxed);
}

namespace {
// The last inline job of this thread; a nested one is overwritten by the
// job around it, which ends last.
thread_local std::chrono::steady_clock::time_point t_inline_job_began{};
thread_local std::chrono::steady_clock::time_point t_inline_job_ended{};
}  // namespace

CallerLoop::BlockingJobScope::BlockingJobScope() noexcept
    : previous_(t_running_loop), began_(std::chrono::steady_clock::now()) {
  t_running_loop = nullptr;
}

CallerLoop::BlockingJobScope::~BlockingJobScope() {
  t_running_loop = previous_;
  t_inline_job_began = began_;
  t_inline_job_ended = std::chrono::steady_clock::now();
}

bool CallerLoop::inline_job_overran(std::chrono::steady_clock::time_point since,
                                    std::chrono::steady_clock::time_point deadline) noexcept {
  return t_inline_job_began >= since && t_inline_job_ended > deadline;
}

void CallerLoop::notify(CallerLoopWaiter* waiter) {
  if (waiter != nullptr) {
    waiter->wake();
  } else {
    wake_.notify_one();
  }
}

void CallerLoop::append(Op* op) noexcept {
  op->next = nullptr;
  if (tail_ == nullptr) {
    head_ = op;
  } else {
    tail_->next = op;
  }
  tail_ = op;
}

CallerLoop::Op* CallerLoop::take_all() {
  Op* all = head_;
  head_ = nullptr;
  tail_ = nullptr;
  return all;
}

void CallerLoop::forward(Op* op) {
  CallerLoopForwardedOp forwarded(static_cast<void*>(op), [](void* p, bool invoke) {
    Op* queued = static_cast<Op*>(p);
    queued->complete(queued, invoke);
  });
  asio::post(*context_, std::move(forwarded));
}

void CallerLoop::begin() {
  std::lock_guard lock(mutex_);
  driven_ = true;
  driver_ = std::this_thread::get_id();
}

CallerLoop::DriveEnd CallerLoop::drive(const Completion& done, std::optional<Clock::time_point> until) {
  CallerLoopRunningScope running(this);
  log::SpansSetAside set_aside;
  std::size_t after_finish = 0;
  for (;;) {
    Op* batch = nullptr;
    bool counting = false;
    {
      std::unique_lock lock(mutex_);
      bool before_sleep_ran = false;
      while (head_ == nullptr && !done.finished_ && !stopped_) {
        if (auto* hook = g_before_sleep.load(std::memory_order_acquire); hook != nullptr && !before_sleep_ran) {
          // Whatever the hook starts may queue work: looked at again first.
          before_sleep_ran = true;
          lock.unlock();
          hook();
          lock.lock();
          continue;
        }
        before_sleep_ran = false;
        sleeping_ = true;
        if (CallerLoopWaiter* waiter = waiter_; waiter != nullptr) {
          lock.unlock();
          waiter->wait(until);
          lock.lock();
          sleeping_ = false;
          if (until && Clock::now() >= *until && head_ == nullptr && !done.finished_ && !stopped_) {
            return DriveEnd::kTimedOut;
          }
          continue;
        }
        if (until) {
          const bool timed_out = wake_.wait_until(lock, *until) == std::cv_status::timeout;
          sleeping_ = false;
          if (timed_out && head_ == nullptr && !done.finished_ && !stopped_) return DriveEnd::kTimedOut;
        } else {
          wake_.wait(lock);
          sleeping_ = false;
        }
      }
      if (done.finished_) {
        if (head_ == nullptr || after_finish >= kCallerLoopRunAfterFinish) return DriveEnd::kFinished;
      } else if (stopped_) {
        return DriveEnd::kStopped;
      } else if (until && Clock::now() >= *until) {
        // A stream of handlers that never lets the queue run dry still
        // gives the thread back at its deadline.
        return DriveEnd::kTimedOut;
      }
      counting = done.finished_;
      batch = take_all();
    }
    while (batch != nullptr) {
      Op* next = batch->next;
      if (counting) ++after_finish;
      try {
        batch->complete(batch, true);
      } catch (...) {
        // Nothing of the batch is lost: the rest goes back to the front.
        std::lock_guard lock(mutex_);
        if (next != nullptr) {
          Op* last = next;
          while (last->next != nullptr) last = last->next;
          last->next = head_;
          if (head_ == nullptr) tail_ = last;
          head_ = next;
        }
        throw;
      }
      batch = next;
    }
  }
}

void CallerLoop::finish(Completion& done) {
  bool wake = false;
  CallerLoopWaiter* waiter = nullptr;
  {
    std::lock_guard lock(mutex_);
    done.finished_ = true;
    wake = sleeping_;
    waiter = waiter_;
  }
  if (wake) notify(waiter);
}

void CallerLoop::stop() {
  bool wake = false;
  CallerLoopWaiter* waiter = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake = sleeping_;
    waiter = waiter_;
  }
  if (wake) notify(waiter);
}

void CallerLoop::release() {
  Op* rest = nullptr;
  {
    std::lock_guard lock(mutex_);
    driven_ = false;
    rest = take_all();
  }
  while (rest != nullptr) {
    Op* next = rest->next;
    forward(rest);
    rest = next;
  }
}

}  // namespace tavrel::base
