// CallerLoop: the queue through which a thread blocked in Runtime::block_on
// runs the task it waits for itself.
//
// A blocking caller that left its task to the executor threads paid two
// hand-offs per call (its post wakes an executor thread, the task's end wakes
// the caller) and every completion from gRPC's threads woke an executor
// thread first. While a thread drives its loop, the handlers of every task
// spawned on the loop's executor (the blocked-on task and what it spawned on
// its own executor, such as a stream's reply pump) are queued here and run
// by that thread, so a completion from another thread wakes the caller
// directly. While no thread drives the loop, which is most of the life of
// a pump spawned during one call, its handlers go to the runtime's
// io_context as before: a task spawned from a blocked-on task never stalls
// because its caller returned.
//
// A thread may drive its loop in slices (a timed drive() returns at its
// deadline, release() hands what is queued to the io_context, begin() takes
// the queue back), so the awaited task can end while nobody drives: its end
// is therefore recorded in a Completion of its own, never in the loop, and a
// later drive() sees it at once.
//
// Threads: execute() from any thread. drive()/release() only from the
// thread that began driving; stop() and finish() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio.hpp>
#include <asio/recycling_allocator.hpp>

namespace tavrel::base {

class CallerLoopExecutor;

// How a driving thread sleeps while its loop has nothing queued, when it
// must also serve a source of work of its own (a gRPC completion queue it
// polls): the default is a condition variable.
class CallerLoopWaiter {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~CallerLoopWaiter() = default;
  // Sleeps until wake() or `until` (nullopt: no deadline), or until it did
  // some work of its own, which may have queued handlers on the loop. A
  // wake() made before the wait began ends it at once.
  virtual void wait(std::optional<Clock::time_point> until) = 0;
  // From any thread: ends the wait in progress, or the next one.
  virtual void wake() = 0;
};

class CallerLoop {
 public:
  // Made with `new` and handed to CallerLoopExecutor::adopt, which owns it.
  explicit CallerLoop(asio::io_context& context) : context_(&context) {}
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;
  // Destroys whatever is still queued (nothing, once released).
  ~CallerLoop();

  asio::io_context& context() const noexcept { return *context_; }

  // The driving thread sleeps through `waiter` instead of the loop's
  // condition variable. Set while no thread drives the loop (before
  // begin(), after release()); a waiter may be woken by a thread that
  // queued a handler just before the driving ended, so it must outlive
  // that moment too (a waiter that lives as long as the process does).
  void set_waiter(CallerLoopWaiter* waiter) noexcept {
    std::lock_guard lock(mutex_);
    waiter_ = waiter;
  }
  CallerLoopWaiter* waiter() noexcept {
    std::lock_guard lock(mutex_);
    return waiter_;
  }

  // Whether Runtime::run_blocking, awaited from a handler of this loop,
  // runs its job at once on the driving thread rather than on the blocking
  // pool: for a loop whose thread serves one task that may block it (a
  // call with a thread of its own). From any thread; read when a job is
  // started.
  void set_blocking_inline(bool on) noexcept { blocking_inline_.store(on, std::memory_order_relaxed); }
  // True while this thread runs a handler of a loop that runs blocking
  // jobs inline.
  static bool runs_blocking_inline() noexcept;

  // Runs a blocking job inline: while it runs, the thread no longer counts
  // as running the loop's handlers (so the job may block_on another
  // runtime, as a blocking-pool thread may). The thread keeps when its last
  // inline job began and ended (inline_job_overran).
  class BlockingJobScope {
   public:
    BlockingJobScope() noexcept;
    ~BlockingJobScope();
    BlockingJobScope(const BlockingJobScope&) = delete;
    BlockingJobScope& operator=(const BlockingJobScope&) = delete;

   private:
    const CallerLoop* previous_;
    std::chrono::steady_clock::time_point began_;
  };

  // Whether the last blocking job this thread ran inline began at or after
  // `since` and ended after `deadline`. A wait bounded by a deadline cannot
  // be woken while its operation's job holds the thread, so it asks this
  // once the operation is over: a job that ran past the deadline means the
  // operation overran it, however soon its end was seen afterwards.
  static bool inline_job_overran(std::chrono::steady_clock::time_point since,
                                 std::chrono::steady_clock::time_point deadline) noexcept;

  // Runs `f` on the driving thread, or on the io_context when no thread
  // drives the loop. With `may_run_inline`, a call made by the driving
  // thread from inside a handler of this loop runs `f` at once (as an
  // io_context runs a dispatch on one of its own threads).
  // `continuation` is passed on to the io_context (asio's
  // relationship.continuation) for a handler that goes there.
  template <class F>
  void execute(F&& f, bool may_run_inline, bool continuation) {
    using Fn = std::decay_t<F>;
    if (may_run_inline && running_here()) {
      Fn local(std::forward<F>(f));
      std::move(local)();
      return;
    }
    {
      std::unique_lock lock(mutex_);
      if (driven_) {
        append(OpImpl<Fn>::make(std::forward<F>(f)));
        // The driver itself queueing from its waiter's own work needs no
        // wake: it looks at the queue when that work returns.
        const bool wake = sleeping_ && !(waiter_ != nullptr && std::this_thread::get_id() == driver_);
        CallerLoopWaiter* waiter = waiter_;
        lock.unlock();
        if (wake) notify(waiter);
        return;
      }
    }
    auto executor = asio::require(context_->get_executor(), asio::execution::blocking.never);
    if (continuation) {
      asio::execution::execute(asio::prefer(executor, asio::execution::relationship.continuation),
                               std::forward<F>(f));
    } else {
      asio::execution::execute(executor, std::forward<F>(f));
    }
  }

  using Clock = std::chrono::steady_clock;

  // The end of one awaited task, read and written under the loop's lock
  // only (through drive() and finish()).
  class Completion {
    bool finished_ = false;
    friend class CallerLoop;
  };

  enum class DriveEnd {
    kFinished,  // the awaited task has ended
    kStopped,   // the runtime is shutting down
    kTimedOut,  // the deadline passed first
  };

  // The calling thread begins to drive the loop: until release(), every
  // handler goes to its queue.
  void begin();
  // Runs queued handlers until finish(`done`) was called (kFinished;
  // handlers queued by then are run as well, a bounded number of them),
  // stop() (kStopped), or `until` passed (kTimedOut; what is still queued
  // stays for release() or the next drive()). While it runs a handler,
  // running_on_caller_loop() is true on this thread, asio's per-thread
  // recycling caches are this thread's and the spans this thread had
  // entered are set aside, so a handler logs as it would on an executor
  // thread.
  DriveEnd drive(const Completion& done, std::optional<Clock::time_point> until = std::nullopt);
  // The awaited task of `done` has ended; from any thread.
  void finish(Completion& done);
  // The runtime is shutting down: drive() returns at its next look.
  void stop();
  // Ends driving: what is still queued goes to the io_context, in order.
  void release();

  // True on the thread driving this loop while it runs one of its handlers.
  bool running_here() const noexcept;
  // True while this thread runs a handler of any CallerLoop.
  static bool running_on_caller_loop() noexcept;

  // Runs on a driving thread each time, with nothing queued, it is about to
  // sleep (outside the loop's lock): for work a layer above left to start
  // until the thread would otherwise wait. Set once per process, before
  // loops drive, to a function that is cheap when there is nothing to do.
  static void set_before_sleep(void (*hook)()) noexcept;

 private:
  struct Op {
    Op* next = nullptr;
    // Runs (invoke) or only destroys the handler, then frees the node.
    void (*complete)(Op* op, bool invoke) = nullptr;
  };

  template <class Fn>
  struct OpImpl final : Op {
    using Allocator = asio::recycling_allocator<OpImpl>;
    template <class F>
    explicit OpImpl(F&& f) : fn(std::forward<F>(f)) {
      complete = &OpImpl::do_complete;
    }
    template <class F>
    static Op* make(F&& f) {
      Allocator allocator;
      OpImpl* memory = allocator.allocate(1);
      try {
        return ::new (static_cast<void*>(memory)) OpImpl(std::forward<F>(f));
      } catch (...) {
        allocator.deallocate(memory, 1);
        throw;
      }
    }
    static void do_complete(Op* base, bool invoke) {
      auto* self = static_cast<OpImpl*>(base);
      // The handler leaves the node before it runs: it may queue again, or
      // end the thread's driving, while the node's memory is recycled.
      Fn fn(std::move(self->fn));
      self->~OpImpl();
      Allocator().deallocate(self, 1);
      if (invoke) std::move(fn)();
    }
    Fn fn;
  };

  // Links `op` at the end of the queue (under mutex_).
  void append(Op* op) noexcept;
  // Hands `op` to the io_context.
  void forward(Op* op);
  // Unlinks the whole queue (under mutex_).
  Op* take_all();
  // Wakes the sleeping driver through `waiter` (waiter_ as read under
  // mutex_) or the condition variable (outside mutex_).
  void notify(CallerLoopWaiter* waiter);

  asio::io_context* context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Op* head_ = nullptr;
  Op* tail_ = nullptr;
  bool driven_ = false;    // between begin() and release()
  bool sleeping_ = false;  // the driver waits on wake_
  bool stopped_ = false;
  std::thread::id driver_;
  CallerLoopWaiter* waiter_ = nullptr;
  std::atomic<bool> blocking_inline_{false};
  // Held by CallerLoopExecutor; the last one deletes the loop.
  std::atomic<std::size_t> refs_{0};
  friend class CallerLoopExecutor;
};

// The executor of a CallerLoop: what a task blocked on by a caller, and the
// tasks it spawns on its own executor, run on. Its execution context is the
// runtime's io_context, so timers and strands made from it are the
// runtime's.
//
// One word (the loop's address, its two flags in the low bits) holding a
// counted reference to the loop: a strand over it then fits in the inline
// storage of an any_io_executor, so handing the executor around (each
// wait's resumption requires and prefers properties of it) allocates
// nothing.
class CallerLoopExecutor {
 public:
  // Takes the first reference to a loop made with `new`.
  static CallerLoopExecutor adopt(CallerLoop* loop) noexcept {
    loop->refs_.fetch_add(1, std::memory_order_relaxed);
    return CallerLoopExecutor(reinterpret_cast<std::uintptr_t>(loop) | kPossiblyBlocking);
  }

  CallerLoopExecutor(const CallerLoopExecutor& other) noexcept : bits_(other.bits_) { acquire(); }
  CallerLoopExecutor(CallerLoopExecutor&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  CallerLoopExecutor& operator=(const CallerLoopExecutor& other) noexcept {
    CallerLoopExecutor copy(other);
    std::swap(bits_, copy.bits_);
    return *this;
  }
  CallerLoopExecutor& operator=(CallerLoopExecutor&& other) noexcept {
    CallerLoopExecutor taken(std::move(other));
    std::swap(bits_, taken.bits_);
    return *this;
  }
  ~CallerLoopExecutor() { release_reference(); }

  template <class F>
  void execute(F&& f) const {
    loop().execute(std::forward<F>(f), (bits_ & kPossiblyBlocking) != 0, (bits_ & kContinuation) != 0);
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return loop().context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if ((bits_ & kPossiblyBlocking) != 0) return asio::execution::blocking.possibly;
    return asio::execution::blocking.never;
  }

  CallerLoopExecutor require(asio::execution::blocking_t::never_t) const { return with(kPossiblyBlocking, false); }
  CallerLoopExecutor prefer(asio::execution::blocking_t::possibly_t) const { return with(kPossiblyBlocking, true); }
  CallerLoopExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const { return *this; }
  CallerLoopExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const { return *this; }
  CallerLoopExecutor prefer(asio::execution::relationship_t::fork_t) const { return with(kContinuation, false); }
  CallerLoopExecutor prefer(asio::execution::relationship_t::continuation_t) const {
    return with(kContinuation, true);
  }

  CallerLoop& loop() const noexcept { return *reinterpret_cast<CallerLoop*>(bits_ & ~kFlags); }

  friend bool operator==(const CallerLoopExecutor& a, const CallerLoopExecutor& b) noexcept {
    return a.bits_ == b.bits_;
  }
  friend bool operator!=(const CallerLoopExecutor& a, const CallerLoopExecutor& b) noexcept { return !(a == b); }

 private:
  static constexpr std::uintptr_t kPossiblyBlocking = 1;
  static constexpr std::uintptr_t kContinuation = 2;
  static constexpr std::uintptr_t kFlags = 3;

  explicit CallerLoopExecutor(std::uintptr_t bits) noexcept : bits_(bits) {}

  CallerLoopExecutor with(std::uintptr_t flag, bool on) const {
    CallerLoopExecutor copy(*this);
    copy.bits_ = on ? (copy.bits_ | flag) : (copy.bits_ & ~flag);
    return copy;
  }
  void acquire() const noexcept {
    if (bits_ != 0) loop().refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release_reference() noexcept {
    if (bits_ == 0) return;
    CallerLoop* held = &loop();
    bits_ = 0;
    if (held->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete held;
  }

  std::uintptr_t bits_;
};

}  // namespace tavrel::base
