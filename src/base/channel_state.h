// ChannelState: the shared queue behind the bounded and unbounded channels.
//
// One multi-producer, single-consumer FIFO with an optional capacity. It
// holds the close and drain rules both channels share:
//   - the receiver closing (or going away) fails every later send and wakes
//     the senders blocked on a full queue with failure;
//   - the last sender going away lets the receiver drain what is queued and
//     only then see "closed";
//   - senders blocked on a full queue are served in arrival order, and their
//     values move into the queue in that order as space frees.
// Owned jointly (shared_ptr) by every sender and the receiver; every member
// may be called from any thread, and a waiter resumes on its own executor.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/async_waiter.h"
#include "base/cancel_signal.h"

namespace tavrel::base {

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  enum class PushResult { kSent, kFull, kClosed };
  enum class PopResult { kValue, kEmpty, kClosed };

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  // The last sender leaving closes the sending side: the receiver drains,
  // then sees closed.
  void drop_sender() {
    std::deque<std::shared_ptr<AsyncWaiter>> to_wake;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) to_wake.swap(recv_waiters_);
    }
    for (auto& w : to_wake) w->claim();
  }

  // Queues `value` if there is room and nobody queued before it. Moves from
  // `value` only on kSent.
  PushResult try_push(T& value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return PushResult::kClosed;
      if (queue_.size() >= capacity_ || !send_waiters_.empty()) return PushResult::kFull;
      queue_.push_back(std::move(value));
    }
    wake_receiver();
    return PushResult::kSent;
  }

  // Queues `value`, waiting in line while the queue is full. Returns false,
  // leaving `value` untouched, once the receiver is closed or gone. A
  // cancelled wait throws asio's operation_aborted and drops out of line.
  asio::awaitable<bool> push(T& value) {
    std::shared_ptr<SendWaiter> entry;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) co_return false;
      if (queue_.size() < capacity_ && send_waiters_.empty()) {
        queue_.push_back(std::move(value));
      } else {
        entry = std::make_shared<SendWaiter>(AsyncWaiter::make(), &value);
        entry->waiter->on_cancelled(
            [weak = std::weak_ptr<ChannelState>(this->shared_from_this()), e = entry.get()] {
              if (auto self = weak.lock()) self->forget_sender(e);
            });
        send_waiters_.push_back(entry);
      }
    }
    if (!entry) {
      wake_receiver();
      co_return true;
    }
    bool claimed = co_await entry->waiter->wait();
    if (!claimed) throw asio::system_error(asio::error::operation_aborted);
    co_return !entry->rejected;
  }

  // Takes the oldest value if any.
  PopResult try_pop(std::optional<T>& out) {
    std::lock_guard lock(mutex_);
    if (pop_locked(out)) return PopResult::kValue;
    return closed_for_receiver_locked() ? PopResult::kClosed : PopResult::kEmpty;
  }

  // The oldest value, waiting while the queue is empty and a sender remains;
  // nullopt once the queue is empty and closed. A cancelled wait throws
  // operation_aborted; no value is taken by a cancelled pop.
  asio::awaitable<std::optional<T>> pop() {
    std::weak_ptr<ChannelState> weak = this->shared_from_this();
    for (;;) {
      std::shared_ptr<AsyncWaiter> waiter;
      {
        std::optional<T> out;
        std::lock_guard lock(mutex_);
        if (pop_locked(out)) co_return out;
        if (closed_for_receiver_locked()) co_return std::nullopt;
        waiter = AsyncWaiter::make();
        waiter->on_cancelled([weak, w = waiter.get()] {
          if (auto self = weak.lock()) self->forget_receiver(w);
        });
        recv_waiters_.push_back(waiter);
      }
      bool claimed = co_await waiter->wait();
      if (!claimed) throw asio::system_error(asio::error::operation_aborted);
    }
  }

  // pop() that gives up once `stop` has fired: nullopt when it stopped,
  // else pop()'s result. One waiter listens to both, so the losing side is
  // simply forgotten: nothing is cancelled and nothing throws. A fired
  // signal wins over a queued value. A cancelled wait throws
  // operation_aborted and takes no value.
  asio::awaitable<std::optional<std::optional<T>>> pop_until(const CancelSignal& stop) {
    std::weak_ptr<ChannelState> weak = this->shared_from_this();
    for (;;) {
      if (stop.is_triggered()) co_return std::nullopt;
      std::shared_ptr<AsyncWaiter> waiter;
      {
        std::optional<T> out;
        std::lock_guard lock(mutex_);
        if (pop_locked(out)) co_return std::optional<std::optional<T>>(std::move(out));
        if (closed_for_receiver_locked()) co_return std::optional<std::optional<T>>(std::optional<T>());
        waiter = AsyncWaiter::make();
        // The signal's entry is removed after the wait, whichever way it
        // ends; capturing the signal here would make a cycle through it.
        waiter->on_cancelled([weak, w = waiter.get()] {
          if (auto self = weak.lock()) self->forget_receiver(w);
        });
        recv_waiters_.push_back(waiter);
      }
      if (!stop.add_waiter(waiter)) {
        forget_receiver(waiter.get());
        co_return std::nullopt;
      }
      bool claimed = co_await waiter->wait();
      // Whichever side woke us, the other still holds the waiter.
      forget_receiver(waiter.get());
      stop.remove_waiter(waiter.get());
      if (!claimed) throw asio::system_error(asio::error::operation_aborted);
    }
  }

  // Closes the receiving side: later sends fail, blocked senders fail now,
  // queued values stay receivable.
  void close() {
    std::deque<std::shared_ptr<SendWaiter>> rejected;
    std::deque<std::shared_ptr<AsyncWaiter>> receivers;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      rejected.swap(send_waiters_);
      receivers.swap(recv_waiters_);
    }
    for (auto& entry : rejected) entry->waiter->claim([&] { entry->rejected = true; });
    for (auto& w : receivers) w->claim();
  }

  // The receiver going away: closes, and drops what is queued. The values
  // are destroyed outside the lock, since a value may own a sender of this
  // very channel.
  void drop_receiver() {
    close();
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queue_);
    }
  }

  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  std::size_t capacity() const { return capacity_; }

  // Sends waiting in line for room (cancelled ones still in line included).
  std::size_t waiting_senders() const {
    std::lock_guard lock(mutex_);
    return send_waiters_.size();
  }

 private:
  struct SendWaiter {
    SendWaiter(std::shared_ptr<AsyncWaiter> w, T* v) : waiter(std::move(w)), value(v) {}
    std::shared_ptr<AsyncWaiter> waiter;
    T* value;               // lives in the suspended sender's frame
    bool rejected = false;  // set at claim when the receiver closed
  };

  bool closed_for_receiver_locked() const { return senders_ == 0 || receiver_closed_; }

  // Pops one value into `out`, then lets blocked senders move theirs into
  // the freed room, oldest first.
  bool pop_locked(std::optional<T>& out) {
    if (queue_.empty()) return false;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    while (queue_.size() < capacity_ && !send_waiters_.empty()) {
      auto entry = std::move(send_waiters_.front());
      send_waiters_.pop_front();
      entry->waiter->claim([&] { queue_.push_back(std::move(*entry->value)); });
    }
    return true;
  }

  // Resumes the oldest waiting receiver that has not been cancelled.
  void wake_receiver() {
    for (;;) {
      std::shared_ptr<AsyncWaiter> w;
      {
        std::lock_guard lock(mutex_);
        if (recv_waiters_.empty()) return;
        w = std::move(recv_waiters_.front());
        recv_waiters_.pop_front();
      }
      if (w->claim()) return;
    }
  }

  void forget_sender(const SendWaiter* entry) {
    std::lock_guard lock(mutex_);
    std::erase_if(send_waiters_, [entry](const auto& e) { return e.get() == entry; });
  }

  void forget_receiver(const AsyncWaiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(recv_waiters_, [waiter](const auto& w) { return w.get() == waiter; });
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  std::deque<std::shared_ptr<SendWaiter>> send_waiters_;
  std::deque<std::shared_ptr<AsyncWaiter>> recv_waiters_;
};

}  // namespace tavrel::base
