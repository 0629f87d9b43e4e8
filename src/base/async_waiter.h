// AsyncWaiter: one suspended coroutine that another thread resumes.
//
// The building block of the channels, the one-shot, the mutex and the
// cancellation signal. A primitive queues a waiter under its own lock, and
// whoever makes progress for it later `claim()`s the waiter (under that same
// lock) and hands it its value through the primitive's state. The waiter is
// resumed on its own coroutine's executor, never inline on the claimer's
// thread, so a claimer holding a lock never runs foreign code.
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

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <asio.hpp>

namespace tavrel::base {

class AsyncWaiter : public std::enable_shared_from_this<AsyncWaiter> {
 public:
  static std::shared_ptr<AsyncWaiter> make() { return std::make_shared<AsyncWaiter>(); }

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
    std::unique_ptr<HandlerBase> handler;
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

  // True once claimed (the waiter's result is decided and it was not cancelled).
  bool claimed() const {
    std::lock_guard lock(mutex_);
    return state_ == State::kClaimed;
  }

  // What to run, on the waiting coroutine's executor, when a cancellation
  // wins: it must remove the waiter from its primitive. Set before wait().
  void on_cancelled(std::function<void()> cleanup) { on_cancelled_ = std::move(cleanup); }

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
      if (on_cancelled_) on_cancelled_();
      co_return false;
    }
    co_return claimed();
  }

 private:
  enum class State { kWaiting, kClaimed, kCancelled };

  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void resume() = 0;
  };

  template <class Handler>
  struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(Handler h) : handler(std::move(h)) {}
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
    Handler handler;
  };

  // Waiting → cancelled; hands back the suspended handler (if attached) for
  // the caller to resume once the primitive has forgotten the waiter.
  bool cancel(std::unique_ptr<HandlerBase>* handler) {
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
        std::unique_ptr<HandlerBase> suspended;
        if (!self || !self->cancel(&suspended)) return;
        if (self->on_cancelled_) self->on_cancelled_();
        if (suspended) suspended->resume();
      });
    }
    auto held = std::make_unique<HandlerImpl<Handler>>(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::kWaiting) {
        handler_ = std::move(held);
        return;
      }
    }
    held->resume();  // claimed before the coroutine finished suspending
  }

  mutable std::mutex mutex_;
  State state_ = State::kWaiting;
  std::unique_ptr<HandlerBase> handler_;
  std::function<void()> on_cancelled_;  // set before waiting, then read-only
};

}  // namespace tavrel::base
