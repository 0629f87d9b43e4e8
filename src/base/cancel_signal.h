// CancelSignal: a one-shot "stop now" flag that tasks can await.
//
// A serve call's shutdown signal: any thread (a Python thread, a gRPC
// handler, a watcher task) triggers it once; every task awaiting it wakes,
// and a task that starts waiting afterwards returns at once. Copies share
// one signal. Waits honour asio cancellation (throwing operation_aborted).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <asio.hpp>

#include "base/async_waiter.h"

namespace tavrel::base {

class CancelSignal {
 public:
  CancelSignal() : state_(std::make_shared<State>()) {}

  // Fires the signal. True for the call that fired it, false for any later
  // call (the signal stays fired).
  bool trigger() const {
    std::vector<std::shared_ptr<AsyncWaiter>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->triggered) return false;
      state_->triggered = true;
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) w->claim();
    return true;
  }

  bool is_triggered() const {
    std::lock_guard lock(state_->mutex);
    return state_->triggered;
  }

  // Completes once the signal has fired (at once if it already has).
  asio::awaitable<void> wait() const {
    auto state = state_;
    auto waiter = AsyncWaiter::make();
    waiter->on_cancelled([weak = std::weak_ptr<State>(state), w = waiter.get()] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mutex);
        std::erase_if(s->waiters, [w](const auto& p) { return p.get() == w; });
      }
    });
    {
      std::lock_guard lock(state->mutex);
      if (state->triggered) co_return;
      state->waiters.push_back(waiter);
    }
    bool fired = co_await waiter->wait();
    if (!fired) throw asio::system_error(asio::error::operation_aborted);
  }

  // For a wait that also listens elsewhere (a channel's recv_until): queues
  // `waiter` to be claimed when the signal fires. False, queuing nothing,
  // when it has fired already.
  bool add_waiter(const std::shared_ptr<AsyncWaiter>& waiter) const {
    std::lock_guard lock(state_->mutex);
    if (state_->triggered) return false;
    state_->waiters.push_back(waiter);
    return true;
  }

  // Forgets a waiter queued by add_waiter (whether or not it was claimed),
  // so a long-lived signal does not collect the waiters of finished waits.
  void remove_waiter(const AsyncWaiter* waiter) const {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->waiters, [waiter](const auto& p) { return p.get() == waiter; });
  }

 private:
  struct State {
    std::mutex mutex;
    bool triggered = false;
    std::vector<std::shared_ptr<AsyncWaiter>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::base
