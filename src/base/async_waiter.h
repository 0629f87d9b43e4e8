// AsyncWaiter: one suspended coroutine that another thread resumes.
//
// The building block of the channels, the one-shot, the mutex and the
// cancellation signal. A primitive queues a waiter under its own lock, and
// whoever makes progress for it later `claim()`s the waiter (under that same
// lock) and hands it its value through the primitive's state. The waiter is
// resumed on its own coroutine's executor, never inline on the claimer's
// thread, so a claimer holding a lock never runs foreign code (claim_here,
// for a claimer that holds none, is the one exception).
//
// Cancellation: a waiter honours asio per-operation cancellation (terminal,
// partial and total). A waiter that is cancelled before anyone claims it
// leaves its primitive (through the `on_cancelled` cleanup) and its `wait()`
// reports false; a waiter that was claimed first keeps what it was given, so
// a value handed to a waiter is never lost to a racing cancellation.
//
// Threads: `claim()` may be called from any thread. `wait()` and the
// cancellation handler run on the waiting coroutine's executor.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <asio.hpp>
#include <asio/recycling_allocator.hpp>

namespace tavrel::base {

class AsyncWaiter : public std::enable_shared_from_this<AsyncWaiter> {
 public:
  // A waiter is made for every wait that suspends, several per request, so
  // its storage (and that of the suspended handler) comes from asio's
  // per-thread recycling cache instead of the heap where it can.
  static std::shared_ptr<AsyncWaiter> make() {
    return std::allocate_shared<AsyncWaiter>(asio::recycling_allocator<AsyncWaiter>());
  }

  AsyncWaiter() = default;
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;
  ~AsyncWaiter() { clear_cleanup(); }

  // Moves the waiter from waiting to claimed and resumes it. Returns false,
  // doing nothing, when it was already claimed or cancelled.
  bool claim() {
    return claim([] {});
  }

  // As claim(), running `hand_over` between the decision and the resumption,
  // under the waiter's lock: the place to move a value into (or out of) the
  // waiter's state without racing the coroutine that is about to resume.
  // `hand_over` must not block or take a lock that a waiter's holder takes.
  template <class HandOver>
  bool claim(HandOver&& hand_over) {
    HandlerPtr handler;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::kWaiting) return false;
      state_ = State::kClaimed;
      hand_over();
      handler = std::move(handler_);
    }
    if (handler) handler->resume();
    return true;
  }

  // As claim(), but the waiter resumes inline, before claim_here()
  // returns, wherever its executor may run work at once (the claimer is a
  // handler of the waiter's own strand, or runs on the thread of its idle
  // one); from a thread that runs none of its work it is queued as by
  // claim(). For a claimer that holds no lock and has nothing left to do
  // but end: the hand-off then costs no queued handler.
  bool claim_here() {
    HandlerPtr handler;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::kWaiting) return false;
      state_ = State::kClaimed;
      handler = std::move(handler_);
    }
    if (handler) handler->resume_here();
    return true;
  }

  // True once claimed (the waiter's result is decided and it was not cancelled).
  bool claimed() const {
    std::lock_guard lock(mutex_);
    return state_ == State::kClaimed;
  }

  // What to run, on the waiting coroutine's executor, when a cancellation
  // wins: it must remove the waiter from its primitive. Set before wait().
  // Kept inside the waiter when small (the primitives' cleanups are a weak
  // reference and a pointer), else on the heap.
  template <class F>
  void on_cancelled(F cleanup) {
    using Fn = std::decay_t<F>;
    clear_cleanup();
    if constexpr (sizeof(Fn) <= kCleanupBytes && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      ::new (static_cast<void*>(cleanup_storage_)) Fn(std::move(cleanup));
      run_cleanup_ = [](void* p) { (*static_cast<Fn*>(p))(); };
      destroy_cleanup_ = [](void* p) { static_cast<Fn*>(p)->~Fn(); };
    } else {
      Fn* held = new Fn(std::move(cleanup));
      ::new (static_cast<void*>(cleanup_storage_)) Fn*(held);
      run_cleanup_ = [](void* p) { (**static_cast<Fn**>(p))(); };
      destroy_cleanup_ = [](void* p) { delete *static_cast<Fn**>(p); };
    }
  }

  // Suspends until claimed (true) or cancelled first (false). Call at most
  // once per waiter.
  //
  // Kept free of parameters and of temporaries around the suspension: the
  // frame may be destroyed while suspended (a runtime shutting down), and
  // g++ 12 mishandles destroying temporaries of a suspended full-expression.
  asio::awaitable<bool> wait() {
    bool aborted_before_suspending = false;
    try {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Initiation{this},
                                                                            asio::use_awaitable);
    } catch (const asio::system_error&) {
      // asio refuses to start an operation in an already-cancelled coroutine;
      // the waiter is then still queued and may even have been claimed.
      aborted_before_suspending = true;
    }
    if (aborted_before_suspending && cancel(nullptr)) {
      run_cleanup();
      co_return false;
    }
    co_return claimed();
  }

 private:
  enum class State { kWaiting, kClaimed, kCancelled };

  struct HandlerBase {
    virtual void resume() = 0;
    virtual void resume_here() = 0;
    // Destroys and frees this (its storage is recycled, see make()).
    virtual void destroy() noexcept = 0;

   protected:
    ~HandlerBase() = default;
  };
  struct HandlerDeleter {
    void operator()(HandlerBase* handler) const noexcept { handler->destroy(); }
  };
  using HandlerPtr = std::unique_ptr<HandlerBase, HandlerDeleter>;

  template <class Handler>
  struct HandlerImpl final : HandlerBase {
    using Allocator = asio::recycling_allocator<HandlerImpl>;

    explicit HandlerImpl(Handler h) : handler(std::move(h)) {}

    static HandlerPtr make(Handler h) {
      Allocator allocator;
      HandlerImpl* memory = allocator.allocate(1);
      try {
        return HandlerPtr(::new (static_cast<void*>(memory)) HandlerImpl(std::move(h)));
      } catch (...) {
        allocator.deallocate(memory, 1);
        throw;
      }
    }
    void destroy() noexcept override {
      this->~HandlerImpl();
      Allocator().deallocate(this, 1);
    }

    void resume() override {
      auto executor = asio::get_associated_executor(handler);
      // Never inline, but as a continuation of the claimer's work: claimed
      // from an executor thread, the waiter runs on that thread once its
      // current handler returns, instead of waking another thread for a
      // hand-off between two tasks (a channel send and its receiver). From
      // any other thread (gRPC's, a blocking caller) this is a plain post.
      auto continuation = asio::prefer(asio::require(executor, asio::execution::blocking.never),
                                       asio::execution::relationship.continuation);
      asio::execution::execute(continuation, [h = std::move(handler)]() mutable {
        // The cancellation slot belongs to the resumed operation only while
        // it is pending; release it before the coroutine goes on.
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)();
      });
    }
    void resume_here() override {
      auto executor = asio::get_associated_executor(handler);
      asio::execution::execute(asio::prefer(executor, asio::execution::blocking.possibly),
                               [h = std::move(handler)]() mutable {
                                 auto slot = asio::get_associated_cancellation_slot(h);
                                 if (slot.is_connected()) slot.clear();
                                 std::move(h)();
                               });
    }
    Handler handler;
  };

  // Waiting → cancelled; hands back the suspended handler (if attached) for
  // the caller to resume once the primitive has forgotten the waiter.
  bool cancel(HandlerPtr* handler) {
    std::lock_guard lock(mutex_);
    if (state_ != State::kWaiting) return false;
    state_ = State::kCancelled;
    if (handler) *handler = std::move(handler_);
    return true;
  }

  struct Initiation {
    AsyncWaiter* self;
    template <class Handler>
    void operator()(Handler handler) const {
      self->attach(std::move(handler));
    }
  };

  template <class Handler>
  void attach(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
          return;
        }
        auto self = weak.lock();
        HandlerPtr suspended;
        if (!self || !self->cancel(&suspended)) return;
        self->run_cleanup();
        if (suspended) suspended->resume();
      });
    }
    HandlerPtr held = HandlerImpl<Handler>::make(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::kWaiting) {
        handler_ = std::move(held);
        return;
      }
    }
    held->resume();  // claimed before the coroutine finished suspending
  }

  void run_cleanup() {
    if (run_cleanup_ != nullptr) run_cleanup_(cleanup_storage_);
  }
  void clear_cleanup() noexcept {
    if (destroy_cleanup_ != nullptr) destroy_cleanup_(cleanup_storage_);
    run_cleanup_ = nullptr;
    destroy_cleanup_ = nullptr;
  }

  static constexpr std::size_t kCleanupBytes = 32;

  mutable std::mutex mutex_;
  State state_ = State::kWaiting;
  HandlerPtr handler_;
  // The cancellation cleanup: set before waiting, then read-only.
  alignas(std::max_align_t) unsigned char cleanup_storage_[kCleanupBytes];
  void (*run_cleanup_)(void*) = nullptr;
  void (*destroy_cleanup_)(void*) = nullptr;
};

}  // namespace tavrel::base
